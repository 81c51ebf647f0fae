/*
 * Watches the SATA device on a task and reports die, hang and reset events to the client callback.
 * DC_SataMonitorStart opens the device for the ready request, creates the stop eventfd and starts
 * poll_sata_thread. That thread opens its own descriptor, reads the port status by ioctl after
 * each wake and passes the classified event to the callback. DC_SataMonitorStop raises g_stop,
 * writes the eventfd to break the endless poll, joins the task and closes the start-time
 * descriptors; g_lock serializes start and stop.
 */
#include "dc/dc_sata.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "osal/qx_osal.h"

namespace {

// The file's base name, used in the exit message.
const char* source_name() {
    const char* slash = std::strrchr(__FILE__, '/');
    return slash ? slash + 1 : __FILE__;
}

std::mutex g_lock;  // start and stop
std::atomic<QX_DC_EventCallback> g_callback{nullptr};
std::atomic<bool> g_stop{false};
QX_OSAL_Task g_task = nullptr;
int g_readyFd = -1;  // the descriptor of the ready request, kept open until the stop
int g_stopFd = -1;   // eventfd: readable once a stop is asked

void* poll_sata_thread(void*) {
    // The task's own descriptor, separate from the ready one; if it cannot be opened the task ends
    // at once and no event is ever reported.
    int fd = board::open(SATA_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("Failed to open /dev/satq44.\n");
        return nullptr;
    }
    while (!g_stop.load()) {
        pollfd p[2] = {{fd, POLLIN, 0}, {g_stopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("poll_sata_thread select");
            break;
        }
        // Any event on the stop eventfd, or the flag, ends the loop before a status read.
        if (p[1].revents || g_stop.load()) break;
        // POLLERR and POLLHUP also lead to a status read, and a failed read ends the task.
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        uint32_t status = 0;
        if (board::ioctl(fd, IOCTL_DISC_GET_STATUS, &status) < 0) {
            std::perror("poll_sata_thread ioctl error.\n");
            break;
        }
        uint32_t event = DC_SataClassify(status);
        if (!event) {
            std::printf("DC: SATA event (port0 status=0x%x, port1 status=0x%x) ignored\n", status & 0xffu,
                        (status >> 8) & 0xffu);
            continue;
        }
        if (QX_DC_EventCallback cb = g_callback.load()) cb(event, 0, 0);
        if (event == QX_DC_EVENT_SATA_DIE)
            std::printf("DC: device die(0x%x)\n", status);
        else if (event == QX_DC_EVENT_SATA_HANG)
            std::printf("DC: device hang(0x%x)\n", status);
        else
            std::printf("DC: device reset(0x%x)\n", status);
    }
    std::printf("%s:%u: SATA error handling task exits\n", source_name(), static_cast<unsigned>(__LINE__));
    board::close(fd);
    return nullptr;
}

void close_descriptors() {
    if (g_readyFd >= 0) board::close(g_readyFd);
    if (g_stopFd >= 0) close(g_stopFd);
    g_readyFd = g_stopFd = -1;
}

}  // namespace

// Port 0 is the low byte and port 1 the next; die beats hang and hang beats reset, so a die on
// either port wins whatever the other reports. Any other pair gives 0, which the task logs and
// skips.
uint32_t DC_SataClassify(uint32_t status) {
    const uint32_t port0 = status & 0xffu, port1 = (status >> 8) & 0xffu;
    if (port0 == SATA_PORT_DIE || port1 == SATA_PORT_DIE) return QX_DC_EVENT_SATA_DIE;
    if (port0 == SATA_PORT_HANG || port1 == SATA_PORT_HANG) return QX_DC_EVENT_SATA_HANG;
    if (port0 == SATA_PORT_RESET || port1 == SATA_PORT_RESET) return QX_DC_EVENT_SATA_RESET;
    return 0;
}

int DC_SataMonitorStart(QX_DC_EventCallback cb) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_task) return 0;
    // A failed open or ready request is only logged; the monitor still starts.
    g_readyFd = board::open(SATA_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    if (g_readyFd < 0) {
        std::perror("Failed to open /dev/satq44.\n");
    } else if (board::ioctl(g_readyFd, IOCTL_DISC_READY, nullptr) < 0) {
        std::perror("ioctl IOCTL_DISC_READY error.\n");
    }
    g_stopFd = eventfd(0, EFD_CLOEXEC);
    if (g_stopFd < 0) {
        close_descriptors();
        return 1;
    }
    g_stop = false;
    g_callback = cb;
    if (QX_OSAL_Task_Create(&g_task, poll_sata_thread, nullptr) != QX_OK) {
        g_task = nullptr;
        g_callback = nullptr;
        close_descriptors();
        return 1;
    }
    return 0;
}

int DC_SataMonitorStop(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_task) return 0;
    g_stop = true;
    const uint64_t one = 1;
    // Retried on EINTR so the wake-up reaches the thread before the join waits for it.
    while (write(g_stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    int rc = QX_OSAL_Task_Join(&g_task) == QX_OK ? 0 : 1;
    g_task = nullptr;
    g_callback = nullptr;
    close_descriptors();
    return rc;
}
