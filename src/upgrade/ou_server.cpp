#include "upgrade/ou_server.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

#include "upgrade/getsysinfo.h"
#include "upgrade/ou_log.h"

namespace {

std::atomic<long> g_connectTimeoutS{QX_OU_CONNECT_TIMEOUT_S};
std::atomic<long> g_lowSpeedTimeS{QX_OU_LOW_SPEED_TIME_S};
std::atomic<long> g_postTimeoutS{QX_OU_POST_TIMEOUT_S};
std::atomic<long> g_fileTimeoutS{QX_OU_FILE_TIMEOUT_S};

// A running request looks at a stop at least this often, even while its
// peer is silent.
constexpr long kStopPollMs = 100;

// A file is read in pieces of this size (libcurl's default is 16 KiB).
constexpr long kReceiveBuffer = 256 * 1024;

// libcurl's global state: set up before the first request and kept, since
// setting it up again for every request costs milliseconds each time.
struct CurlGlobal {
    CURLcode rc;
    CurlGlobal() {
        static const CURLcode once = curl_global_init(CURL_GLOBAL_ALL);
        rc = once;
    }
};

using Clock = std::chrono::steady_clock;

// Ends a transfer that has moved no byte, either way, for the idle limit, and
// any transfer once a stop is asked for. libcurl's own low-speed check
// averages over several seconds, so alone it would end a silent peer only
// some seconds after the limit. The idle time counts from the moment the
// connection (and its TLS handshake) is ready: what comes before is the
// connect limit's.
struct Stall {
    CURL* handle = nullptr;
    QX_OU_StopToken stop = nullptr;
    Clock::duration limit;
    Clock::time_point last = Clock::now();
    curl_off_t seen = -1;
};

int stall_cb(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
    (void)dlTotal;
    (void)ulTotal;
    auto* s = static_cast<Stall*>(user);
    if (s->stop && s->stop->load()) return 1;
    const curl_off_t moved = dlNow + ulNow;
    const Clock::time_point now = Clock::now();
    curl_off_t ready = 0;
    if (curl_easy_getinfo(s->handle, CURLINFO_PRETRANSFER_TIME_T, &ready) != CURLE_OK || ready == 0) {
        s->last = now;
        return 0;
    }
    if (moved != s->seen) {
        s->seen = moved;
        s->last = now;
        return 0;
    }
    return now - s->last >= s->limit ? 1 : 0;
}

// One easy handle with the options every request carries; TIMEOUT_S bounds
// the whole request, STOP ends it early.
class Request {
  public:
    Request(const char* url, long timeoutS, QX_OU_StopToken stop) : h_(curl_easy_init()) {
        errorText_[0] = '\0';
        if (!h_) return;
        const long idle = g_lowSpeedTimeS.load();
        stall_.handle = h_;
        stall_.stop = stop;
        stall_.limit = std::chrono::seconds(idle);
        curl_easy_setopt(h_, CURLOPT_URL, url);
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);  // the task is one thread of many
        curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, g_connectTimeoutS.load());
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, timeoutS);
        // Less than one byte a second for that long ends the transfer.
        curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, idle);
        curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, stall_cb);
        curl_easy_setopt(h_, CURLOPT_XFERINFODATA, &stall_);
        curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errorText_);
    }
    ~Request() {
        if (h_) curl_easy_cleanup(h_);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    CURL* handle() const { return h_; }
    // Whether a transfer that ended with RC was ended by the stop.
    bool stopped(CURLcode rc) const {
        return rc == CURLE_ABORTED_BY_CALLBACK && stall_.stop && stall_.stop->load();
    }
    // libcurl's text of what ended the transfer; it can quote the URL.
    std::string error_text(CURLcode rc) const {
        return OU_Printable(errorText_[0] ? errorText_ : curl_easy_strerror(rc));
    }

    // Runs the transfer to its end, as curl_easy_perform does, but wakes at
    // least every kStopPollMs, so that the progress callback sees a stop soon
    // even while the peer is silent.
    CURLcode perform() {
        CURLM* m = curl_multi_init();
        if (!m) return CURLE_OUT_OF_MEMORY;
        CURLcode rc = CURLE_FAILED_INIT;
        if (curl_multi_add_handle(m, h_) == CURLM_OK) {
            for (;;) {
                int running = 0;
                if (curl_multi_perform(m, &running) != CURLM_OK) break;
                if (running == 0) {
                    int left = 0;
                    for (CURLMsg* msg; (msg = curl_multi_info_read(m, &left)) != nullptr;)
                        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
                    break;
                }
                if (curl_multi_poll(m, nullptr, 0, kStopPollMs, nullptr) != CURLM_OK) break;
            }
            curl_multi_remove_handle(m, h_);
        }
        curl_multi_cleanup(m);
        return rc;
    }

  private:
    CURL* h_;
    Stall stall_;
    char errorText_[CURL_ERROR_SIZE];
};

bool status_ok(CURL* h) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code >= 200 && code <= 299;
}

// ---------------------------------------------------------------------------
// POST requests: the reply is kept in a bounded buffer.

struct Reply {
    CURL* handle = nullptr;
    char text[QX_OU_REPLY_MAX + 1] = {};
    size_t fill = 0;
    bool badStatus = false;
};

size_t check_update_write_cb(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Reply*>(user);
    if (!status_ok(r->handle)) {
        r->badStatus = true;  // an error page is not read
        return 0;
    }
    const size_t n = size * count;
    if (n > QX_OU_REPLY_MAX - r->fill) return 0;  // too long: the transfer ends
    std::memcpy(r->text + r->fill, data, n);
    r->fill += n;
    r->text[r->fill] = '\0';
    return n;
}

// POSTs BODY to URL into REPLY. 0, QX_OU_ERR_NET_CONNECT for a failed
// transfer, QX_OU_ERR_NET_SERVER for a reply other than 2xx,
// QX_OU_ERR_ABORTED after a stop.
QX_Status post(const char* who, const char* url, const char* body, Reply* reply, QX_OU_StopToken stop) {
    CurlGlobal global;
    Request req(url, g_postTimeoutS.load(), stop);
    if (global.rc != CURLE_OK || !req.handle()) {
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot set up a request\n", who);
        return QX_OU_ERR_SYSTEM;
    }
    reply->handle = req.handle();
    curl_easy_setopt(req.handle(), CURLOPT_WRITEFUNCTION, check_update_write_cb);
    curl_easy_setopt(req.handle(), CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(req.handle(), CURLOPT_POST, 1L);
    curl_easy_setopt(req.handle(), CURLOPT_POSTFIELDS, body);
    const CURLcode rc = req.perform();
    if (req.stopped(rc)) {
        OU_Log(QX_OU_LOG_ERROR, "%s: stopped\n", who);
        return QX_OU_ERR_ABORTED;
    }
    const bool statusOk = status_ok(req.handle());
    if (reply->badStatus || (rc == CURLE_OK && !statusOk)) {
        long code = 0;
        curl_easy_getinfo(req.handle(), CURLINFO_RESPONSE_CODE, &code);
        OU_Log(QX_OU_LOG_ERROR, "%s: server answered %ld\n", who, code);
        return QX_OU_ERR_NET_SERVER;
    }
    if (rc != CURLE_OK) {
        if (std::strcmp(who, "check_update") == 0)
            OU_Log(QX_OU_LOG_ERROR, "%s,%d: Fail!\n", "check_update", 115);
        OU_Log(QX_OU_LOG_ERROR, "%s: %s\n", who, req.error_text(rc).c_str());
        return QX_OU_ERR_NET_CONNECT;
    }
    return QX_OK;
}

// ---------------------------------------------------------------------------
// Downloads

// One download command: its total, what has come so far, the scale that
// fits both into the 32-bit counters of its progress sink, and what stops it.
struct Download {
    const QX_OU_ProgressSink* progress = nullptr;
    QX_OU_StopToken stop = nullptr;
    uint64_t total = UINT64_MAX;  // a lone file has no bound
    uint64_t done = 0;
    unsigned shift = 0;
    bool report = false;  // advances the progress sink

    void set_total(uint64_t t) {
        total = t;
        shift = 0;
        while ((t >> shift) > UINT32_MAX) ++shift;
        report = true;
        if (progress && progress->setTotal) progress->setTotal(static_cast<uint32_t>(t >> shift));
    }
    void count(size_t n) {
        done += n;
        if (report && progress && progress->setDone) progress->setDone(static_cast<uint32_t>(done >> shift));
    }
};

struct FileSink {
    CURL* handle = nullptr;
    Download* download = nullptr;
    int fd = -1;
    QX_Status error = QX_OK;    // why the callback ended the transfer
    const char* why = nullptr;  // the same for the log, unless the server's status was
};

QX_Status write_error(int err) {
    return err == ENOSPC || err == EDQUOT ? QX_OU_ERR_NO_SPACE : QX_OU_ERR_SYSTEM;
}

size_t download_write_cb(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    if (!status_ok(sink->handle)) {
        sink->error = QX_OU_ERR_NET_SERVER;  // no error page lands in the file
        return 0;
    }
    const size_t n = size * count;
    Download& dl = *sink->download;
    if (n > dl.total - dl.done) {
        // More than announced: the space check was made for the total.
        sink->error = QX_OU_ERR_NET_SERVER;
        sink->why = "more bytes than the total size";
        return 0;
    }
    size_t written = 0;
    while (written < n) {
        ssize_t w = ::write(sink->fd, data + written, n - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            sink->error = write_error(w < 0 ? errno : ENOSPC);
            sink->why = "the file cannot be written";
            return 0;
        }
        written += static_cast<size_t>(w);
    }
    dl.count(n);
    return n;
}

// A temporary is ".NAME.ou_gui-part.XXXXXXXX": hidden, and tagged as this
// client's, so that no file a user keeps beside a package has its form.
constexpr char kTemporaryTag[] = ".ou_gui-part.";
constexpr size_t kTemporaryDigits = 8;
constexpr size_t kTemporaryExtra = 1 + (sizeof kTemporaryTag - 1) + kTemporaryDigits;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether NAME (an entry of DIR) still names the file open as FD.
bool still_named(int dir, const char* name, int fd) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(held, named);
}

// Removes the temporaries of TARGET that downloads which never ended left. A
// running download holds a lock on its temporary: only a temporary of this
// client's form whose lock can be taken is stale, and it is removed while the
// lock is held.
void remove_stale_temporaries(const std::string& target) {
    const std::string tmp = OU_temporary_name(target, 0);
    const size_t slash = tmp.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : tmp.substr(0, slash);
    const std::string name = tmp.substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t stemLength = name.size() - kTemporaryDigits;  // up to the digits
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    for (dirent* e; (e = ::readdir(d)) != nullptr;) {
        const size_t n = std::strlen(e->d_name);
        if (n != name.size() || std::memcmp(e->d_name, name.data(), stemLength) != 0) continue;
        if (!std::all_of(e->d_name + stemLength, e->d_name + n,
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            continue;
        const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            still_named(::dirfd(d), e->d_name, fd) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
            OU_Log(QX_OU_LOG_PROGRESS, "%s: removed %s/%s, left by an earlier download\n", "download_file",
                   OU_Printable(dir).c_str(), OU_Printable(e->d_name).c_str());
        ::close(fd);
    }
    ::closedir(d);
}

// A new file beside TARGET, made exclusively and locked for as long as it is
// open; its descriptor, or -1 with errno.
int create_temporary(const std::string& target, std::string* tmp) {
    if (target.size() - (target.rfind('/') + 1) > NAME_MAX) {
        errno = ENAMETOOLONG;  // the final name cannot be had: nothing is fetched
        return -1;
    }
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = OU_temporary_name(target, static_cast<uint32_t>(rd()));
        int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Between the creation and the lock, another download's sweep may
        // have locked the new file as stale: that one goes, another is made.
        // Where the file system has no locks, no sweep can take one either.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            continue;
        }
        if (!still_named(AT_FDCWD, tmp->c_str(), fd)) {
            ::close(fd);
            continue;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

QX_Status fetch(Download& dl, const char* url, const char* target) {
    const std::string shownUrl = OU_Printable(url);
    remove_stale_temporaries(target);
    std::string tmp;
    int fd = create_temporary(target, &tmp);
    if (fd < 0) {
        const int err = errno;
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot create %s: %s\n", "download_file", OU_Printable(target).c_str(),
               std::strerror(err));
        return write_error(err);
    }
    QX_Status st = QX_OK;
    {
        CurlGlobal global;
        Request req(url, g_fileTimeoutS.load(), dl.stop);
        if (global.rc != CURLE_OK || !req.handle()) {
            st = QX_OU_ERR_SYSTEM;
        } else {
            FileSink sink{req.handle(), &dl, fd};
            curl_easy_setopt(req.handle(), CURLOPT_BUFFERSIZE, kReceiveBuffer);
            curl_easy_setopt(req.handle(), CURLOPT_WRITEFUNCTION, download_write_cb);
            curl_easy_setopt(req.handle(), CURLOPT_WRITEDATA, &sink);
            const CURLcode rc = req.perform();
            long code = 0;
            curl_easy_getinfo(req.handle(), CURLINFO_RESPONSE_CODE, &code);
            if (req.stopped(rc)) {
                st = QX_OU_ERR_ABORTED;
                OU_Log(QX_OU_LOG_ERROR, "%s: %s: stopped\n", "download_file", shownUrl.c_str());
            } else if (sink.error != QX_OK) {
                st = sink.error;
                if (sink.why)
                    OU_Log(QX_OU_LOG_ERROR, "%s: %s: %s\n", "download_file", shownUrl.c_str(), sink.why);
                else
                    OU_Log(QX_OU_LOG_ERROR, "%s: server answered %ld for %s\n", "download_file", code,
                           shownUrl.c_str());
            } else if (rc != CURLE_OK) {
                st = QX_OU_ERR_NET_CONNECT;
                OU_Log(QX_OU_LOG_ERROR, "%s: %s: %s\n", "download_file", shownUrl.c_str(),
                       req.error_text(rc).c_str());
            } else if (!status_ok(req.handle())) {
                st = QX_OU_ERR_NET_SERVER;
                OU_Log(QX_OU_LOG_ERROR, "%s: server answered %ld for %s\n", "download_file", code,
                       shownUrl.c_str());
            }
        }
    }
    // The temporary is renamed, or removed, while its lock is held: no sweep
    // of another download takes it in between. What closing could report,
    // fsync reports first.
    if (st == QX_OK && ::fsync(fd) != 0) st = write_error(errno);
    if (st == QX_OK && ::rename(tmp.c_str(), target) != 0) {
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot rename to %s: %s\n", "download_file",
               OU_Printable(target).c_str(), std::strerror(errno));
        st = QX_OU_ERR_SYSTEM;
    }
    if (st != QX_OK) ::unlink(tmp.c_str());
    ::close(fd);
    return st;
}

QX_Status download_files(const char* url, const char* targetDir, Download& dl) {
    OU_Log(QX_OU_LOG_PROGRESS, "Retrieving image list...\n");
    char mac[QX_OU_MAC_TEXT_SIZE];
    get_mac_addr(mac);
    char body[512];
    std::snprintf(body, sizeof body,
                  "info={\"network_protocol_version\":%s, \"message_type\":\"get_url\", \"Mac_addr\":\"%s\"}",
                  "1.0", mac);
    Reply reply;
    QX_Status st = post("download_image", url, body, &reply, dl.stop);
    if (st != QX_OK) return st;

    QX_OU_FileList list;
    st = OU_parse_file_list(reply.text, reply.fill, &list);
    if (st != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "%s: the file list is not valid\n", "download_image");
        return st;
    }
    std::vector<std::string> targets(list.urls.size());
    for (size_t i = 0; i < list.urls.size(); ++i) {
        if (!OU_download_target(targetDir, list.urls[i], &targets[i])) {
            OU_Log(QX_OU_LOG_ERROR, "%s: no file name in %s\n", "download_image",
                   OU_Printable(list.urls[i]).c_str());
            return QX_OU_ERR_NET_SERVER;
        }
    }
    OU_Log(QX_OU_LOG_PROGRESS, "The total size is: %" PRId64 "\n", list.totalSize);
    dl.set_total(static_cast<uint64_t>(list.totalSize));

    uint64_t space = 0;
    if (get_free_space(targetDir, &space) != 0) {
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot read the free space of %s\n", "download_image",
               OU_Printable(targetDir).c_str());
        return QX_OU_ERR_SYSTEM;
    }
    if (static_cast<uint64_t>(list.totalSize) > space) {
        OU_Log(QX_OU_LOG_ERROR, "%s: %" PRIu64 " bytes free\n", "download_image", space);
        return QX_OU_ERR_NO_SPACE;
    }

    for (size_t i = 0; i < list.urls.size(); ++i) {
        const std::string shownUrl = OU_Printable(list.urls[i]);
        OU_Log(QX_OU_LOG_PROGRESS, "DOWNLOADING: %s...\n", shownUrl.c_str());
        st = fetch(dl, list.urls[i].c_str(), targets[i].c_str());
        if (st != QX_OK) {
            OU_Log(QX_OU_LOG_ERROR, "Fail to download %s, error=0x%08X\n", shownUrl.c_str(),
                   static_cast<unsigned>(st));
            return st;
        }
        OU_Log(QX_OU_LOG_PROGRESS, "DOWNLOADED AS: %s SUCCESSFULLY.\n", OU_Printable(targets[i]).c_str());
    }
    return QX_OK;
}

bool is_int(json_object* o) {
    return json_object_is_type(o, json_type_int);
}

// The one JSON value that TEXT (LENGTH bytes, then a terminator) holds, with
// nothing but white space around it; nullptr for anything else (a second
// value, NUL bytes, other text behind it). Release with json_object_put.
json_object* parse_one_value(const char* text, size_t length) {
    json_tokener* tok = json_tokener_new();
    if (!tok) return nullptr;
    // The terminator is given too: it ends a value that stands alone (a number).
    json_object* root = json_tokener_parse_ex(tok, text, static_cast<int>(length + 1));
    size_t end = json_tokener_get_parse_end(tok);
    const bool parsed = root && json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    for (; parsed && end < length; ++end) {
        const char c = text[end];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    if (!parsed || end < length) {
        json_object_put(root);
        return nullptr;
    }
    return root;
}

}  // namespace

void OU_set_server_limits(long connectTimeoutS, long lowSpeedTimeS, long postTimeoutS, long fileTimeoutS) {
    g_connectTimeoutS = connectTimeoutS;
    g_lowSpeedTimeS = lowSpeedTimeS;
    g_postTimeoutS = postTimeoutS;
    g_fileTimeoutS = fileTimeoutS;
}

std::string OU_temporary_name(const std::string& target, uint32_t suffix) {
    const size_t slash = target.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    size_t keep = target.size() - nameAt;
    if (keep > NAME_MAX - kTemporaryExtra) {
        keep = NAME_MAX - kTemporaryExtra;
        // Not inside a UTF-8 character.
        while (keep > 0 && (static_cast<unsigned char>(target[nameAt + keep]) & 0xC0) == 0x80) --keep;
    }
    char digits[kTemporaryDigits + 1];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(suffix));
    return target.substr(0, nameAt) + "." + target.substr(nameAt, keep) + kTemporaryTag + digits;
}

// ---------------------------------------------------------------------------
// Replies

QX_Status OU_parse_version_reply(const char* text, size_t length, QX_OU_Version* version,
                                 uint8_t* hasUpdate) {
    *version = {};
    *hasUpdate = 0;
    json_object* root = parse_one_value(text, length);
    if (!root) return QX_OU_ERR_NET_SERVER;
    json_object* v = nullptr;
    if (json_object_object_get_ex(root, "major_version", &v)) version->major = json_object_get_int(v);
    if (json_object_object_get_ex(root, "minor_version", &v)) version->minor = json_object_get_int(v);
    if (json_object_object_get_ex(root, "has_update", &v)) *hasUpdate = json_object_get_boolean(v) ? 1 : 0;
    json_object_put(root);
    return QX_OK;
}

QX_Status OU_parse_file_list(const char* text, size_t length, QX_OU_FileList* out) {
    out->urls.clear();
    out->totalSize = 0;
    json_object* root = parse_one_value(text, length);
    if (!root) return QX_OU_ERR_NET_SERVER;
    QX_Status st = QX_OU_ERR_NET_SERVER;
    json_object* urls = nullptr;
    json_object* total = nullptr;
    if (json_object_object_get_ex(root, "URLs", &urls) && json_object_is_type(urls, json_type_array) &&
        json_object_object_get_ex(root, "total_size", &total) && is_int(total) &&
        json_object_get_int64(total) >= 0) {
        st = QX_OK;
        const size_t n = json_object_array_length(urls);
        for (size_t i = 0; i < n && st == QX_OK; ++i) {
            json_object* u = json_object_array_get_idx(urls, i);
            if (!json_object_is_type(u, json_type_string)) {
                st = QX_OU_ERR_NET_SERVER;
                break;
            }
            const char* s = json_object_get_string(u);
            const size_t len = static_cast<size_t>(json_object_get_string_len(u));
            if (std::strlen(s) != len) {  // an embedded NUL would cut the URL short
                st = QX_OU_ERR_NET_SERVER;
                break;
            }
            out->urls.emplace_back(s, len);
        }
        out->totalSize = json_object_get_int64(total);
    }
    json_object_put(root);  // the array and its strings go with the reply
    if (st != QX_OK) {
        out->urls.clear();
        out->totalSize = 0;
    }
    return st;
}

bool OU_download_target(const char* targetDir, const std::string& url, std::string* out) {
    const size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    *out = std::string(targetDir) + (slash == std::string::npos ? url : url.substr(slash));
    return true;
}

// ---------------------------------------------------------------------------
// Requests

QX_OU_Geometry get_nand_geometry(const QX_OU_SysInfo* info) {
    QX_OU_Geometry g;
    g.eraseSize = info->nand.eraseSize;
    g.pageSize = info->nand.pageSize;
    g.chipSize = info->nand.chipSize;
    std::printf("Page size is: %d\n", static_cast<int>(g.pageSize));
    std::printf("Erase size is: %d\n", static_cast<int>(g.eraseSize));
    std::printf("Chip size is: 0x%x%x\n", static_cast<unsigned>(g.chipSize >> 32),
                static_cast<unsigned>(g.chipSize));
    std::fflush(stdout);
    return g;
}

void get_mac_addr(char* out) {
    out[0] = '\0';
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    if (s >= 0 && ::ioctl(s, SIOCGIFHWADDR, &ifr) == 0) {
        const auto* a = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
        std::snprintf(out, QX_OU_MAC_TEXT_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                      a[5]);
    } else {
        OU_Log(QX_OU_LOG_ERROR, "%s: cannot read the address of eth0: %s\n", "get_mac_addr",
               std::strerror(errno));
    }
    if (s >= 0) ::close(s);
    std::printf("The mac address is: %s\n", out);
    std::fflush(stdout);
}

int last_index_of(const char* s, char c) {
    const char* p = std::strrchr(s, c);
    return p ? static_cast<int>(p - s) : 0;
}

int get_free_space(const char* path, uint64_t* out) {
    struct statvfs sv;
    if (::statvfs(path, &sv) != 0) return -1;
    *out = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    return 0;
}

QX_Status check_update(const char* url, const char* body, QX_OU_Version* version, uint8_t* hasUpdate,
                       QX_OU_StopToken stop) {
    Reply reply;
    QX_Status st = post("check_update", url, body, &reply, stop);
    if (st != QX_OK) return st;
    st = OU_parse_version_reply(reply.text, reply.fill, version, hasUpdate);
    if (st != QX_OK) OU_Log(QX_OU_LOG_ERROR, "%s: the reply is not JSON\n", "check_update");
    return st;
}

QX_Status get_update_info(const char* url, const QX_OU_SysInfo* info, QX_OU_Version* version,
                          uint8_t* hasUpdate, QX_OU_StopToken stop) {
    OU_Log(QX_OU_LOG_PROGRESS, "Retrieving information of online upgrade image...\n");
    char mac[QX_OU_MAC_TEXT_SIZE];
    get_mac_addr(mac);
    const QX_OU_Geometry g = get_nand_geometry(info);
    char body[512];
    std::snprintf(body, sizeof body,
                  "info={\"network_protocol_version\":%s,\"message_type\": \"%s\", \"Mac_addr\": \"%s\", "
                  "\"page_size\": %d, \"erase_size\":%d, \"chip_size\":%" PRIu64 "}",
                  "1.0", "getUpdateInfo", mac, static_cast<int>(g.pageSize), static_cast<int>(g.eraseSize),
                  g.chipSize);
    OU_Log(QX_OU_LOG_PROGRESS, "\tSending board_info: %s\n", body);
    return check_update(url, body, version, hasUpdate, stop);
}

QX_Status download_file(const char* url, const char* target, QX_OU_StopToken stop) {
    Download lone;
    lone.stop = stop;
    return fetch(lone, url, target);
}

QX_Status download_image(const char* url, const char* targetDir, const QX_OU_ProgressSink* progress,
                         QX_OU_StopToken stop) {
    Download dl;
    dl.progress = progress;
    dl.stop = stop;
    return download_files(url, targetDir, dl);
}
