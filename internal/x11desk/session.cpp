#include "x11desk/session.h"

namespace vintrel::x11desk {

std::string controlProblem(const std::function<std::string(const char*)>& env) {
  std::string type = env("XDG_SESSION_TYPE");
  if (type == "x11") return "";
  // The session's own word, else a Wayland compositor's socket.
  if (type == "wayland" || !env("WAYLAND_DISPLAY").empty()) return kNeedsX11;
  return "";
}

}  // namespace vintrel::x11desk
