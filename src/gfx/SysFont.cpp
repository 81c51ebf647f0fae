// Shared graphics buffers, the system font handed to the server once per
// process (chosen, reserved, loaded on a loader task), and shared images.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "gfx/gfx_internal.h"
#include "multicpu/qx_cc.h"
#include "osal/byte_order.h"
#include "osal/osal_internal.h"

using namespace gfx;

namespace {

// When no path is given, SysFontSetup tries these two defaults in this order, unless
// set_sys_font_defaults replaced them.
constexpr const char* kFirstDefault = "/usr/share/fonts/truetype/DroidSansFallback.ttf";
constexpr const char* kSecondDefault = "/system/fonts/DroidSansFallback.ttf";
// The 47-character first default and its NUL take the first 48 bytes of g_pathBuffer. A path of
// 207 characters plus its NUL then fills bytes 48 to 255 exactly.
constexpr size_t kPathMax = 207;

// Stays zero until GfxQuerySysFont hears a handle from the server. check_sys_font sets it back to
// zero when the server no longer reports that handle.
std::atomic<uint32_t> g_font{0};
// GsbFree refuses to free this buffer while it is recorded here.
std::atomic<uint32_t> g_fontGsb{0};
// Once set, SysFontSetup does nothing. Only check_sys_font (after a stale handle) and
// reset_for_test clear it, which lets a later setup start a loader again.
std::atomic<bool> g_loaderStarted{false};
std::mutex g_loaderLock;
std::condition_variable g_loaderEnded;
bool g_loaderRunning = false;  // under g_loaderLock
// Text in the system font and the loader (under g_loaderLock): when the wait
// for the loader that runs ends, and whether such a wait has run out once.
constexpr uint32_t kTextWaitMs = 30000;
std::atomic<uint32_t> g_textWaitMs{kTextWaitMs};
// The deadline is shared by every text wait during one loader run. loader_main clears it, so the
// next loader's waiters start a fresh wait.
bool g_textDeadlineSet = false;
Clock::time_point g_textDeadline;
bool g_textWaitOver = false;
// The first default path, then room for one copied path (the loader's argument).
char g_pathBuffer[256] = "/usr/share/fonts/truetype/DroidSansFallback.ttf";
std::mutex g_defaultsLock;
std::string g_defaults[2] = {kFirstDefault, kSecondDefault};

void stamp(long* sec, long* usec) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = static_cast<long>(tv.tv_sec);
    *usec = static_cast<long>(tv.tv_usec);
}

void* token_ptr(uint32_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// Opens for reading without waiting on a FIFO's writer.
int open_font(const char* path) { return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// Writes the four words little-endian into the 16-byte block. The server's reply comes back in the
// same block, with its length in *len.
QX_Status sysfont_call(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint8_t* block, uint8_t* len) {
    qx::put_le32(block, w0);
    qx::put_le32(block + 4, w1);
    qx::put_le32(block + 8, w2);
    qx::put_le32(block + 12, w3);
    *len = 16;
    return GfxRpcCall(GFX_RPC_SYSFONT, block, len);
}

// Installed as the OS layer's before-stop hook, so stopping that layer first waits for a running
// loader.
void before_osal_stop() { gfx::wait_sys_font_loader(); }

// The loader's thread: the load, then word that it has ended.
void loader_main(const char* path) {
    SysFontLoaderThread(const_cast<char*>(path));
    std::lock_guard<std::mutex> g(g_loaderLock);
    // Cleared under the lock, together with the notify, so both waits see the end of the load.
    g_loaderRunning = false;
    g_textDeadlineSet = false;  // a later loader gets a whole wait
    g_loaderEnded.notify_all();
}

}  // namespace

namespace gfx {
uint32_t sys_font() { return g_font.load(); }
QX_CC_ShmHandle sys_font_gsb() { return g_fontGsb.load(); }

// Returns at once when no loader runs. Otherwise it blocks with no time limit.
void wait_sys_font_loader() {
    std::unique_lock<std::mutex> g(g_loaderLock);
    g_loaderEnded.wait(g, [] { return !g_loaderRunning; });
}

void wait_sys_font_for_text() {
    std::unique_lock<std::mutex> g(g_loaderLock);
    // Once any text wait has run out, g_textWaitOver stays set (only reset_for_test clears it),
    // and text never waits again, not even for a later loader.
    if (!g_loaderRunning || g_textWaitOver) return;
    // One wait for all the texts of the screens drawn meanwhile, not one each.
    if (!g_textDeadlineSet) {
        // Only the first waiter sets the deadline. With 30000 ms, a text drawn 10 s after the
        // first one waits at most 20 s.
        g_textDeadline = Clock::now() + std::chrono::milliseconds(g_textWaitMs.load());
        g_textDeadlineSet = true;
    }
    // Also returns when another waiter has meanwhile marked the wait as over, so the message below
    // is traced only once.
    if (g_loaderEnded.wait_until(g, g_textDeadline, [] { return !g_loaderRunning; }) || g_textWaitOver) return;
    g_textWaitOver = true;
    GfxTrace(0, "GfxDrawText: the system font is still loading after %u ms; text no longer waits for it\n",
             g_textWaitMs.load());
}

void set_sys_font_text_wait_ms(uint32_t ms) { g_textWaitMs.store(ms); }

// A null argument restores the built-in default. The change affects only later SysFontSetup calls
// made without a path.
void set_sys_font_defaults(const char* first, const char* second) {
    std::lock_guard<std::mutex> g(g_defaultsLock);
    g_defaults[0] = first ? first : kFirstDefault;
    g_defaults[1] = second ? second : kSecondDefault;
}

void reset_for_test() {
    // Waiting first keeps a running loader from storing a handle after the reset.
    wait_sys_font_loader();
    {
        std::lock_guard<std::mutex> g(g_loaderLock);
        g_textDeadlineSet = false;
        g_textWaitOver = false;
    }
    g_textWaitMs.store(kTextWaitMs);
    g_font.store(0);
    g_fontGsb.store(0);
    g_loaderStarted.store(false);
}
}  // namespace gfx

// --- shared graphics buffers -------------------------------------------------------------

QX_Status GsbAlloc(uint32_t size, QX_CC_ShmHandle* handle, void** address) {
    // A zero size is rejected before the handle pointer is checked.
    if (size == 0) return QX_ERR_BAD_MESSAGE;
    if (!handle) return QX_ERR_HANDLE;
    QX_CC_ShmHandle h = 0;
    void* p = QX_CC_SHM_Malloc(&h, size);
    if (!p) return QX_ERR_NO_MEMORY;
    *handle = h;
    // The caller gets the Shm1 view of the block, not the pointer the allocation returned.
    if (address) *address = QX_CC_SHM_Shm0ToShm1(p);
    return QX_OK;
}

void* GsbAllocTraced(const char* tag, uint32_t size, QX_CC_ShmHandle* handle) {
    void* addr = nullptr;
    if (GsbAlloc(size, handle, &addr) != QX_OK) return nullptr;
    GfxTrace(2, "[GSB] %p@%p %d bytes for %s allocated\n", token_ptr(*handle), addr, static_cast<int>(size),
             tag ? tag : "");
    return addr;
}

QX_Status GsbGetAddr(QX_CC_ShmHandle handle, void** address) {
    if (!address) return QX_ERR_POINTER;
    QX_CC_ShmHandle h = handle;
    // Returns QX_OK even when the handle maps to nothing. In that case *address is null.
    void* p = QX_CC_SHM_GetAddr(&h);
    *address = p ? QX_CC_SHM_Shm0ToShm1(p) : nullptr;
    return QX_OK;
}

QX_Status GsbFree(QX_CC_ShmHandle handle) {
    // Freeing the system font's buffer is a quiet success that does nothing.
    if (handle && handle == g_fontGsb.load()) return QX_OK;  // the system font's stays
    QX_CC_ShmHandle h = handle;
    QX_CC_SHM_Free(&h);
    return QX_OK;
}

// Unlike GsbAlloc, this returns the untranslated pointer, and the handle is optional.
void* QX_Gfx_ShmAlloc(QX_CC_ShmHandle* handle, uint32_t size) {
    if (size == 0) return nullptr;
    QX_CC_ShmHandle h = 0;
    void* p = QX_CC_SHM_Malloc(&h, size);
    if (p && handle) *handle = h;
    return p;
}
QX_Status QX_Gfx_ShmFree(QX_CC_ShmHandle* handle) { return QX_CC_SHM_Free(handle); }
void* QX_Gfx_ShmMap(QX_CC_ShmHandle* handle) { return QX_CC_SHM_GetAddr(handle); }

// --- system font -----------------------------------------------------------------------

QX_Status GfxQuerySysFont(void) {
    // Once a handle is known, no call is made. check_sys_font is what notices that the server lost
    // it.
    if (g_font.load()) return QX_OK;
    GfxTrace(2, "Check SysFont\n");
    GfxTrace(2, "rpc GetSysFont\n");
    uint8_t block[16];
    uint8_t len;
    QX_Status rc = sysfont_call(0, 0, 0, 0, block, &len);
    if (rc != QX_OK) return rc;
    if (len < 12) return QX_ERR_BAD_MESSAGE;
    uint32_t result = qx::get_le32(block);
    if (result != 0) return static_cast<QX_Status>(result);
    uint32_t h = qx::get_le32(block + 4), gsb = qx::get_le32(block + 8);
    // A zero handle means the server has no font yet: success, with nothing stored.
    if (!h) return QX_OK;
    // The buffer is stored before the handle, so a reader that sees a nonzero g_font (as
    // GfxGetSysFont reads them) also sees its buffer.
    g_fontGsb.store(gsb);
    g_font.store(h);
    GfxTrace(2, "SysFont h=%xh, GSB=%xh.\n", h, gsb);
    return QX_OK;
}

namespace gfx {
// The system font lives on the second CPU. A handle this process kept from a
// server that has lost it since (a second CPU started anew, a font dropped) is
// forgotten, so that the open loads the font again: text would not show otherwise.
void check_sys_font() {
    uint32_t known = g_font.load();
    if (!known) return;
    uint8_t block[16];
    uint8_t len;
    // If the server can't be asked, or its reply is short, the known handle is kept.
    if (sysfont_call(0, 0, 0, 0, block, &len) != QX_OK || len < 12) return;  // no word on it: kept
    if (qx::get_le32(block) == 0 && qx::get_le32(block + 4) == known) return;
    // One of the threads that found it stale forgets it.
    if (!g_font.compare_exchange_strong(known, 0)) return;
    GfxTrace(1, "SysFont h=%xh is gone from the server\n", known);
    // Waits for a running loader so it can't store a handle or buffer after these resets.
    wait_sys_font_loader();
    g_fontGsb.store(0);
    g_loaderStarted.store(false);
}
}  // namespace gfx

// Chooses a font path, reserves the font on the server, then starts the detached loader thread
// that reads the file and hands it over.
QX_Status SysFontSetup(const char* p) {
    if (g_loaderStarted.load()) return QX_OK;
    const char* chosen = nullptr;
    if (p) {
        // A path that is too long is refused before it is opened.
        if (strlen(p) > kPathMax) return QX_ERR_BAD_ARGUMENT;
        int fd = open_font(p);
        GfxTrace(2, "Test %s for SysFont fp=%p\n", p, fd >= 0 ? static_cast<void*>(&fd) : nullptr);
        if (fd < 0) return QX_GFX_ERR_NO_SYSFONT;  // the defaults are not tried
        ::close(fd);
        // The copy goes into g_pathBuffer, after the first default, because the loader thread
        // reads the path after this call has returned.
        char* copy = g_pathBuffer + strlen(kFirstDefault) + 1;
        memcpy(copy, p, strlen(p) + 1);
        chosen = copy;
    } else {
        std::string defaults[2];
        {
            std::lock_guard<std::mutex> g(g_defaultsLock);
            // The defaults are copied under the lock, so set_sys_font_defaults may run at the same
            // time.
            defaults[0] = g_defaults[0];
            defaults[1] = g_defaults[1];
        }
        for (const std::string& d : defaults) {
            int fd = open_font(d.c_str());
            GfxTrace(2, "Test %s for SysFont fp=%p\n", d.c_str(), fd >= 0 ? static_cast<void*>(&fd) : nullptr);
            if (fd < 0) continue;
            ::close(fd);
            // A default that opens but is too long is skipped, and the next one is tried.
            if (d.size() > kPathMax) continue;
            char* copy = g_pathBuffer + strlen(kFirstDefault) + 1;
            memcpy(copy, d.c_str(), d.size() + 1);
            chosen = copy;
            break;
        }
        if (!chosen) return QX_GFX_ERR_NO_SYSFONT;
    }
    uint8_t block[16];
    uint8_t len;
    GfxTrace(2, "rpc SetSysFont() 0\n");
    // This reservation comes before any thread exists, so if it fails no loader starts.
    QX_Status rc = sysfont_call(1, 1792, 0, 0, block, &len);
    if (rc != QX_OK) {
        GfxTrace(0, "SysFont resv rpc failed %xh.\n", static_cast<unsigned>(rc));
        return rc;
    }
    // Only the result word of the reply is read.
    if (len < 4) return QX_ERR_BAD_MESSAGE;
    if (uint32_t r = qx::get_le32(block)) {
        GfxTrace(0, "SysFont resv failed %xh.\n", r);
        return static_cast<QX_Status>(r);
    }
    std::lock_guard<std::mutex> g(g_loaderLock);
    // Of two setups racing here, only one starts a thread, and the other returns QX_OK. The thread
    // needs g_loaderLock to clear g_loaderRunning, so it cannot do that before the line below sets
    // it.
    if (g_loaderStarted.exchange(true)) return QX_OK;
    qx::osal::set_before_stop_hook(before_osal_stop);
    // Detached on purpose: nobody takes its result (it shows only as the
    // server's system-font handle), and a process that ends without stopping
    // the OS layer (the board reset after a burn ends it at once) must leave
    // no ended thread behind that nobody joined. Its end is awaited instead
    // (wait_sys_font_loader) before the window or the font state goes.
    try {
        std::thread(loader_main, chosen).detach();
    } catch (const std::system_error&) {
        return QX_ERR_THREAD_CREATE;
    }
    g_loaderRunning = true;
    return QX_OK;
}

// Either joins a font buffer that already exists or reads the file into a new one. Then it hands
// the buffer to the server and asks for the handle.
void* SysFontLoaderThread(void* arg) {
    const char* p = static_cast<const char*>(arg);
    if (!p) return nullptr;
    long s0, u0, s1, u1;
    stamp(&s0, &u0);
    GfxTrace(2, "SYSFONT enter @%ld.%6ld\n", s0, u0);
    QX_CC_ShmHandle gsb = 0;
    uint32_t size = 0;
    void* addr = nullptr;
    int fd = -1;
    QX_Status rc = QX_OK;
    do {
        if (SysFontJoin(p, &gsb, &size) == QX_OK) {
            GfxTrace(2, "Join %s SysFont for %d size\n", p, static_cast<int>(size));
            // A joined buffer is used as it is, and the file is not read.
            GsbGetAddr(gsb, &addr);
        } else {
            // Clears anything a failed join left in gsb, so the cleanup below frees only the
            // buffer allocated here.
            gsb = 0;
            stamp(&s1, &u1);
            GfxTrace(2, "SYSFONT open @%ld.%6ld\n", s1, u1);
            fd = open_font(p);
            GfxTrace(2, "Open %s for SysFont fp=%p\n", p, fd >= 0 ? static_cast<void*>(&fd) : nullptr);
            if (fd < 0) {
                rc = QX_GFX_ERR_NO_SYSFONT;
                break;
            }
            off_t end = ::lseek(fd, 0, SEEK_END);
            struct stat st;
            // Rejects an empty file, a file over 0x7FFFFFFF bytes, and anything that isn't a
            // regular file, before allocating.
            if (end <= 0 || end > 0x7FFFFFFF || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                ::lseek(fd, 0, SEEK_SET) != 0) {
                GfxTrace(0, "Read font file for SysFont failed.\n");
                rc = QX_GFX_ERR_NO_SYSFONT;
                break;
            }
            size = static_cast<uint32_t>(end);
            if (GsbAlloc(size, &gsb, &addr) != QX_OK || !addr) {
                GfxTrace(0, "Create GSB for SysFont failed.\n");
                rc = QX_ERR_NO_MEMORY;
                break;
            }
            GfxTrace(2, "Create GSB(%p)@%p len=%d for SysFont\n", token_ptr(gsb), addr, static_cast<int>(size));
            stamp(&s1, &u1);
            GfxTrace(2, "SYSFONT read @%ld.%6ld\n", s1, u1);
            size_t got = 0;
            // Retries on EINTR and stops on end of file or an error. A short file is caught just
            // below.
            while (got < size) {
                ssize_t n = ::read(fd, static_cast<uint8_t*>(addr) + got, size - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            GfxTrace(1, "Read %d bytes for SysFont\n", static_cast<int>(got));
            if (got != size) {
                GfxTrace(0, "Read font file for SysFont failed.\n");
                rc = QX_GFX_ERR_NO_SYSFONT;
                break;
            }
        }
        stamp(&s1, &u1);
        GfxTrace(2, "SYSFONT read done @%ld.%6ld\n", s1, u1);
        // The server reads the window: what was written through the cached view goes out first.
        if (addr) QX_CC_SHM_CacheClean(addr, size);
        uint8_t block[16];
        uint8_t len;
        GfxTrace(2, "rpc SetSysFont() cmd_len=%d\n", 16);
        // The reply is not read here. Whether the font took is known only from the query that
        // follows.
        sysfont_call(1, 1792, gsb, size, block, &len);
        GfxQuerySysFont();
        if (!g_font.load()) rc = QX_GFX_ERR_NOT_AVAILABLE;
    } while (false);
    if (fd >= 0) ::close(fd);
    // Frees the buffer unless the server now reports it as the system font's.
    if (gsb && gsb != g_fontGsb.load()) GsbFree(gsb);
    stamp(&s1, &u1);
    GfxTrace(2, "[SysFont] leave from @%ld.%6ld to @%ld.%6ld d=%ld\n", s0, u0, s1, u1,
             (s1 - s0) * 1000000L + (u1 - u0));
    (void)rc;  // shows only as a known system-font handle
    return nullptr;
}

// Runs GfxAgentInit first, which may start the loader. Until that loader has finished, the call
// returns QX_GFX_ERR_NO_SYSFONT.
QX_Status GfxGetSysFont(uint32_t, uint32_t* font, QX_CC_ShmHandle* gsb, void** address) {
    GfxAgentInit();
    uint32_t h = g_font.load();
    // *font is written even when it is zero.
    if (font) *font = h;
    if (!h) return QX_GFX_ERR_NO_SYSFONT;
    QX_CC_ShmHandle g = g_fontGsb.load();
    if (!g) return QX_GFX_ERR_NO_FONT_BUFFER;
    if (gsb) *gsb = g;
    if (address) GsbGetAddr(g, address);
    return QX_OK;
}

// --- shared images ------------------------------------------------------------------------

namespace {

std::mutex g_recordLock;
// Maps each token to the record it stands for. The search by pointer is linear.
std::map<uint32_t, void*> g_recordTokens;  // identifiers on the wire
uint32_t g_nextRecordToken = 0x52450001;

uint32_t record_token(void* record) {
    std::lock_guard<std::mutex> g(g_recordLock);
    for (auto& [t, r] : g_recordTokens)
        if (r == record) return t;
    // Tokens count up from a fixed start and are never reused after being dropped.
    uint32_t t = g_nextRecordToken++;
    g_recordTokens[t] = record;
    return t;
}
void drop_record_token(void* record) {
    std::lock_guard<std::mutex> g(g_recordLock);
    for (auto it = g_recordTokens.begin(); it != g_recordTokens.end(); ++it)
        if (it->second == record) {
            g_recordTokens.erase(it);
            return;
        }
}

// Lays out the 48-byte block: the words at offsets 28 to 31 stay zero, and the address is sent as
// a physical address.
void encode(const GfxSharedImage* r, uint8_t* b) {
    memset(b, 0, 48);
    qx::put_le32(b, r->session);
    for (int i = 0; i < 3; ++i) qx::put_le32(b + 4 + 4 * i, r->words[i]);
    qx::put_le32(b + 16, r->identifier ? record_token(r->identifier) : 0);
    qx::put_le32(b + 20, r->imageId);
    qx::put_le32(b + 24, r->address ? QX_CC_SHM_VirtToPhys(r->address) : 0);
    qx::put_le32(b + 32, r->block);
    qx::put_le32(b + 36, r->size);
    qx::put_le32(b + 40, r->extra);
    qx::put_le32(b + 44, r->result);
}

// Direct call 8 or 9 with the record; the server's words come back into it.
QX_Status shared_image_call(uint16_t fn, GfxSharedImage* r) {
    uint8_t b[48];
    encode(r, b);
    uint8_t len = 48;
    QX_Status rc = GfxRpcCall(fn, b, &len);
    if (rc != QX_OK) return rc;
    // Needs the full 48-byte reply. Only block, size and result are read back, even when the
    // result reports a failure.
    if (len < 48) return QX_ERR_BAD_MESSAGE;
    r->block = qx::get_le32(b + 32);
    r->size = qx::get_le32(b + 36);
    r->result = qx::get_le32(b + 44);
    return static_cast<QX_Status>(r->result);
}

QX_Status create_shared_image(GfxSharedImage* r) {
    QX_Status rc = shared_image_call(GFX_RPC_SHARED_IMAGE_CREATE, r);
    if (rc != QX_OK) {
        r->imageId = 0;
        // On failure the record loses its image id and identifier, and the identifier's token is
        // dropped.
        if (r->identifier) drop_record_token(r->identifier);
        r->identifier = nullptr;
        return rc;
    }
    void* a = nullptr;
    // The address comes from the block the server returned, and it is null when that block doesn't
    // map.
    GsbGetAddr(r->block, &a);
    r->address = a;
    return QX_OK;
}

}  // namespace

QX_Status GfxCreateSharedImage(uint32_t s, uint32_t a, uint32_t b, uint32_t c, GfxSharedImage* out) {
    if (!out) return QX_ERR_BAD_MESSAGE;
    // Holds the session for the whole call. An unknown session returns before *out is cleared.
    GfxSessionRef ses(s);
    if (!ses) return QX_ERR_BAD_ARGUMENT;
    memset(out, 0, sizeof *out);
    out->session = s;
    out->words[0] = a;
    out->words[1] = b;
    out->words[2] = c;
    out->imageId = GfxObjectIdNew(ses.get(), GFX_TAG_IMAGE);
    return create_shared_image(out);
}

QX_Status GfxCreateSharedImageRaw(uint32_t word0, uint32_t extra, uint32_t a, uint32_t b, uint32_t c,
                                  GfxSharedImage* out) {
    if (!out) return QX_ERR_BAD_MESSAGE;
    memset(out, 0, sizeof *out);
    out->session = word0;
    out->extra = extra;
    out->words[0] = a;
    out->words[1] = b;
    out->words[2] = c;
    // The record's own address serves as its identifier, so it gets a token. word0 is sent as the
    // session without any check.
    out->identifier = out;
    return create_shared_image(out);
}

QX_Status GfxSharedImageCache(GfxSharedImage* r, uint32_t operation) {
    if (!r || !r->address || r->size == 0) return QX_ERR_BAD_MESSAGE;
    // Only the low two bits count: 1 cleans, 2 invalidates, 3 flushes and 0 does nothing. For
    // example, 5 cleans.
    switch (operation & 3) {
    case 1:
        QX_CC_SHM_CacheClean(r->address, r->size);
        break;
    case 2:
        QX_CC_SHM_CacheInvalidate(r->address, r->size);
        break;
    case 3:
        QX_CC_SHM_CacheFlush(r->address, r->size);
        break;
    default:
        break;
    }
    return QX_OK;
}

QX_Status GfxReleaseSharedImage(GfxSharedImage* r) {
    if (!r) return QX_ERR_BAD_MESSAGE;
    QX_Status rc = shared_image_call(GFX_RPC_SHARED_IMAGE_RELEASE, r);
    // If the release fails, the token and the address are kept, so the record can be released
    // again.
    if (rc != QX_OK) return rc;
    if (r->identifier) drop_record_token(r->identifier);
    r->session = 0;
    r->identifier = nullptr;
    r->imageId = 0;
    r->address = nullptr;
    // The size stays, but the null address makes GfxSharedImageCache refuse the record.
    r->block = 0;
    return QX_OK;
}
