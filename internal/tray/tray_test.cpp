#include "tray/tray.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vintrel::tray {
namespace {

namespace json = base::json;

class FakeUI : public Facility {
 public:
  void show(const Menu& m) override { shown.push_back(m); }
  bool menuOpen() const override { return open; }
  void copyText(const std::string& t) override { copied.push_back(t); }
  void quit() override { ++quits; }

  const Menu& last() const { return shown.back(); }
  int32_t idOf(const std::string& title) const {
    const Item* i = findTitled(last().items, title);
    return i ? i->id : -1;
  }
  bool checked(const std::string& title) const {
    const Item* i = findTitled(last().items, title);
    return i && i->checked;
  }

  std::vector<Menu> shown;
  bool open = false;
  std::vector<std::string> copied;
  int quits = 0;
};

// The service as the tray sees it: a status that routing posts change,
// and every request it got.
class FakeService {
 public:
  FakeService() {
    status = json::parse(R"({"backendState": "Running", "wantRunning": true,
        "self": {"name": "pc", "ipv4": "100.64.0.1"},
        "peers": [{"name": "nas", "ipv4": "100.64.0.2", "online": true, "path": "direct", "exitNode": true}],
        "routing": {"exitNode": "nas"}})").value();
  }

  base::Status call(const std::string& method, const std::string& path, const std::optional<json::Value>& body,
                    json::Value* answer) {
    std::lock_guard l(mu);
    requests.push_back(method + " " + path + (body ? " " + json::compact(*body) : ""));
    if (down) return base::fail(ErrServiceNotRunning);
    if (path == "/localapi/v0/status") {
      *answer = status;
    } else if (path == "/localapi/v0/routing") {
      status["routing"] = *body;
    } else if (path == "/localapi/v0/login") {
      *answer = json::parse(R"({"authUrl": "https://login.example/a"})").value();
    }
    return {};
  }

  std::mutex mu;
  json::Value status;
  bool down = false;
  std::vector<std::string> requests;
};

struct World {
  FakeUI ui;
  FakeService svc;
  std::vector<std::string> opened;
  bool justInstalled = false;
  int marked = 0;
  base::FakeClock clock;
  std::unique_ptr<Tray> tray;

  World() {
    tray = std::make_unique<Tray>(TrayOptions{
        .ui = &ui,
        .call = [this](const auto& m, const auto& p, const auto& b, auto* a) { return svc.call(m, p, b, a); },
        .post = [](std::function<void()> fn) { fn(); },
        .openApp = [](const std::string&) {},
        .openURL = [this](const std::string& u) { opened.push_back(u); },
        .appTarget = [] { return std::string(); },
        .justInstalled = [this] { return justInstalled; },
        .markInstallSeen = [this] { ++marked; },
        .logf = [](const std::string&) {},
        .dashboardURL = "https://control.example/dashboard",
        .clock = &clock,
    });
  }
  void poll() { tray->onView(tray->poll()); }
  void click(int32_t id) {
    tray->onClick(id);
    tray->waitTasks();
  }
};

TEST(Tray, RebuildsOnlyWhenTheViewChanged) {
  World w;
  w.poll();
  w.poll();
  EXPECT_EQ(w.tray->generation(), 1u);
  ASSERT_EQ(w.ui.shown.size(), 1u);
  w.svc.status["peers"][0]["online"] = false;
  w.poll();
  EXPECT_EQ(w.tray->generation(), 2u);
  EXPECT_NE(w.ui.idOf("nas (offline)"), -1);
}

TEST(Tray, NeverRebuildsWhileTheMenuIsOpen) {
  World w;
  w.poll();
  int32_t disconnect = w.ui.idOf("Disconnect");
  w.ui.open = true;
  w.svc.status["wantRunning"] = false;
  for (int i = 0; i < 30; ++i) w.poll();  // a minute of polls with the menu open
  EXPECT_EQ(w.ui.shown.size(), 1u);
  // The open menu's items still act.
  w.click(disconnect);
  EXPECT_EQ(w.svc.requests.back(), "POST /localapi/v0/down");

  w.ui.open = false;
  w.poll();  // the first poll after it closed
  ASSERT_EQ(w.ui.shown.size(), 2u);
  EXPECT_NE(w.ui.idOf("Connect"), -1);
}

TEST(Tray, ItemsOfAReplacedMenuDoNothing) {
  World w;
  w.poll();
  int32_t oldDisconnect = w.ui.idOf("Disconnect");
  w.svc.status["backendState"] = "NeedsLogin";
  w.poll();
  auto before = w.svc.requests.size();
  w.click(oldDisconnect);
  w.click(0);
  w.click(123456);
  EXPECT_EQ(w.svc.requests.size(), before);
  // Ids are never reused, so a host still showing the old menu can't hit
  // an item of the new one by its old number.
  for (const Item& i : w.ui.last().items) EXPECT_GT(i.id, oldDisconnect);
}

// A choice whose result the headline fields don't show: the check mark
// follows at the next poll, and a second click undoes the first.
TEST(Tray, StrictModeFollowsItsClicks) {
  World w;
  w.poll();
  EXPECT_FALSE(w.ui.checked("Block internet if it's down"));
  w.click(w.ui.idOf("Block internet if it's down"));
  w.poll();
  EXPECT_TRUE(w.ui.checked("Block internet if it's down"));
  w.click(w.ui.idOf("Block internet if it's down"));
  w.poll();
  EXPECT_FALSE(w.ui.checked("Block internet if it's down"));
  EXPECT_EQ(w.svc.status["routing"], json::parse(R"({"exitNode": "nas", "exitNodeStrict": false})").value());
}

TEST(Tray, ServiceComingAndGoing) {
  World w;
  w.svc.down = true;
  w.poll();
  EXPECT_EQ(w.ui.last().tooltip, "Velmora: service not running");
  w.click(w.ui.idOf("Exit"));
  EXPECT_EQ(w.ui.quits, 1);
  w.svc.down = false;
  w.poll();
  EXPECT_EQ(w.ui.last().tooltip, "Velmora: Connected (100.64.0.1)");
  w.click(w.ui.idOf("This device: pc (100.64.0.1)"));
  EXPECT_EQ(w.ui.copied, std::vector<std::string>{"100.64.0.1"});
}

TEST(Tray, FirstRunAfterAnInstall) {
  struct Case {
    const char* name;
    bool justInstalled;
    std::vector<std::string> polls;  // backend states; "down" for a failed poll
    int marked;
    bool loginOpened;
  };
  const Case cases[] = {
      {"new install, logged out", true, {"down", "", "NeedsLogin", "NeedsLogin"}, 1, true},
      {"new install, signed in", true, {"Running", "NeedsLogin"}, 1, false},
      {"no new install", false, {"NeedsLogin"}, 0, false},
  };
  for (const auto& c : cases) {
    World w;
    w.justInstalled = c.justInstalled;
    base::FakeClock& clock = w.clock;
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    // Only the start of the loop decides whether this is a first run.
    struct Loop {
      base::CancelFn stop;
      std::thread t;
      ~Loop() {
        stop();
        if (t.joinable()) t.join();
      }
    } loop{cancel, {}};
    for (size_t i = 0; i < c.polls.size(); ++i) {
      {
        std::lock_guard l(w.svc.mu);
        w.svc.down = c.polls[i] == "down";
        w.svc.status["backendState"] = c.polls[i];
      }
      if (i == 0) {
        loop.t = std::thread([&, ctx = ctx] { w.tray->run(ctx); });
      } else {
        clock.advance(kPollPeriod);
      }
      ASSERT_TRUE(clock.waitForSleepers(1)) << c.name;
    }
    cancel();
    loop.t.join();
    w.tray->waitTasks();
    EXPECT_EQ(w.marked, c.marked) << c.name;
    EXPECT_EQ(w.opened, c.loginOpened ? std::vector<std::string>{"https://login.example/a"} : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace vintrel::tray
