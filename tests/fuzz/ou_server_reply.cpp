// Replies of the upgrade server: the version reply and the file list, as the
// client takes them (at most QX_OU_REPLY_MAX bytes, then a terminator), the
// target names made from the listed URLs and their temporary names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "upgrade/ou_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char text[QX_OU_REPLY_MAX + 1];
    const size_t n = size < QX_OU_REPLY_MAX ? size : QX_OU_REPLY_MAX;
    std::memcpy(text, data, n);
    text[n] = '\0';

    QX_OU_Version version{};
    uint8_t hasUpdate = 0;
    OU_parse_version_reply(text, n, &version, &hasUpdate);

    QX_OU_FileList list;
    if (OU_parse_file_list(text, n, &list) == QX_OK) {
        if (list.totalSize < 0) __builtin_trap();
        for (const auto& url : list.urls) {
            std::string target;
            if (url.find('\0') != std::string::npos) __builtin_trap();
            if (OU_download_target("/tmp/dl", url, &target)) {
                const std::string tmp = OU_temporary_name(target, 0xdeadbeef);
                if (tmp.size() - tmp.rfind('/') - 1 > 255) __builtin_trap();
                const std::string name = target.substr(target.rfind('/') + 1);
                if (url.find('/') != std::string::npos && (name.empty() || name == "." || name == ".."))
                    __builtin_trap();
            }
        }
    }
    return 0;
}
