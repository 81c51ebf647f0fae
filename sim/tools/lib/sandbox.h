// The sandbox: runs a body (a test, or a program such as ou_gui) in new mount,
// network and PID namespaces, so that code which uses the board's fixed paths
// (/home/plovan/..., /tmp, /dev nodes of media, /sys/block, /etc) can run on a PC
// without touching anything outside.
//
// Inside: "/" is private; /home, /tmp, /run and /dev are fresh tmpfs (/dev holds
// null, zero, urandom, fuse, loop-control, console and the directory loop/ for
// the loop nodes of plugged media; /home holds the empty directories
// plovan/root and plovan_rwdata); /sys is a sysfs of the sandbox's own network
// namespace with an empty tmpfs on /sys/block; /etc, /usr/bin and /usr/sbin
// (so /sbin too) are overlays whose writes land in a tmpfs; /etc/tmpfs is a
// tmpfs and /etc/udhcpc.script is Debian's udhcpc default script; the board's
// programs are in the overlays: busybox at /usr/bin/arping, /sbin/ifconfig and
// /sbin/route, and the board's own /etc/udhcpc/default.script (for a DHCP
// client without "-s": a failed attempt leaves the addresses alone); /proc
// belongs to the new PID namespace; the loopback interface is up. The board's
// system font lies at its default path,
// /usr/share/fonts/truetype/DroidSansFallback.ttf (a link to Debian's Droid
// fallback font in an overlay of /usr/share/fonts/truetype). A small reaper is
// PID 1: when the body ends (or what it left running, see SandboxOptions) it
// kills what is left, detaches the loop devices still bound and exits with the
// body's status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qxsim {

struct SandboxOptions {
    // Host directories that stay visible at the same place (for example a board
    // directory or the working directory under /tmp).
    std::vector<std::string> keep;
    // The body is killed after this long (0: no limit).
    std::chrono::milliseconds timeout{0};
    // Host file that receives the host pid of the sandbox's PID 1 while it runs
    // ("qx-board plug" finds the sandbox through it), written whole. The
    // sandbox's processes share the caller's descriptors up to their exec: a
    // lock the caller holds stays held until everything in the sandbox has
    // ended (see board_lock.h).
    std::string pidFile;
    // What the body leaves running goes on after it, as a program's children
    // outlive it on a board, for at most this long (0: it is ended with the
    // body). The sandbox then ends once nothing runs in it but the world
    // around the board (processes in network namespaces of their own, such as
    // the LAN's DHCP server), and says once on standard error that it waits.
    std::chrono::milliseconds linger{0};
    // A host file that grows by a line at every board reset (DIR/journal/reset):
    // a reset ends everything in the sandbox at once, and the status is 0 when
    // it came while the body ran ("": none).
    std::string resetJournal;
    // Who speaks in the sandbox's messages.
    std::string who = "sandbox";
};

// Runs body() in a child process inside the sandbox and returns its exit
// status (128 + signal when it was killed, 124 on time-out), or -1 with a
// message in *err when the sandbox could not be made.
int sandbox_run(const std::function<int()>& body, const SandboxOptions& opt, std::string* err);

// True inside a sandbox made by sandbox_run.
bool in_sandbox();

// Moves the calling (single-threaded) process into the mount namespace of the
// sandbox whose PID 1 has host pid `init`.
bool sandbox_enter(pid_t init, std::string* err);

// True when host pid `pid` is the PID 1 of a PID namespace below ours (the
// PID 1 of a sandbox, for one).
bool is_namespace_init(pid_t pid);

}  // namespace qxsim
