#include "daemon/feature_routes.h"

#include <future>

#include "daemon/access.h"
#include "localclient/local_client.h"
#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace json = base::json;
using json::Value;

// A served daemon and a client of its local API.
struct served {
  fixture f;
  std::string tokenPath;
  std::promise<uint16_t> ready;
  base::CancelFn stop;
  std::future<base::Status> done;
  LocalClient lc;

  served() {
    tokenPath = f.dir / "gui/localapi.token";
    f.d.onServing = [this](uint16_t p) { ready.set_value(p); };
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    done = std::async(std::launch::async, [this, ctx] { return f.d.Serve(ctx, "127.0.0.1:0", tokenPath); });
    lc.Addr = "127.0.0.1:" + std::to_string(ready.get_future().get());
    lc.TokenPath = tokenPath;
  }
  ~served() {
    stop();
    done.wait();
  }
  // (error text or "", answer) of one call, with the root token or without.
  std::pair<std::string, Value> call(const std::string& method, const std::string& path,
                                     std::optional<Value> body, bool root = false) {
    Value answer;
    auto r = root ? lc.doRoot(method, path, body, &answer) : lc.send(kCallTimeout, "", method, path, body, &answer);
    return {r ? "" : r.error().message(), answer};
  }
};

Value on(bool v) { return Value{{"on", v}}; }

TEST(FeatureRoutes, TerminalSwitch) {
  served s;
  const std::string path = "/localapi/v0/terminal";
  struct Case {
    const char* name;
    std::optional<Value> body;
    bool root;
    std::string err;
    bool after;
  };
  const Case cases[] = {
      {"on takes the root token", on(true), false,
       "turning terminal sessions on takes an administrator: run `vintrel terminal on` with sudo", false},
      {"text for the switch", Value{{"on", "yes"}}, true, "bad request", false},
      {"not an object", Value::array(), true, "bad request", false},
      {"on with the root token", on(true), true, "", true},
      {"on again needs no more than the token", on(true), false, "", true},
      {"off needs no more than the token", on(false), false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [err, answer] = s.call("POST", path, c.body, c.root);
    EXPECT_EQ(err, c.err);
    if (c.err.empty()) EXPECT_EQ(answer, on(c.after));
    EXPECT_EQ(s.call("GET", path, std::nullopt).second, on(c.after));
    EXPECT_EQ(s.f.savedPrefs().terminal, c.after);
    EXPECT_EQ(s.f.d.snapshot().terminalOn, c.after);
  }
  bool woke = s.f.d.wake->tryTake();
  EXPECT_TRUE(woke) << "a change reaches the coordination server at once";
  EXPECT_EQ(*s.lc.TerminalOn(), false);
}

TEST(FeatureRoutes, Update) {
  served s;
  update::setReleaseKey("");
  auto [err, st] = s.call("GET", "/localapi/v0/update", std::nullopt);
  EXPECT_EQ(err, "") << "a failed check is an answer, not an error";
  EXPECT_EQ(json::stringOr(st, "current"), "0.8.23");
  EXPECT_EQ(json::stringOr(st, "state"), "error");
  EXPECT_EQ(json::stringOr(st, "error"), "this build can't update itself (no release key)");

  update::installable = [] { return base::Status(base::fail(base::Error("not on this install"))); };
  auto [refused, _] = s.call("POST", "/localapi/v0/update", std::nullopt);
  EXPECT_EQ(refused, "not on this install");
  EXPECT_EQ(s.f.d.updates().status().unsupported, "not on this install");
  update::installable = [] { return base::Status{}; };

  // A build without a release key offers nothing, and says why.
  auto [posted, answer] = s.call("POST", "/localapi/v0/update", std::nullopt);
  EXPECT_EQ(posted, "this build can't update itself (no release key)");
  EXPECT_EQ(s.f.d.updates().status().unsupported, "this build can't update itself (no release key)");
}

TEST(FeatureRoutes, InputHelper) {
  served s;
  fakeAppCaller app;
  auto [notApp, _] = s.call("POST", "/localapi/v0/input-helper", std::nullopt);
  EXPECT_EQ(notApp, "Only the Velmora app can do this.");

  // The app passes its check, and the user leaves the screen before the
  // helper starts.
  app.app = true;
  std::atomic<int> asked{0};
  inputhelper::activeSeatUser = [&asked] {
    if (asked++ == 0) return std::optional<inputhelper::SeatUser>({fakeAppCaller::kUID, "c1"});
    return std::optional<inputhelper::SeatUser>();
  };
  auto [nobody, answer] = s.call("POST", "/localapi/v0/input-helper", std::nullopt);
  EXPECT_EQ(nobody, "no one is signed in at this computer");
}

}  // namespace
}  // namespace vintrel::daemon
