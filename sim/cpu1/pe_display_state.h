// The simulated engine's display: eight planes, each showing a surface (a
// picture) scaled from its source rectangle to its destination rectangle, and
// the formats of the outputs. The display is as large as output 0's format
// says (format 9: 720 x 480) and is composed from the enabled planes, plane 0
// at the bottom, onto black; the part of a source rectangle that lies off its
// surface shows nothing. Plane 3 shows the picture decoded last, until its
// decoder fails a later decode or is destroyed; other planes show what a
// service of the second CPU binds to them.
//
// The composed display is written to DIR/screen/planes.png whenever it
// changes (at most every 100 ms; the file is replaced whole) and on
// `pe snapshot`.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/cpu1/picture_store.h"

namespace qxsim::cpu1 {

class PeEngine;

constexpr unsigned kPlanes = 8;
constexpr unsigned kPicturePlane = 3;

struct PlaneRect {
    uint16_t x = 0, y = 0, width = 0, height = 0;  // width or height 0: the whole surface or display
};

struct OutputFormat {
    bool set = false;
    uint8_t format = 0, variant = 0, hasBlock = 0;
    std::array<uint32_t, 13> block{};  // the 52-byte block as words
};

// Display size of an output format code: 9 NTSC 720 x 480, 10 PAL 720 x 576,
// 16 1280 x 720, 19 1920 x 1080; any other code (or none) 720 x 480.
void display_size(uint8_t format, uint32_t* width, uint32_t* height);

// Composes planes onto a display of width x height (pure; exposed for tests).
struct PlaneView {
    bool enabled = false;
    PlaneRect source, destination;
    std::shared_ptr<const Picture> surface;
};
Picture compose_planes(uint32_t width, uint32_t height, const std::array<PlaneView, kPlanes>& planes);

class DisplayState;
// The display of an engine (made on first use; thread-safe).
std::shared_ptr<DisplayState> display_of(PeEngine& pe);
// Stops its writer and forgets it (the engine stops).
void display_forget(PeEngine& pe);

// For the other services of the second CPU: shows `surface` on `plane`
// (NULL takes it away). Thread-safe.
void pe_display_bind(PeEngine& pe, unsigned plane, std::shared_ptr<const Picture> surface);

class DisplayState {
  public:
    explicit DisplayState(std::string dir);
    ~DisplayState();
    DisplayState(const DisplayState&) = delete;
    DisplayState& operator=(const DisplayState&) = delete;

    // All thread-safe. False for a plane or output out of range.
    bool enable(unsigned plane, bool on);
    bool set_rects(unsigned plane, const PlaneRect& source, const PlaneRect& destination);
    bool rects(unsigned plane, PlaneRect* source, PlaneRect* destination) const;
    bool bind(unsigned plane, std::shared_ptr<const Picture> surface);
    // Every plane showing `surface` shows nothing (its owner went away).
    void forget(const Picture* surface);
    void set_output_format(unsigned output, const OutputFormat& f);
    OutputFormat output_format(unsigned output) const;

    Picture compose() const;
    // Composes now into `path` (DIR/screen/planes.png when empty).
    bool snapshot(const std::string& path, std::string* written, std::string* error);
    std::string describe() const;
    const std::string& dir() const { return dir_; }
    void stop();

  private:
    void changed();  // under lock_
    void writer();

    const std::string dir_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::array<PlaneView, kPlanes> planes_;
    std::map<unsigned, OutputFormat> outputs_;
    bool dirty_ = false, stopping_ = false;
    std::thread thread_;
};

}  // namespace qxsim::cpu1
