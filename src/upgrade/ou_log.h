// The log of the upgrade engine and the front end, and the texts of their
// result codes.
//
// OU_Log formats a message completely, drops the chatty levels and writes every
// other message unchanged to standard output and, when one is open, to the log
// file; each shown message is flushed and synced at once so that it survives a
// board reset that follows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "upgrade/ou_types.h"

#define QX_OU_LOG_DEBUG    0  // dropped
#define QX_OU_LOG_INFO     1  // dropped
#define QX_OU_LOG_PROGRESS 2  // shown
#define QX_OU_LOG_ERROR    3  // shown

// Longest message OU_Log writes, terminator included; longer ones are cut.
#define QX_OU_LOG_BUFFER_SIZE 4096

void OU_Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Opens PATH for appending ("a+", close-on-exec) as the log file. A null path
// does nothing. A file opened before is closed first; a failed open leaves no
// log file.
void OU_OpenLogFile(const char* path);

// Closes the log file when one is open.
void OU_CloseLogFile();

// TEXT as it may reach the console or the log when it comes from outside (a
// member name of a package, a sub-image or row name, a server's URL): every
// control character becomes "\xNN", so that no such text can move the
// cursor, end a line or send the terminal an escape sequence.
std::string OU_Printable(std::string_view text);

// Text of a result code. Codes without a text of their own come out as
// "Online Upgrade error code = 0x%08X" in a buffer of the calling thread,
// which that thread's next such call overwrites.
const char* OU_ErrorText(uint32_t code);
