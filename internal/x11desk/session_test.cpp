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
    EXPECT_EQ(controlProblem(env), c.refused ? needsX11(kThisComputer) : "") << c.name;
  }
}

// The person at the computer reads of "This computer"; a viewer reads the
// computer's name, never its own "This computer".
TEST(ControlProblem, NamesTheComputerForWhoReads) {
  auto wayland = [](const char* k) { return std::string(k) == "XDG_SESSION_TYPE" ? "wayland" : ""; };
  struct {
    const char* name;
    std::string_view machine;
    const char* want;
  } cases[] = {
      {"its own user", kThisComputer,
       "Remote control needs an X11 session. This computer runs a Wayland session: sign out and choose an Xorg "
       "session (such as \"GNOME on Xorg\") at the login screen to allow it."},
      {"a viewer", "deskb",
       "Remote control needs an X11 session. deskb runs a Wayland session: the person there can sign out and choose "
       "an Xorg session (such as \"GNOME on Xorg\") at the login screen to allow it."},
      {"a viewer, the name unknown", "",
       "Remote control needs an X11 session. The other computer runs a Wayland session: the person there can sign "
       "out and choose an Xorg session (such as \"GNOME on Xorg\") at the login screen to allow it."},
  };
  for (const auto& c : cases) EXPECT_EQ(controlProblem(wayland, c.machine), c.want) << c.name;
}

}  // namespace
}  // namespace vintrel::x11desk
