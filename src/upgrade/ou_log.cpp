/*
 * Implements the log and result-code texts declared in ou_log.h. OU_Log formats into a stack
 * buffer, writes to standard output, then writes to the log file under g_logLock. OU_OpenLogFile
 * and OU_CloseLogFile swap that file under the same lock.
 */
#include "upgrade/ou_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_logLock;          // guards g_logFile
FILE* g_logFile = nullptr;     // the log file, or none

// Writes the whole text with one stream write, then flushes and syncs.
void emit(FILE* stream, const char* text, size_t length) {
    fwrite(text, 1, length, stream);
    fflush(stream);
    fsync(fileno(stream));  // fails harmlessly on a terminal or a pipe
}

}  // namespace

void OU_Log(int level, const char* format, ...) {
    if (level < QX_OU_LOG_PROGRESS || !format) return;
    char text[QX_OU_LOG_BUFFER_SIZE];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the untruncated length, so a 5000-character message gives n = 5000 and
    // length is clamped to 4095.
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;

    emit(stdout, text, length);
    // The lock covers only the file write; the standard output write above it is not serialized by
    // g_logLock.
    std::lock_guard<std::mutex> g(g_logLock);
    if (g_logFile) emit(g_logFile, text, length);
}

void OU_OpenLogFile(const char* path) {
    if (!path) return;
    // The file is opened before the lock is taken. A failed open still closes the old file and
    // leaves g_logFile null.
    FILE* opened = fopen(path, "a+e");
    std::lock_guard<std::mutex> g(g_logLock);
    if (g_logFile) fclose(g_logFile);
    g_logFile = opened;
}

void OU_CloseLogFile() {
    std::lock_guard<std::mutex> g(g_logLock);
    if (g_logFile) fclose(g_logFile);
    g_logFile = nullptr;
}

std::string OU_Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes 0x80 and above pass unchanged, so UTF-8 text survives. A tab (0x09) becomes
        // "\x09".
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        // Four characters plus the terminator.
        char esc[5];
        snprintf(esc, sizeof esc, "\\x%02X", c);
        out += esc;
    }
    return out;
}

namespace {

struct ErrorText {
    QX_Status code;
    const char* text;
};

const ErrorText kErrorTexts[] = {
    {QX_OK, "Online Upgrade OK"},
    {QX_ERR_BAD_ARGUMENT, "Parameter error"},
    {QX_OU_ERR_NET_CONNECT, "Online Upgrade failt to connect network server"},
    {QX_OU_ERR_NET_SERVER, "Online Upgrade encounter network server error"},
    {QX_OU_ERR_SYSTEM, "Online Upgrade system error"},
    {QX_OU_ERR_COMMAND, "Online Upgrade command error"},
    {QX_OU_ERR_BUSY, "Online Upgrade is busy"},
    {QX_OU_ERR_IMAGE_FORMAT, "Online Upgrade image format is invalid"},
    {QX_OU_ERR_PLATFORM_MISMATCH, "Online Upgrade image and target platform mismatch"},
};

}  // namespace

const char* OU_ErrorText(uint32_t code) {
    for (const auto& e : kErrorTexts)
        if (static_cast<uint32_t>(e.code) == code) return e.text;
    // 48 bytes hold the 38 formatted characters and the terminator.
    thread_local char fallback[48];
    snprintf(fallback, sizeof fallback, "Online Upgrade error code = 0x%08X", static_cast<unsigned>(code));
    return fallback;
}
