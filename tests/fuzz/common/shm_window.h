// A shared-memory window without a second CPU, for harnesses that play the
// allocator: the window files a second CPU would make, mapped by
// QX_CC_SHM_Init, and the allocator's calls answered by the harness's hook.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/scratch_dir.h"
#include "multicpu/qx_cc_shm.h"
#include "multicpu/shm_internal.h"
#include "support/board_fixture.h"

namespace qxfuzz {

class ShmWindow : MemoryTmpdir {
public:
    ShmWindow(uint32_t size, qx::cc::ServiceCallHook hook) : board_(conf(size)) {
        const std::string file = board_.file("dev/QX_CC_SHM0");
        int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, size) != 0) {
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        ::link(file.c_str(), board_.file("dev/QX_CC_SHM1").c_str());
        open_ = QX_CC_SHM_Init() == QX_OK;
        qx::cc::set_service_call_hook(hook);
    }
    bool open() const { return open_; }

private:
    static qxsim::BoardConf conf(uint32_t size) {
        qxsim::BoardConf c;
        c.set("shm_size", std::to_string(size));
        return c;
    }
    qxtest::TempBoard board_;
    bool open_ = false;
};

}  // namespace qxfuzz
