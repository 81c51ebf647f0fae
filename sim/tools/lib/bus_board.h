// The simulated I2C and SPI buses as the board tools see them: a readable
// account of the devices, their registers and the journals' tails
// (qx-board bus DIR), and the fault plans (qx-board bus DIR fault ...).
#pragma once

#include <cstddef>
#include <string>

namespace qxsim {

bool bus_describe(const std::string& dir, size_t journalTail, std::string* out, std::string* err);

// One fault item:
//   nack=twsiN:ADDR   the address stops acknowledging
//   fail=NODE:N       the Nth transfer from now on the node fails (EIO)
//   hold=NODE:MS      every transfer on the node takes MS milliseconds
//   clear=NODE        the node's plan is emptied; "clear" empties every node
// NODE is twsi0..twsi3 or spi0..spi3.
bool bus_fault(const std::string& dir, const std::string& item, std::string* err);

}  // namespace qxsim
