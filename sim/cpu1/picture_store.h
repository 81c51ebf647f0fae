// Pictures the second CPU's picture decoder holds, lent by decoder id to the
// other services of the same second CPU (the graphics server copies them into
// its images). The decoder lends a picture once it is decoded and takes it back
// when the decoder goes away; a borrower keeps its shared copy alive meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qxsim::cpu1 {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> argb;  // width * height pixels, 0xAARRGGBB, rows top to bottom
};

// Thread-safe; one store per process (a test may run several boards: decoder ids
// are then shared, which the engine avoids by handing out ids that never repeat).
void lend_picture(uint32_t decoderId, std::shared_ptr<const Picture> picture);
void take_back_picture(uint32_t decoderId);
std::shared_ptr<const Picture> borrow_picture(uint32_t decoderId);

}  // namespace qxsim::cpu1
