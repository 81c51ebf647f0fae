// Package download: one file of SIZE MiB (default 256) served by the test
// upgrade server on loopback, fetched by the upgrade task (QX_OU_Download,
// status polled every 10 ms until 100) against "curl -s -o FILE URL" into the
// same directory. Rounds alternate; wall times and the medians are reported,
// with the growth of the task process's peak RSS over the download.
//
//   build/release/bench/bench_server_download [SIZE_MIB [ROUNDS [DIR]]]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "osal/qx_osal.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"
#include "support/upgrade_server.h"
#include "upgrade/online_upgrade.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the vector by value and sorts the copy. With an even count it picks the upper middle
// value: sorted {1,2,3,4} gives index 2, which is 3. It is only called after all rounds succeeded,
// so the vector is never empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Scans this process's status file for the peak resident set ("VmHWM:"), in KiB; atol skips the
// padding after the tag. Returns -1 if the line is absent.
long vm_hwm_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The engine's download in a child: RESULT gets seconds and the RSS growth.
struct Ours {
    // Both fields stay -1 unless the download reached 100, so -1 seconds marks a failed round.
    double seconds = -1;
    long rssGrowthKiB = -1;
};

Ours run_ours(const std::string& listUrl, const std::string& dir) {
    int pipefd[2];
    // The pipe carries the child's Ours struct back as raw bytes; O_CLOEXEC keeps it out of
    // processes the engine may spawn.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
    // Flushed before fork so buffered output is not written a second time by the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Silences the engine's stdout so it does not mix with the round lines the parent prints.
        dup2(null, 1);
        Ours r;
        {
            // The board lives only inside this block, so it is torn down before the result is
            // sent.
            qxtest::TempBoard board;
            if (QX_OSAL_Init() == QX_OK && QX_OU_Start(0) == QX_OK) {
                // Measured in a fresh child each round, so the growth reflects only this download
                // and not earlier rounds.
                const long before = vm_hwm_kib();
                const auto t0 = Clock::now();
                if (QX_OU_Download(listUrl.c_str(), dir.c_str()) == QX_OK) {
                    QX_OU_Status s{};
                    const auto deadline = t0 + std::chrono::minutes(10);
                    // Stops on a status error, on reaching 100, or after ten minutes. Only the 100
                    // case below records a time.
                    while (QX_OU_GetStatus(&s) == QX_OK && s.value < QX_OU_PROGRESS_DONE &&
                           Clock::now() < deadline)
                        QX_OSAL_Task_Sleep(10);
                    if (s.value == QX_OU_PROGRESS_DONE) {
                        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                        r.rssGrowthKiB = vm_hwm_kib() - before;
                    }
                }
                QX_OU_Stop();
                QX_OSAL_Exit();
            }
        }
        ssize_t w = write(pipefd[1], &r, sizeof r);
        // _exit skips the exit handlers and destructors of the parent's copied state. The exit
        // code reports only whether the whole struct was written.
        _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(pipefd[1]);
    Ours r;
    // A short read, for example after a child crash, resets r so the round counts as failed.
    if (read(pipefd[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

// curl as a child process; its wall time and peak RSS.
double run_curl(const std::string& url, const std::string& file, long* rssKiB) {
    // Resolved before t0 so the path lookup is not timed; fork and exec are timed.
    const std::string curl = qxtest::which("curl");
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(curl.c_str(), "curl", "-s", "-o", file.c_str(), url.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec fails. Status 127 makes the function return -1.
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    // wait4 both reaps the child and returns its resource usage; on Linux ru_maxrss is in KiB.
    wait4(pid, &st, 0, &ru);
    *rssKiB = ru.ru_maxrss;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? std::chrono::duration<double>(Clock::now() - t0).count()
                                                 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Non-numeric arguments parse as 0 and are rejected below.
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string base = argc > 3 ? argv[3] : "/tmp";
    if (mib <= 0 || rounds <= 0 || qxtest::which("curl").empty()) {
        std::fprintf(stderr, "usage: bench_server_download [SIZE_MIB [ROUNDS [DIR]]] (needs curl)\n");
        return 2;
    }
    // The pid suffix keeps concurrent runs in separate directories.
    const std::string work = base + "/bench_server_download." + std::to_string(getpid());
    const std::string root = work + "/srv", dir = work + "/dl";
    fs::create_directories(root);
    fs::create_directories(dir);
    {
        std::fprintf(stderr, "making the package file (%ld MiB)...\n", mib);
        std::ofstream f(root + "/pkg.bin", std::ios::binary);
        std::vector<char> chunk(1 << 20);
        for (long i = 0; i < mib; ++i) {
            // Changes one byte per 4 KiB so each MiB differs. For i = 1, k = 4096 the byte is the
            // low byte of 4097, which is 1.
            for (size_t k = 0; k < chunk.size(); k += 4096) chunk[k] = static_cast<char>(i + k);
            f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    int status = 0;
    {
        qxtest::UpgradeServer server(root);
        if (!server.running()) return 1;
        const std::string fileUrl = server.url("/pkg.bin");
        // total_size is the file length in bytes: 256 MiB gives 268435456.
        server.put("list.json", "{\"URLs\": [\"" + fileUrl + "\"], \"total_size\": " +
                                    std::to_string(static_cast<long long>(mib) << 20) + "}");
        std::vector<double> oursT, curlT;
        long growth = 0, curlRss = 0;
        for (int i = 0; i < rounds; ++i) {
            // Old outputs are removed so a stale file cannot pass the size check.
            fs::remove(dir + "/pkg.bin");
            Ours o = run_ours(server.url("/list.json"), dir);
            fs::remove(dir + "/curl.bin");
            long rss = 0;
            double c = run_curl(fileUrl, dir + "/curl.bin", &rss);
            // Only the task's file is size-checked; curl's success rests on its exit status. The
            // first failed round stops all rounds and suppresses the summary.
            if (o.seconds < 0 || c < 0 ||
                fs::file_size(dir + "/pkg.bin") != static_cast<uintmax_t>(mib) << 20) {
                std::fprintf(stderr, "round %d failed\n", i);
                status = 1;
                break;
            }
            std::printf(
                "round %d: QX_OU_Download %.3f s (peak RSS +%.1f MiB), curl %.3f s (peak RSS %.1f MiB)\n", i,
                o.seconds, o.rssGrowthKiB / 1024.0, c, rss / 1024.0);
            std::fflush(stdout);
            oursT.push_back(o.seconds);
            curlT.push_back(c);
            // Peaks are kept as maxima over rounds, hence "at most" in the summary.
            growth = std::max(growth, o.rssGrowthKiB);
            curlRss = std::max(curlRss, rss);
        }
        if (status == 0) {
            const double mb = static_cast<double>(mib);
            std::printf("file %ld MiB, %d rounds (medians)\n", mib, rounds);
            std::printf("QX_OU_Download: %.3f s (%.0f MiB/s), peak RSS growth at most %.1f MiB\n",
                        median(oursT), mb / median(oursT), growth / 1024.0);
            std::printf("curl:           %.3f s (%.0f MiB/s), peak RSS at most %.1f MiB\n", median(curlT),
                        mb / median(curlT), curlRss / 1024.0);
            std::printf("ratio: %.2f x curl's wall time\n", median(oursT) / median(curlT));
        }
    }
    // The error_code overload keeps a failed cleanup from throwing. The server block has already
    // ended, so nothing is serving from the directory.
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
