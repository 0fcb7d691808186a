#include "x11desk/conn.h"

#include <cstdlib>

#include <X11/Xlib.h>

namespace vintrel::x11desk {

base::Result<Conn> Conn::open(const std::string& name) {
  const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d)
    return base::failf("open display {}: no X server answers (is the desktop session running, and DISPLAY set?)",
                       shown ? shown : "(DISPLAY unset)");
  return Conn(d);
}

Conn::~Conn() {
  if (d_) XCloseDisplay(d_);
}

}  // namespace vintrel::x11desk
