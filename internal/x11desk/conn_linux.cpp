#include "x11desk/conn.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include <X11/Xlib.h>

namespace vintrel::x11desk {

namespace {

// Xlib has one error handler per process: ours counts the errors of our
// connections and passes the others on.
std::mutex errMu;
std::map<Display*, uint64_t> errCounts;
XErrorHandler previous = nullptr;

int onError(Display* d, XErrorEvent* e) {
  {
    std::lock_guard l(errMu);
    if (auto it = errCounts.find(d); it != errCounts.end()) {
      it->second++;
      return 0;
    }
  }
  return previous ? previous(d, e) : 0;
}

void track(Display* d) {
  static std::once_flag once;
  std::call_once(once, [] { previous = XSetErrorHandler(onError); });
  std::lock_guard l(errMu);
  errCounts[d] = 0;
}

uint64_t errors(Display* d) {
  std::lock_guard l(errMu);
  return errCounts[d];
}

}  // namespace

base::Result<Conn> Conn::open(const std::string& name) {
  const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d)
    return base::failf("open display {}: no X server answers (is the desktop session running, and DISPLAY set?)",
                       shown ? shown : "(DISPLAY unset)");
  track(d);
  return Conn(d);
}

Conn::~Conn() {
  if (!d_) return;
  XCloseDisplay(d_);
  std::lock_guard l(errMu);
  errCounts.erase(d_);
}

bool Conn::checked(const std::function<void()>& fn) const {
  XSync(d_, False);
  uint64_t before = errors(d_);
  fn();
  XSync(d_, False);
  return errors(d_) == before;
}

}  // namespace vintrel::x11desk
