// An X server of a test's own (Xvfb) with monitors laid out by RandR, and
// helpers to paint it. Tests skip where Xvfb is not installed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "x11desk/screens.h"

// Xlib last: its macros.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace vintrel::x11desk::testing {

using namespace std::chrono_literals;

inline constexpr char kXvfb[] = "/usr/bin/Xvfb";

using ::vintrel::base::testing::eventually;

// Xvfb on a free display; -noreset keeps the monitors when clients leave.
struct xServer {
  pid_t pid = -1;
  std::string name;
  explicit xServer(const std::string& size = "3840x1080x24") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{kXvfb, "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", size};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, kXvfb, &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // A loaded machine may take Xvfb well past 20 s to start (it compiles
    // its keymap first); one that ends closes the pipe.
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    for (int waited = 0; got.find('\n') == std::string::npos && waited < 180; waited++) {
      int r = ::poll(&p, 1, 1000);
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
      char b[16];
      ssize_t n = r > 0 ? ::read(fds[0], b, sizeof b) : -1;
      if (n <= 0) break;
      got.append(b, size_t(n));
    }
    ::close(fds[0]);
    if (got.find('\n') != std::string::npos) name = ":" + got.substr(0, got.find('\n'));
  }
  ~xServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// A client connection of the test's own.
struct client {
  Display* d = nullptr;
  explicit client(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~client() {
    if (d) XCloseDisplay(d);
  }
  Window root() const { return DefaultRootWindow(d); }
};

// Sets the monitors as `xrandr --setmonitor` does: the first takes the
// output "screen" (which removes the automatic full-width monitor), the
// others none.
inline void setMonitors(const std::string& name, const std::vector<display>& ms) {
  client c(name);
  if (!c.d) return;
  RROutput screenOutput = 0;
  if (XRRScreenResources* res = XRRGetScreenResources(c.d, c.root())) {
    if (res->noutput > 0) screenOutput = res->outputs[0];
    XRRFreeScreenResources(res);
  }
  // Those without an output first: a monitor with the output replaces the
  // automatic one only once it exists.
  for (size_t k = ms.size(); k-- > 0;) {
    const auto& m = ms[k];
    XRRMonitorInfo* info = XRRAllocateMonitor(c.d, k == 0 ? 1 : 0);
    info->name = XInternAtom(c.d, ("M" + std::to_string(k + 1)).c_str(), False);
    info->primary = m.Primary;
    info->x = m.rect.X;
    info->y = m.rect.Y;
    info->width = m.rect.W;
    info->height = m.rect.H;
    info->mwidth = m.rect.W * 254 / 960;
    info->mheight = m.rect.H * 254 / 960;
    if (k == 0) info->outputs[0] = screenOutput;
    XRRSetMonitor(c.d, c.root(), info);
    XRRFreeMonitors(info);
  }
  XSync(c.d, False);
}

// Fills rect of the root window with one colour (0xRRGGBB).
inline void paint(Display* d, const screenRect& r, unsigned long rgb) {
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, r.X, r.Y, unsigned(r.W), unsigned(r.H));
  XFreeGC(d, gc);
  XSync(d, False);
}

}  // namespace vintrel::x11desk::testing
