#include "x11desk/session.h"

#include <gtest/gtest.h>

#include <map>

namespace vintrel::x11desk {
namespace {

TEST(ControlProblem, WaylandSessionsAreRefused) {
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool refused;
  } cases[] = {
      {"an X11 session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, false},
      {"GNOME on Wayland (Debian 12's default)",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true},
      {"Wayland said by the session type alone", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, true},
      {"a compositor's socket without a session type", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, true},
      {"an X server started by hand (no session type)", {{"DISPLAY", ":1"}}, false},
      {"X11 said although a nested compositor runs", {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "w"}}, false},
      {"a text session's type", {{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":1"}}, false},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(controlProblem(env), c.refused ? kNeedsX11 : "") << c.name;
  }
  EXPECT_NE(std::string(kNeedsX11).find("Remote control needs an X11 session"), std::string::npos);
}

}  // namespace
}  // namespace vintrel::x11desk
