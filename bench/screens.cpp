// The front end's screens against qx-cpu1 running as a process of its own:
//
//  - the feed of a 900 KB JPEG through the 1 MiB data buffer into the image
//    decoder (the pushing alone, and with the decoder's end of input), against
//    bare circular-buffer streaming of the same bytes to the second CPU as in
//    bench_shm_paths;
//  - one drawing of the method screen (three pictures decoded by the engine,
//    drawn, the frame written) against decoding the same three files in this
//    process with libjpeg and libpng;
//  - a remote key (DOWN/UP through the board's FIFO to the running key loop)
//    until the new frame is written, against one drawing.
//
//   cmake --preset release && cmake --build --preset release --target bench_screens
//   build/release/bench/bench_screens [rounds, default 20]
#include <png.h>
#include <poll.h>
#include <sys/inotify.h>
#include <stdio.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/ir_keys.h"
#include "frontend/ou_screens.h"
#include "multicpu/qx_cc.h"
#include "multicpu/qx_cc_cbuf.h"
#include "sim/tools/lib/remote.h"
#include "support/capture.h"
#include "support/cpu1_fixture.h"
#include "support/package_fixture.h"
#include "support/screen_pictures.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// MB/s of BYTES streamed to the second CPU through a bare 1 MiB ring.
double bare_stream(qxtest::Cpu1Board& b, const std::string& bytes) {
    const uint32_t ring = 1u << 20, mirror = ring >> 2, chunk = 64 * 1024;
    QX_CC_CBuf cb = nullptr;
    uint32_t id = QX_CC_SERVICE_NEW;
    if (QX_CC_CBuf_Create(&cb, &id, QX_CC_CBUF_PRODUCER, ring, mirror, QX_CC_CBUF_ALIGN64) != QX_OK) return 0;
    if (b.ctl("cbuf sink " + hex(id) + " " + std::to_string(bytes.size()) + " " + std::to_string(chunk)) != "ok")
        return 0;
    auto t = Clock::now();
    size_t done = 0;
    while (done < bytes.size()) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, bytes.size() - done));
        if (QX_CC_CBuf_Write(cb, &n, bytes.data() + done) != QX_OK) return 0;
        done += n;
        if (!n) std::this_thread::yield();
    }
    std::string verdict = b.ctl("cbuf wait " + hex(id));
    double s = seconds_since(t);
    QX_CC_CBuf_Destroy(&cb);
    if (verdict != "done " + std::to_string(bytes.size())) return 0;
    return bytes.size() / s / 1e6;
}

void decode_jpeg(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return;
    jpeg_decompress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&c);
    std::vector<uint8_t> row(c.output_width * 4);
    while (c.output_scanline < c.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&c, &r, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(f);
}

void decode_png(const std::string& file) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, file.c_str())) return;
    img.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    png_image_finish_read(&img, nullptr, px.data(), 0, nullptr);
}

uint64_t frame(qxtest::Cpu1Board& b) { return std::strtoull(b.ctl("gfx frame").c_str(), nullptr, 10); }

// Waits until the frame counter passes AFTER, woken by the renames of
// DIR/screen/tv.txt that come with every frame: asking the second CPU for its
// counter in a loop would take the processor from the draw being measured.
class FrameWait {
public:
    explicit FrameWait(qxtest::Cpu1Board& b) : b_(b), fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0) inotify_add_watch(fd_, b.board().file("screen").c_str(), IN_MOVED_TO);
    }
    ~FrameWait() {
        if (fd_ >= 0) close(fd_);
    }
    FrameWait(const FrameWait&) = delete;
    FrameWait& operator=(const FrameWait&) = delete;

    bool passes(uint64_t after) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (frame(b_) <= after) {
            if (Clock::now() > deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            if (fd_ >= 0 && poll(&p, 1, 100) > 0) {
                char events[4096];
                while (read(fd_, events, sizeof events) > 0) {
                }
            }
        }
        return true;
    }

private:
    qxtest::Cpu1Board& b_;
    int fd_;
};

// CPU seconds (user + system) the process PID has used so far.
double cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    qxtest::TempDir dir("bench-screens");
    qxtest::make_screen_pictures(dir.path());
    qxtest::run_tool({qxtest::find_program("convert"), "-size", "1400x1030", "xc:", "+noise", "Random", "-quality",
                      "80", dir.file("big.jpg")});
    const std::string big = qxtest::slurp(dir.file("big.jpg"));
    if (chdir(dir.path().c_str()) != 0) return 1;
    setenv("QXGFX_SYS_FONT", qxtest::dejavu_sans().c_str(), 1);

    qxtest::Cpu1Board::Options opt;
    opt.mode = qxtest::Cpu1Board::Process;
    opt.overrides.set("icc_journal", "0");
    qxtest::Cpu1Board b(opt);
    if (b.osalStatus() != QX_OK) return 1;
    qxtest::FdCapture quiet(dir.file("out"), 1);  // the pipeline's messages
    if (InitGUI() != QX_OK) {
        std::fprintf(stderr, "InitGUI failed: %s\n", quiet.text().c_str());
        return 1;
    }
    QX_PE_Context ctx = GetGUIContext();

    // Feed.
    std::vector<double> feed, whole, bare;
    uint32_t waits = 0;
    for (int i = 0; i < rounds; ++i) {
        ReleaseGUI(ctx, 0);
        if (CreatePictureDecoder(ctx, QX_OU_PICTURE_JPEG, static_cast<uint32_t>(big.size())) != QX_OK) return 1;
        uint16_t w = 0, h = 0;
        if (FeedPictureFile(ctx, "big.jpg", &w, &h) != QX_OK || w != 1400) {
            std::fprintf(stderr, "feed failed (%ux%u)\n", w, h);
            return 1;
        }
        OU_FeedStats st;
        GetLastFeedStats(&st);
        feed.push_back(st.bytes / (st.feedNs / 1e9) / 1e6);
        whole.push_back(st.bytes / ((st.feedNs + st.endNs) / 1e9) / 1e6);
        waits += st.waits;
        bare.push_back(bare_stream(b, big));
    }
    ReleaseGUI(ctx, 0);

    // Screen drawing against decoding its pictures here.
    std::vector<double> draw, calls, local;
    for (int i = 0; i < rounds; ++i) {
        FrameWait wait(b);
        uint64_t before = frame(b);
        auto t = Clock::now();
        if (DrawMethodScreen(ctx, QX_OU_SCREEN_ENTER) != QX_OK) return 1;
        calls.push_back(seconds_since(t) * 1e3);
        if (!wait.passes(before)) return 1;
        draw.push_back(seconds_since(t) * 1e3);
        t = Clock::now();
        decode_jpeg("bg.jpg");
        decode_png("img2.png");
        decode_png("img3.png");
        local.push_back(seconds_since(t) * 1e3);
    }

    // Where one picture's time goes (bg.jpg).
    std::vector<double> tCreate, tFeed, tRelease;
    for (int i = 0; i < rounds; ++i) {
        ReleaseGUI(ctx, 0);
        auto t = Clock::now();
        if (CreatePictureDecoder(ctx, QX_OU_PICTURE_JPEG, 20000) != QX_OK) return 1;
        tCreate.push_back(seconds_since(t) * 1e3);
        t = Clock::now();
        uint16_t w = 0, h = 0;
        if (FeedPictureFile(ctx, "bg.jpg", &w, &h) != QX_OK) return 1;
        tFeed.push_back(seconds_since(t) * 1e3);
        t = Clock::now();
        ReleaseGUI(ctx, 0);
        tRelease.push_back(seconds_since(t) * 1e3);
    }

    // Key to frame.
    std::vector<double> key;
    if (OpenIR() != QX_OK) return 1;
    g_keyLoopTimes.pass = 0;
    auto loop = std::async(std::launch::async, [] { return IRKeyLoop(); });
    std::string err;
    const pid_t cpu1 = static_cast<pid_t>(std::atoi(qxtest::slurp(b.board().file("cpu1.pid")).c_str()));
    const double cpu1Before = cpu_of(cpu1), productBefore = cpu_of(getpid());
    for (int i = 0; i < rounds; ++i) {
        FrameWait wait(b);
        uint64_t before = frame(b);
        auto t = Clock::now();
        if (!qxsim::send_keys(b.board().dir(), {i % 2 ? qxsim::kKeyUp : qxsim::kKeyDown}, &err)) return 1;
        if (!wait.passes(before)) return 1;
        key.push_back(seconds_since(t) * 1e3);
    }
    const double cpu1PerKey = (cpu_of(cpu1) - cpu1Before) * 1e3 / rounds,
                 productPerKey = (cpu_of(getpid()) - productBefore) * 1e3 / rounds;
    qxsim::send_keys(b.board().dir(), {qxsim::kKeyExit}, &err);
    loop.wait();
    CloseIR();
    ReleaseGUI(ctx, 1);
    CloseGUIEngine();
    quiet.text();

    const double mFeed = median(feed), mWhole = median(whole), mBare = median(bare);
    std::printf("900 KB JPEG (%zu bytes), medians of %d rounds:\n", big.size(), rounds);
    std::printf("  feed into the data buffer:            %8.1f MB/s (%.2fx the bare ring; %u waits for room)\n",
                mFeed, mFeed / mBare, waits);
    std::printf("  feed and end of input (decode):       %8.1f MB/s\n", mWhole);
    std::printf("  bare circular-buffer stream:          %8.1f MB/s\n", mBare);
    const double mDraw = median(draw), mLocal = median(local), mKey = median(key);
    std::printf("method screen, drawn to a new frame:  %8.2f ms (its calls return after %.2f ms)\n", mDraw,
                median(calls));
    std::printf("its pictures decoded in this process:  %8.2f ms (draw %.2fx)\n", mLocal, mDraw / mLocal);
    std::printf("  one picture (bg.jpg): decoder and buffer %.2f ms, feed and decode %.2f ms, release %.2f ms\n",
                median(tCreate), median(tFeed), median(tRelease));
    std::printf("remote key to the new frame:          %8.2f ms (one draw + %.2f ms; goal <= 10 ms)\n", mKey,
                mKey - mDraw);
    std::printf("  cpu per key: second CPU %.2f ms, this process (the product) %.2f ms\n", cpu1PerKey,
                productPerKey);
    return 0;
}
