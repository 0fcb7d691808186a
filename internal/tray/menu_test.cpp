#include "tray/menu.h"

#include <gtest/gtest.h>

#include "tray/local_call.h"

namespace vintrel::tray {
namespace {

namespace json = base::json;

const RenderEnv kEnv{"/opt/Vintrel/Velmora", "https://control.example/dashboard"};

View viewOf(const char* text) { return View{Snapshot::fromJSON(json::parse(text).value()), std::nullopt}; }

// The menu as lines: submenu items indented, "[x]"/"[ ]" for check boxes,
// "(off)" for disabled items, "--" for separators.
void lines(const std::vector<Item>& items, const std::string& indent, std::vector<std::string>& out) {
  for (const Item& i : items) {
    if (i.kind == ItemKind::Separator) {
      out.push_back(indent + "--");
      continue;
    }
    std::string l = indent;
    if (i.kind == ItemKind::Check) l += i.checked ? "[x] " : "[ ] ";
    l += i.title;
    if (!i.enabled) l += " (off)";
    out.push_back(l);
    lines(i.children, indent + "  ", out);
  }
}

std::vector<std::string> lines(const Menu& m) {
  std::vector<std::string> out;
  lines(m.items, "", out);
  return out;
}

using Lines = std::vector<std::string>;

TEST(Render, States) {
  struct Case {
    const char* name;
    View view;
    RenderEnv env;
    std::string tooltip;
    bool colour;
    Lines want;
  };
  const Case cases[] = {
      {"service not running", View{{}, base::Error(ErrServiceNotRunning)}, kEnv, "Velmora: service not running",
       false, {"Velmora service isn't running (off)", "Exit"}},
      // The whole advice, in lines of a menu's usual width.
      {"no access to the service",
       View{{},
            base::Error(ErrNoTokenAccess,
                        "this account (alice) is in the group vintrel, but this session began before it was added: "
                        "log out and back in (or run `newgrp vintrel` in a shell) to use the Velmora service, or "
                        "use sudo")},
       kEnv, "Velmora: no access to the service", false,
       {"This account (alice) is in the group vintrel, (off)", "but this session began before it was added: log (off)",
        "out and back in (or run `newgrp vintrel` in a (off)", "shell) to use the Velmora service, or use sudo (off)",
        "Exit"}},
      {"logged out, no app installed", viewOf(R"({"backendState": "NeedsLogin"})"), {"", kEnv.dashboardURL},
       "Velmora: Logged out", false, {"Logged out (off)", "--", "Log in…", "Admin console…", "--", "Exit"}},
      {"waiting for the login", viewOf(R"({"backendState": "LoggingIn"})"), kEnv,
       "Velmora: Waiting for you to log in…", false,
       {"Open Velmora", "--", "Waiting for you to log in… (off)", "--", "Open the login page again", "Cancel login",
        "Admin console…", "--", "Exit"}},
      {"waiting for approval: no devices, no routing",
       viewOf(R"({"backendState": "NeedsApproval", "wantRunning": true, "self": {"name": "pc", "ipv4": "100.64.0.1"},
                  "peers": [{"name": "nas", "ipv4": "100.64.0.2", "exitNode": true}]})"),
       kEnv, "Velmora: Waiting for approval", false,
       {"Open Velmora", "--", "Waiting for approval (off)", "An admin must approve this device (off)", "--",
        "This device: pc (100.64.0.1)", "--", "Disconnect", "Admin console…", "Log out", "--", "Exit"}},
      {"stopped, with an error and an update",
       viewOf(R"({"backendState": "Stopped", "error": "disk full", "self": {"name": "pc", "ipv4": "100.64.0.1"},
                  "update": {"latest": "0.9.0", "available": true}})"),
       kEnv, "Velmora: Disconnected", false,
       {"Open Velmora", "--", "Disconnected (off)", "disk full (off)", "--", "This device: pc (100.64.0.1)", "--",
        "Connect", "Update to 0.9.0", "Admin console…", "Log out", "--", "Exit"}},
      {"connected, without peers", viewOf(R"({"backendState": "Running", "wantRunning": true,
                  "self": {"name": "pc", "ipv4": "100.64.0.1"}, "update": {"latest": "0.9.0", "state": "installing"}})"),
       kEnv, "Velmora: Connected (100.64.0.1)", true,
       {"Open Velmora", "--", "Connected (off)", "--", "This device: pc (100.64.0.1)", "Network devices",
        "  No other devices yet (off)", "[ ] Run as exit node", "--", "Disconnect", "Updating to 0.9.0… (off)",
        "Admin console…", "Log out", "--", "Exit"}},
      {"connected, exit node chosen, one offline, subnets",
       viewOf(R"({"backendState": "Running", "wantRunning": true, "self": {"name": "pc", "ipv4": "100.64.0.1"},
                  "peers": [{"name": "nas", "ipv4": "100.64.0.2", "online": true, "path": "direct", "latencyMs": 3.4,
                             "exitNode": true},
                            {"name": "old", "ipv4": "100.64.0.3", "online": false, "path": "none", "exitNode": true},
                            {"name": "lab", "ipv4": "100.64.0.4", "online": true, "path": "relay",
                             "routes": ["10.1.0.0/16"]}],
                  "routing": {"exitNode": "NAS", "exitNodeStrict": true},
                  "routingProblem": "exit node nas is slow",
                  "update": {"latest": "0.9.0", "available": true, "unsupported": "managed by apt"}})"),
       kEnv, "Velmora: Connected (100.64.0.1)", true,
       {"Open Velmora", "--", "Connected (off)", "--", "This device: pc (100.64.0.1)", "Network devices",
        "  nas  100.64.0.2  (direct, 3 ms)", "  old  100.64.0.3  (offline)", "  lab  100.64.0.4  (relayed)",
        "Exit node: NAS", "  [ ] None (use this device's internet)", "  [x] nas", "  [ ] old (offline) (off)",
        "  [x] Block internet if it's down", "⚠ Exit node nas is slow (off)", "[ ] Run as exit node",
        "[x] Use subnet routes", "--", "Disconnect", "Updates: managed by apt (off)", "Admin console…", "Log out", "--",
        "Exit"}},
      {"a build that can't update itself",
       viewOf(R"j({"backendState": "NeedsLogin",
                  "update": {"current": "0.8.23", "unsupported": "this build can't update itself (no release key)"}})j"),
       kEnv, "Velmora: Logged out", false,
       {"Open Velmora", "--", "Logged out (off)", "--", "Log in…", "Updates: this build can't update itself (no (off)",
        "release key) (off)", "Admin console…", "--", "Exit"}},
  };
  for (const auto& c : cases) {
    Menu m = render(c.view, c.env);
    EXPECT_EQ(lines(m), c.want) << c.name;
    EXPECT_EQ(m.tooltip, c.tooltip) << c.name;
    EXPECT_EQ(m.icon.colour, c.colour) << c.name;
  }
}

TEST(Render, LongTextsAreCutWithTheWholeTextAsTooltip) {
  std::string err = std::string(58, 'a') + "ééé";  // 64 bytes, a character across byte 59
  std::string problem = "exit node " + std::string(57, 'x') + " ü is unreachable";  // "ü" at bytes 69 and 70
  json::Value v = json::parse(R"({"backendState": "Running", "self": {"name": "pc", "ipv4": "100.64.0.1"}})").value();
  v["error"] = err;
  v["routingProblem"] = problem;
  Menu m = render(View{Snapshot::fromJSON(v), std::nullopt}, kEnv);
  const Item* e = findTitled(m.items, std::string(58, 'a') + "…");
  ASSERT_TRUE(e) << testing::PrintToString(lines(m));
  EXPECT_EQ(e->tooltip, err);
  std::string cut = "Exit node " + std::string(57, 'x') + " …";
  const Item* p = findTitled(m.items, "⚠ " + cut);
  ASSERT_TRUE(p) << testing::PrintToString(lines(m));
  EXPECT_EQ(p->tooltip, problem);
}

// Each choice posts exactly the request the service needs.
TEST(Render, Requests) {
  const View v = viewOf(R"({"backendState": "Running", "wantRunning": true,
      "self": {"name": "pc", "ipv4": "100.64.0.1"},
      "peers": [{"name": "nas", "ipv4": "100.64.0.2", "online": true, "exitNode": true, "routes": ["10.1.0.0/16"]}],
      "routing": {"advertiseRoutes": ["192.168.5.0/24"], "exitNode": "nas", "exitNodeStrict": true, "future": {"a": 1}}})");
  Menu m = render(v, kEnv);
  struct Case {
    const char* title;
    const char* method;
    const char* path;
    const char* body;  // nullptr: none
  };
  const Case cases[] = {
      {"Disconnect", "POST", "/localapi/v0/down", nullptr},
      {"Log out", "POST", "/localapi/v0/logout", nullptr},
      {"None (use this device's internet)", "POST", "/localapi/v0/routing",
       R"({"advertiseRoutes":["192.168.5.0/24"],"exitNode":"","exitNodeStrict":true,"future":{"a":1}})"},
      {"nas", "POST", "/localapi/v0/routing",
       R"({"advertiseRoutes":["192.168.5.0/24"],"exitNode":"nas","exitNodeStrict":true,"future":{"a":1}})"},
      {"Block internet if it's down", "POST", "/localapi/v0/routing",
       R"({"advertiseRoutes":["192.168.5.0/24"],"exitNode":"nas","exitNodeStrict":false,"future":{"a":1}})"},
      {"Run as exit node", "POST", "/localapi/v0/routing",
       R"({"advertiseRoutes":["192.168.5.0/24"],"exitNode":"nas","exitNodeStrict":true,"future":{"a":1},"advertiseExitNode":true})"},
      {"Use subnet routes", "POST", "/localapi/v0/routing",
       R"({"advertiseRoutes":["192.168.5.0/24"],"exitNode":"nas","exitNodeStrict":true,"future":{"a":1},"rejectRoutes":true})"},
  };
  for (const auto& c : cases) {
    const Item* i = findTitled(m.items, c.title);
    ASSERT_TRUE(i) << c.title;
    EXPECT_EQ(i->action.kind, ActionKind::Call) << c.title;
    EXPECT_EQ(i->action.method, c.method) << c.title;
    EXPECT_EQ(i->action.path, c.path) << c.title;
    EXPECT_EQ(i->action.body ? json::compact(*i->action.body) : "none", c.body ? c.body : "none") << c.title;
  }
  EXPECT_EQ(findTitled(m.items, "This device: pc (100.64.0.1)")->action.text, "100.64.0.1");
  EXPECT_EQ(findTitled(m.items, "Open Velmora")->action.kind, ActionKind::OpenApp);
  EXPECT_EQ(findTitled(m.items, "Admin console…")->action.text, kEnv.dashboardURL);
  // Disabled lines do nothing.
  EXPECT_EQ(findTitled(m.items, "Connected")->action.kind, ActionKind::None);
}

TEST(MenuLabel, DoublesUnderscores) {
  EXPECT_EQ(menuLabel("my_pc  100.64.0.9  (direct)"), "my__pc  100.64.0.9  (direct)");
  EXPECT_EQ(menuLabel("Exit"), "Exit");
}

}  // namespace
}  // namespace vintrel::tray
