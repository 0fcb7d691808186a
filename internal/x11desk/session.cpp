#include "x11desk/session.h"

#include <fmt/format.h>

namespace vintrel::x11desk {

std::string needsX11(std::string_view machine) {
  constexpr std::string_view kXorg =
      "choose an Xorg session (such as \"GNOME on Xorg\") at the login screen to allow it";
  if (machine == kThisComputer)
    return fmt::format("Remote control needs an X11 session. {} runs a Wayland session: sign out and {}.", machine,
                       kXorg);
  // A viewer can't sign out over there: it is told who can.
  if (machine.empty()) machine = "The other computer";
  return fmt::format("Remote control needs an X11 session. {} runs a Wayland session: the person there can sign out "
                     "and {}.",
                     machine, kXorg);
}

std::string controlProblem(const std::function<std::string(const char*)>& env, std::string_view machine) {
  std::string type = env("XDG_SESSION_TYPE");
  if (type == "x11") return "";
  // The session's own word, else a Wayland compositor's socket.
  if (type == "wayland" || !env("WAYLAND_DISPLAY").empty()) return needsX11(machine);
  return "";
}

}  // namespace vintrel::x11desk
