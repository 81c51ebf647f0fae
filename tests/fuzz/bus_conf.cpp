// The simulated buses' text inputs: the device lists of board.conf and a
// node's fault plan. The first byte picks the parser.
#include "sim/devices/bus_conf.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string err;
    switch (data[0] % 3) {
        case 0: {
            std::vector<qxsim::bus::I2cDevice> devs;
            if (qxsim::bus::parse_i2c_list(text, &devs, &err))
                for (const auto& d : devs)
                    if (d.address > 0x7f || d.channel < -1 || d.channel > 3) __builtin_trap();
            break;
        }
        case 1: {
            std::vector<qxsim::bus::SpiDevice> devs;
            if (qxsim::bus::parse_spi_list(text, &devs, &err))
                for (const auto& d : devs)
                    if (d.chipSelect < 0 || d.chipSelect > 16 || d.width < 4 || d.width > 16)
                        __builtin_trap();
            break;
        }
        default: {
            // A plan read back from its own text is the same plan.
            qxsim::bus::FaultPlan plan, again;
            if (qxsim::bus::parse_fault_plan(text, &plan, &err)) {
                std::string out = qxsim::bus::format_fault_plan(plan);
                if (!qxsim::bus::parse_fault_plan(out, &again, &err) ||
                    qxsim::bus::format_fault_plan(again) != out)
                    __builtin_trap();
            }
            break;
        }
    }
    return 0;
}
