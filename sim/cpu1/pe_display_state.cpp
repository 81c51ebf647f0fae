/*
 * Keeps each engine's display. A registry maps an engine's address to a DisplayState, whose
 * setters change the planes and output formats under lock_ and then call changed(). changed()
 * starts the writer thread on the first change and wakes it. The writer copies the state under the
 * lock, composes it outside the lock through compose_planes and blend, and writes the PNG at most
 * once per kMinInterval. stop() must run before the object goes, and the destructor calls it, so
 * that the writer, which holds `this`, is joined.
 */
#include "sim/cpu1/pe_display_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "sim/cpu1/pe_decoder.h"
#include "sim/cpu1/pe_engine.h"
#include "sim/cpu1/wire.h"

namespace qxsim::cpu1 {

namespace {

// Shortest time between two automatic PNG writes of one display.
constexpr auto kMinInterval = std::chrono::milliseconds(100);

// Guards only the registry below; each DisplayState has its own lock_ for its planes and outputs.
std::mutex g_displaysLock;
// A function-local static is built on its first call, whatever order the translation units are
// initialized in.
std::map<PeEngine*, std::shared_ptr<DisplayState>>& displays() {
    static std::map<PeEngine*, std::shared_ptr<DisplayState>> m;
    return m;
}

// Source-over of an ARGB pixel onto an opaque one. Each colour channel is o*a + u*(255-a), rounded
// to nearest by adding 127 before dividing by 255, and the result is always opaque. Example: a
// 128, o 255, u 0 gives (32640 + 127) / 255 = 128.
inline uint32_t blend(uint32_t over, uint32_t under) {
    const uint32_t a = over >> 24;
    if (a == 255) return over;
    if (a == 0) return under;
    uint32_t out = 0xFF000000u;
    for (int s = 0; s < 24; s += 8) {
        uint32_t o = (over >> s) & 0xFF, u = (under >> s) & 0xFF;
        out |= ((o * a + u * (255 - a) + 127) / 255) << s;
    }
    return out;
}

}  // namespace

// Code 9 has no case of its own. It takes the 720 x 480 default, as do every unknown code and 0,
// which is the value compose passes when output 0 was never set.
void display_size(uint8_t format, uint32_t* width, uint32_t* height) {
    switch (format) {
        case 10:
            *width = 720, *height = 576;
            break;
        case 16:
            *width = 1280, *height = 720;
            break;
        case 19:
            *width = 1920, *height = 1080;
            break;
        default:
            *width = 720, *height = 480;
    }
}

// Every output pixel starts opaque black. Enabled planes with a non-empty surface are blended in
// array order, so a later plane covers an earlier one.
Picture compose_planes(uint32_t width, uint32_t height, const std::array<PlaneView, kPlanes>& planes) {
    Picture out;
    out.width = width;
    out.height = height;
    out.argb.assign(size_t{width} * height, 0xFF000000u);
    for (const PlaneView& p : planes) {
        if (!p.enabled || !p.surface || !p.surface->width || !p.surface->height) continue;
        const Picture& s = *p.surface;
        // The source rectangle in the surface's pixels (all of it when
        // empty) maps onto the destination as given: what of it lies off the
        // surface shows nothing, so a small picture in a large rectangle is
        // not stretched to fill it.
        uint32_t sx = p.source.x, sy = p.source.y, sw = p.source.width, sh = p.source.height;
        if (!sw || !sh) sx = sy = 0, sw = s.width, sh = s.height;
        // A source origin that lies off the surface shows nothing at all.
        if (sx >= s.width || sy >= s.height) continue;
        uint32_t dx = p.destination.x, dy = p.destination.y, dw = p.destination.width,
                 dh = p.destination.height;
        // An empty destination fills the whole display.
        if (!dw || !dh) dx = dy = 0, dw = width, dh = height;
        // The destination is clipped to the display; sums of the uint16 rectangle fields cannot
        // overflow 32 bits.
        const uint32_t x1 = std::min<uint32_t>(dx + dw, width), y1 = std::min<uint32_t>(dy + dh, height);
        for (uint32_t y = dy; y < y1; ++y) {
            // Nearest-neighbour scaling: destination row y takes source row sy + (y - dy) * sh /
            // dh, computed in 64 bits. Example: sh 100 and dh 200 show each source row twice. A
            // row mapped past the surface ends this plane, which is how a rectangle larger than
            // its surface leaves the rest of the display untouched.
            const uint64_t v = sy + uint64_t{y - dy} * sh / dh;
            if (v >= s.height) break;
            const uint32_t* row = &s.argb[static_cast<size_t>(v) * s.width];
            uint32_t* to = &out.argb[size_t{y} * width];
            for (uint32_t x = dx; x < x1; ++x) {
                const uint64_t u = sx + uint64_t{x - dx} * sw / dw;
                // A column past the surface's right edge ends the row in the same way.
                if (u >= s.width) break;
                to[x] = blend(row[u], to[x]);
            }
        }
    }
    return out;
}

// Gets or makes the display of an engine. A stored display whose directory differs from the
// engine's board directory is replaced. Dropping the old shared_ptr runs its destructor, which
// stops its writer, once no other holder is left.
std::shared_ptr<DisplayState> display_of(PeEngine& pe) {
    std::lock_guard<std::mutex> g(g_displaysLock);
    // An engine at the address of one that went away serves another board.
    auto& d = displays()[&pe];
    if (!d || d->dir() != pe.board_dir()) d = std::make_shared<DisplayState>(pe.board_dir());
    return d;
}

// Takes the display out of the registry under the lock, then stops its writer outside it. A join
// that waits for a PNG write therefore does not hold up display_of for other engines.
void display_forget(PeEngine& pe) {
    std::shared_ptr<DisplayState> d;
    {
        std::lock_guard<std::mutex> g(g_displaysLock);
        auto it = displays().find(&pe);
        if (it == displays().end()) return;
        d = it->second;
        displays().erase(it);
    }
    d->stop();
}

void pe_display_bind(PeEngine& pe, unsigned plane, std::shared_ptr<const Picture> surface) {
    display_of(pe)->bind(plane, std::move(surface));
}

DisplayState::DisplayState(std::string dir) : dir_(std::move(dir)) {}

DisplayState::~DisplayState() {
    stop();
}

// Sets stopping_ under lock_ so that the writer's wait predicates see it, then wakes the writer
// and joins it. Calling it again does nothing harmful: the thread is no longer joinable, and
// changed() starts no new writer once stopping_ is set.
void DisplayState::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Marks the display dirty and starts the writer on the first change, so a display that never
// changes has no thread.
void DisplayState::changed() {
    dirty_ = true;
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { writer(); });
    wake_.notify_all();
}

bool DisplayState::enable(unsigned plane, bool on) {
    if (plane >= kPlanes) return false;
    std::lock_guard<std::mutex> g(lock_);
    planes_[plane].enabled = on;
    changed();
    return true;
}

bool DisplayState::set_rects(unsigned plane, const PlaneRect& source, const PlaneRect& destination) {
    if (plane >= kPlanes) return false;
    std::lock_guard<std::mutex> g(lock_);
    planes_[plane].source = source;
    planes_[plane].destination = destination;
    changed();
    return true;
}

bool DisplayState::rects(unsigned plane, PlaneRect* source, PlaneRect* destination) const {
    if (plane >= kPlanes) return false;
    std::lock_guard<std::mutex> g(lock_);
    *source = planes_[plane].source;
    *destination = planes_[plane].destination;
    return true;
}

bool DisplayState::bind(unsigned plane, std::shared_ptr<const Picture> surface) {
    if (plane >= kPlanes) return false;
    std::lock_guard<std::mutex> g(lock_);
    planes_[plane].surface = std::move(surface);
    changed();
    return true;
}

// Compares by address. Every plane showing this surface drops its reference, and the display is
// redrawn.
void DisplayState::forget(const Picture* surface) {
    if (!surface) return;
    std::lock_guard<std::mutex> g(lock_);
    for (PlaneView& p : planes_)
        if (p.surface.get() == surface) {
            p.surface.reset();
            changed();
        }
}

// Any output number is stored, but only output 0 sets the display size, so only a change to it
// calls changed().
void DisplayState::set_output_format(unsigned output, const OutputFormat& f) {
    std::lock_guard<std::mutex> g(lock_);
    outputs_[output] = f;
    if (output == 0) changed();
}

// An output that was never set reads back as a default OutputFormat with set false.
OutputFormat DisplayState::output_format(unsigned output) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = outputs_.find(output);
    return it == outputs_.end() ? OutputFormat{} : it->second;
}

// The planes are copied under the lock, and their shared_ptrs keep the surfaces alive. The
// composition runs outside the lock so that setters are not held up while it runs.
Picture DisplayState::compose() const {
    std::array<PlaneView, kPlanes> planes;
    uint8_t format = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        planes = planes_;
        auto it = outputs_.find(0);
        if (it != outputs_.end() && it->second.set) format = it->second.format;
    }
    uint32_t w = 0, h = 0;
    display_size(format, &w, &h);
    return compose_planes(w, h, planes);
}

// mkdir's result is not checked; the directory usually exists already.
bool DisplayState::snapshot(const std::string& path, std::string* written, std::string* error) {
    std::string to = path;
    if (to.empty()) {
        ::mkdir((dir_ + "/screen").c_str(), 0755);
        to = dir_ + "/screen/planes.png";
    }
    *written = to;
    return write_png_file(to, compose(), error);
}

std::string DisplayState::describe() const {
    std::lock_guard<std::mutex> g(lock_);
    std::string out;
    for (unsigned i = 0; i < kPlanes; ++i) {
        const PlaneView& p = planes_[i];
        out += fmt("%u %s source %u %u %u %u destination %u %u %u %u surface %ux%u\n", i,
                   p.enabled ? "on" : "off", p.source.x, p.source.y, p.source.width, p.source.height,
                   p.destination.x, p.destination.y, p.destination.width, p.destination.height,
                   p.surface ? p.surface->width : 0, p.surface ? p.surface->height : 0);
    }
    for (auto& [n, f] : outputs_)
        out += fmt("output %u format %u variant %u block %u\n", n, f.format, f.variant, f.hasBlock);
    // Drops the newline after the last line.
    if (!out.empty()) out.pop_back();
    return out;
}

// Runs on thread_ until stop(). last starts one interval back, so the first change is written at
// once.
void DisplayState::writer() {
    auto last = std::chrono::steady_clock::now() - kMinInterval;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        wake_.wait(g, [this] { return dirty_ || stopping_; });
        if (stopping_) return;
        // At most one file every kMinInterval; changes meanwhile join the next.
        auto next = last + kMinInterval;
        if (std::chrono::steady_clock::now() < next) {
            // Waits out the rest of the interval and wakes early only for stop; changes during the
            // wait just leave dirty_ set. Example: a write at 0 ms followed by a change at 30 ms
            // gives the next write at 100 ms.
            wake_.wait_until(g, next, [this] { return stopping_; });
            if (stopping_) return;
        }
        // dirty_ is cleared before the composition. A change that comes while the file is being
        // written sets it again and brings one more write.
        dirty_ = false;
        // snapshot composes through compose(), which takes lock_ itself, so the lock must be
        // released here or the writer would deadlock on it.
        g.unlock();
        std::string written, error;
        snapshot("", &written, &error);  // a failed write is retried on the next change
        last = std::chrono::steady_clock::now();
        g.lock();
    }
}

}  // namespace qxsim::cpu1
