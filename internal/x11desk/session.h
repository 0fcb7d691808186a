// Whether this desktop session can be controlled at all: the screens are
// captured from the X display and input goes in through XTest, which on a
// Wayland session reach only the XWayland windows (a black or partial
// picture, input that goes nowhere).
#pragma once

#include <functional>
#include <string>

namespace vintrel::x11desk {

inline constexpr char kNeedsX11[] =
    "Remote control needs an X11 session. This computer runs a Wayland session: sign out and choose an Xorg "
    "session (such as \"GNOME on Xorg\") at the login screen to allow it.";

// Why a viewer can't control this session, from its environment
// (XDG_SESSION_TYPE, WAYLAND_DISPLAY); empty when it can.
std::string controlProblem(const std::function<std::string(const char*)>& env);

}  // namespace vintrel::x11desk
