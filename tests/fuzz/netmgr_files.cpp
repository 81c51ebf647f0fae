// Small files the network manager reads from the kernel and from the programs
// it starts; the first byte picks one, the rest is the text: 0 a pid file,
// 1 /proc/PID/cmdline, 2 /proc/PID/stat, 3 an interface's carrier file,
// 4 /proc/mounts (looked up for the run-time directory).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netmgr/netmgr_internal.h"

namespace {

// The text as a stream, as the reader opens the file.
bool with_stream(const std::string& text, bool (*use)(FILE*, const std::string&)) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) return false;
    const bool r = use(f, text);
    std::fclose(f);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0: {
            // Read as the pid file's reader does: at most 31 bytes, terminated.
            const std::string read = text.substr(0, 31);
            const int pid = netmgr_pid_text(read.c_str());
            if (pid != -1 && (pid <= 1 || std::strtol(read.c_str(), nullptr, 10) != pid)) __builtin_trap();
            break;
        }
        case 1: {
            std::string joined;
            for (const auto& a : netmgr_cmdline_args(text)) joined += a + '\0';
            if (joined != text && joined != text + '\0') __builtin_trap();
            break;
        }
        case 2:
            netmgr_stat_ended(text);
            break;
        case 3:
            with_stream(text, [](FILE* f, const std::string&) {
                const int c = netmgr_carrier(f);
                if (c < -1 || c > 1) __builtin_trap();
                return true;
            });
            break;
        default:
            with_stream(text, [](FILE* f, const std::string& t) {
                static const char dir[] = QX_NETMGR_RUN_DIR;
                // A mount on it shows as a whole second field of a line (a
                // NUL, which the kernel never writes, or the text's end ends
                // the field too).
                const bool listed = netmgr_mount_listed(f, dir);
                const std::string field = std::string(" ") + dir;
                bool shown = false;
                for (size_t at = t.find(field); !shown && at != std::string::npos; at = t.find(field, at + 1)) {
                    const size_t end = at + field.size();
                    shown = end == t.size() || t[end] == ' ' || t[end] == '\0';
                }
                if (listed && !shown) __builtin_trap();
                return listed;
            });
            break;
    }
    return 0;
}
