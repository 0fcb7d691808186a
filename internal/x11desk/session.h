// Whether this desktop session can be controlled at all: the screens are
// captured from the X display and input goes in through XTest, which on a
// Wayland session reach only the XWayland windows (a black or partial
// picture, input that goes nowhere).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vintrel::x11desk {

// This computer as its own user reads of it.
inline constexpr std::string_view kThisComputer = "This computer";

// The refusal of a Wayland session. machine names this computer for the
// reader: kThisComputer for its own user, its name for a viewer, who is
// told that someone there can change it.
std::string needsX11(std::string_view machine);

// Why a viewer can't control this session, from its environment
// (XDG_SESSION_TYPE, WAYLAND_DISPLAY), worded for machine as needsX11;
// empty when it can.
std::string controlProblem(const std::function<std::string(const char*)>& env,
                           std::string_view machine = kThisComputer);

}  // namespace vintrel::x11desk
