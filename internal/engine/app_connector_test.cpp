#include "engine/app_connector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

#include <fmt/ranges.h>

#include "base/test_util.h"

namespace vintrel::engine {
namespace {

using namespace std::chrono_literals;

netip::Addr ip(std::string_view s) { return *netip::Addr::parse(s); }

std::vector<std::string> strs(const std::vector<netip::Addr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.string());
  return out;
}

// A connector over a table of lookups, a recording forwarding side and a
// fake clock.
struct world {
  std::mutex mu;
  std::map<std::string, base::Result<std::vector<netip::Addr>>> dns;
  std::vector<std::string> asked;
  std::vector<netip::Addr> allowed;        // what the forwarding side holds
  std::vector<std::string> fwdCalls;       // "enable a,b" / "add a"
  base::Status enableErr, addErr;
  std::vector<std::string> logs;
  base::FakeClock clock;
  std::shared_ptr<base::Signal> notify = std::make_shared<base::Signal>();
  std::unique_ptr<connector> c;

  world() {
    appForwarding fwd;
    fwd.enable = [this](const std::string& iface, const std::vector<netip::Addr>& a) -> base::Status {
      std::lock_guard l(mu);
      EXPECT_EQ(iface, "velmora0");
      fwdCalls.push_back("enable " + fmt::format("{}", fmt::join(strs(a), ",")));
      if (!enableErr) return enableErr;
      allowed = a;
      return {};
    };
    fwd.add = [this](const std::vector<netip::Addr>& a) -> base::Status {
      std::lock_guard l(mu);
      fwdCalls.push_back("add " + fmt::format("{}", fmt::join(strs(a), ",")));
      if (!addErr) return addErr;
      allowed.insert(allowed.end(), a.begin(), a.end());
      std::sort(allowed.begin(), allowed.end());
      return {};
    };
    auto logf = base::Logger([this](std::string_view l) {
      std::lock_guard g(mu);
      logs.emplace_back(l);
    });
    c = std::make_unique<connector>("velmora0", logf, notify, fwd, &clock);
    c->lookupHost = [this](const base::Context&, const std::string& name) -> base::Result<std::vector<netip::Addr>> {
      std::lock_guard l(mu);
      asked.push_back(name);
      auto it = dns.find(name);
      if (it == dns.end()) return base::failf("lookup {}: no such host", name);
      return it->second;
    };
  }
  ~world() { c->close(); }

  void answer(const std::string& name, std::vector<std::string> addrs) {
    std::vector<netip::Addr> v;
    for (const auto& a : addrs) v.push_back(ip(a));
    std::lock_guard l(mu);
    dns[name] = v;
  }
  bool logged(std::string_view line) {
    std::lock_guard l(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu);
    return fwdCalls;
  }
  // Waits (real time) until the resolve task sleeps again after a pass.
  void settle() { ASSERT_TRUE(clock.waitForSleepers(1)); }
  // Waits (real time) for a pass that changes something reportable.
  bool waitChanged() {
    for (int i = 0; i < 1000; i++) {
      if (c->changed()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Moves past the next tick and waits for the pass it starts.
  void tick(base::Duration d) {
    settle();
    clock.advance(d);
    settle();
  }
};

client::AppConnector app(std::string id, std::vector<std::string> domains, std::string name = "") {
  return client::AppConnector{std::move(id), std::move(name), std::move(domains)};
}

using names = std::map<std::string, std::optional<std::vector<std::string>>>;

TEST(AppConnector, MatchDomainAndValidAddr) {
  struct {
    const char* pattern;
    const char* name;
    bool want;
  } domains[] = {
      {"*.example.com", "example.com", true},
      {"*.example.com", "foo.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"*.example.com", "example.com.evil", false},
      {"api.example.net", "api.example.net", true},
      {"api.example.net", "x.api.example.net", false},
      {"*.", "", true},
      {"*", "*", true},
      {"*", "a", false},
  };
  for (const auto& c : domains) EXPECT_EQ(matchDomain(c.pattern, c.name), c.want) << c.pattern << " " << c.name;

  struct {
    const char* addr;
    bool want;
  } addrs[] = {
      {"8.8.8.8", true},       {"203.0.113.7", true},  {"0.0.0.0", false},      {"255.255.255.255", false},
      {"127.0.0.1", false},    {"169.254.1.1", false}, {"224.0.0.251", false},  {"239.255.255.250", false},
      {"10.0.0.5", false},     {"172.16.0.1", false},  {"172.31.255.255", false}, {"172.32.0.1", true},
      {"192.168.1.1", false},  {"100.64.0.1", false},  {"100.127.255.255", false}, {"100.128.0.1", true},
      {"::ffff:8.8.8.8", false}, {"2001:db8::1", false},
  };
  for (const auto& c : addrs) EXPECT_EQ(validAppAddr(ip(c.addr)), c.want) << c.addr;
}

TEST(AppConnector, ResolvesDomainsReportsAndAllows) {
  world w;
  w.answer("example.com", {"93.184.216.34", "10.0.0.5", "8.8.8.8", "8.8.8.8"});
  w.answer("api.example.net", {"10.1.2.3", "192.168.0.9"});
  w.c->set({app("app1", {"*.example.com", "api.example.net"}), app("app2", {"gone.example.org"})});
  EXPECT_TRUE(w.logged("app connector: forwarding traffic for 2 app(s)"));
  w.settle();

  EXPECT_TRUE(w.c->changed());
  EXPECT_TRUE(w.notify->tryTake());
  auto r = w.c->report();
  ASSERT_TRUE(r);
  // Sorted as texts; private ones dropped; a name with none left is null;
  // a failed lookup is left out and logged.
  EXPECT_EQ((*r)["app1"], (names{{"api.example.net", std::nullopt}, {"example.com", {{"8.8.8.8", "93.184.216.34"}}}}));
  EXPECT_EQ((*r)["app2"], names{});
  EXPECT_TRUE(w.logged("app connector: resolve gone.example.org: lookup gone.example.org: no such host"));
  EXPECT_EQ(w.calls(), std::vector<std::string>{"enable 8.8.8.8,93.184.216.34"});
  EXPECT_FALSE(w.c->changed());

  // Reports: nothing new within a minute, the whole table again after it.
  EXPECT_FALSE(w.c->report());
  w.tick(60s);
  EXPECT_TRUE(w.c->report());
  EXPECT_FALSE(w.c->report());
  // The same results again don't touch the forwarding side.
  EXPECT_EQ(w.calls().size(), 1u);
}

TEST(AppConnector, LearnsNamesAndForgetsThemAfterAnHour) {
  world w;
  w.answer("example.com", {"93.184.216.34"});
  w.answer("foo.example.com", {"203.0.113.9", "203.0.113.8", "10.9.9.9"});
  w.c->set({app("app1", {"*.example.com"})});
  w.settle();
  ASSERT_TRUE(w.c->report());

  // Not an app name: the resolver goes its usual way.
  EXPECT_FALSE(w.c->claims("www.example.net"));
  EXPECT_FALSE(w.c->learn(base::Context::background(), "www.example.net"));

  EXPECT_TRUE(w.c->claims("foo.example.com"));
  auto got = w.c->learn(base::Context::background(), "foo.example.com");
  ASSERT_TRUE(got);
  EXPECT_EQ(strs(*got), (std::vector<std::string>{"203.0.113.8", "203.0.113.9"}));
  // Allowed before the answer goes out.
  EXPECT_EQ(w.calls().back(), "add 203.0.113.8,203.0.113.9");
  EXPECT_TRUE(w.c->changed());
  auto r = w.c->report();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["app1"], (names{{"example.com", {{"93.184.216.34"}}},
                                  {"foo.example.com", {{"203.0.113.8", "203.0.113.9"}}}}));

  // Asked again after 30 minutes: kept an hour from then.
  w.tick(30min);
  ASSERT_TRUE(w.c->learn(base::Context::background(), "foo.example.com"));
  EXPECT_FALSE(w.c->changed()) << "the same answer is no change";
  w.tick(59min);
  r = w.c->report();
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["app1"].count("foo.example.com"));

  // The first pass more than an hour after the last question drops it.
  w.tick(2min);
  EXPECT_TRUE(w.c->changed());
  r = w.c->report();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["app1"], (names{{"example.com", {{"93.184.216.34"}}}}));
  EXPECT_EQ(w.calls().back(), "enable 93.184.216.34");

  // A learned name whose lookup fails is still the app's: handled, no
  // addresses.
  got = w.c->learn(base::Context::background(), "nothere.example.com");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(AppConnector, MapChanges) {
  world w;
  w.answer("example.com", {"93.184.216.34"});
  w.answer("api.example.net", {"198.51.100.20"});
  w.answer("foo.example.com", {"203.0.113.9"});
  w.answer("x.api.example.net", {"203.0.113.10"});
  w.c->set({app("app1", {"*.example.com", "*.api.example.net"}, "One")});
  w.settle();
  ASSERT_TRUE(w.c->learn(base::Context::background(), "foo.example.com"));
  ASSERT_TRUE(w.c->learn(base::Context::background(), "x.api.example.net"));
  ASSERT_TRUE(w.c->report());
  size_t asked = w.asked.size();

  // Only the display name changes: nothing happens, no pass runs.
  w.c->set({app("app1", {"*.example.com", "*.api.example.net"}, "Renamed")});
  std::this_thread::sleep_for(200ms);  // room for a pass that must not come
  EXPECT_EQ(w.asked.size(), asked);

  // A dropped domain takes the names only it matched along.
  w.c->set({app("app1", {"*.example.com"})});
  ASSERT_TRUE(w.waitChanged());
  auto r = w.c->report();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["app1"], (names{{"example.com", {{"93.184.216.34"}}}, {"foo.example.com", {{"203.0.113.9"}}}}));
  EXPECT_EQ(w.calls().back(), "enable 93.184.216.34,203.0.113.9");

  // No apps in the map: stopped, nothing to report, nothing forwarded.
  w.c->set({});
  EXPECT_TRUE(w.logged("app connector: stopped"));
  EXPECT_FALSE(w.c->changed());
  EXPECT_FALSE(w.c->report());
  EXPECT_EQ(w.calls().back(), "enable ");
  EXPECT_FALSE(w.c->claims("foo.example.com"));
  EXPECT_FALSE(w.c->learn(base::Context::background(), "foo.example.com"));
}

TEST(AppConnector, LearnedNamesFillReportUpTo512) {
  world w;
  std::vector<std::string> many;
  for (int i = 0; i < 500; i++) many.push_back(fmt::format("198.51.{}.{}", 100 + i / 250, 1 + i % 250));
  w.answer("example.com", many);
  auto block = [](int third, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back(fmt::format("203.0.{}.{}", third, i + 1));
    return v;
  };
  // Asked oldest first: 20 addresses, then 10, then 2.
  w.answer("twenty.example.com", block(1, 20));
  w.answer("ten.example.com", block(2, 10));
  w.answer("two.example.com", block(3, 2));
  w.c->set({app("app1", {"*.example.com"})});
  w.settle();
  for (const char* n : {"twenty.example.com", "ten.example.com", "two.example.com"}) {
    w.clock.advance(1s);
    ASSERT_TRUE(w.c->learn(base::Context::background(), n));
  }
  auto r = w.c->report();
  ASSERT_TRUE(r);
  auto& a = (*r)["app1"];
  EXPECT_EQ(a["example.com"]->size(), 500u);
  EXPECT_TRUE(a.count("ten.example.com"));
  EXPECT_TRUE(a.count("two.example.com"));
  EXPECT_FALSE(a.count("twenty.example.com"));
}

TEST(AppConnector, LearnedNamesAreBounded) {
  world w;
  w.answer("example.com", {"93.184.216.34"});
  for (size_t i = 0; i <= kAppMaxLearned; i++) w.answer(fmt::format("n{}.example.com", i), {"10.0.0.1"});
  w.c->set({app("app1", {"*.example.com"})});
  w.settle();
  for (size_t i = 0; i <= kAppMaxLearned; i++) {
    w.clock.advance(1ms);
    ASSERT_TRUE(w.c->learn(base::Context::background(), fmt::format("n{}.example.com", i)));
  }
  auto r = w.c->report();
  ASSERT_TRUE(r);
  auto& a = (*r)["app1"];
  // Names without a public address count nothing against the report's cap.
  EXPECT_EQ(a.size(), 1 + kAppMaxLearned);
  EXPECT_FALSE(a.count("n0.example.com")) << "the least recently asked goes";
  EXPECT_TRUE(a.count(fmt::format("n{}.example.com", kAppMaxLearned)));
}

TEST(AppConnector, ForwardingRefusals) {
  world w;
  w.answer("example.com", {"93.184.216.34"});
  w.answer("foo.example.com", {"203.0.113.9"});
  w.enableErr = base::failf("the tunnel isn't running");
  w.c->set({app("app1", {"*.example.com"})});
  w.settle();
  // The set was refused: nothing to report, tried again on the next pass.
  EXPECT_TRUE(w.logged("app connector: the tunnel isn't running"));
  EXPECT_FALSE(w.c->report());
  EXPECT_FALSE(w.c->changed());
  {
    std::lock_guard l(w.mu);
    w.enableErr = {};
  }
  w.tick(60s);
  EXPECT_TRUE(w.c->report());

  // A learned name's addresses refused both ways: answered, not kept.
  {
    std::lock_guard l(w.mu);
    w.addErr = base::failf("the tunnel isn't running");
    w.enableErr = base::failf("the tunnel isn't running");
  }
  auto got = w.c->learn(base::Context::background(), "foo.example.com");
  ASSERT_TRUE(got);
  EXPECT_EQ(strs(*got), std::vector<std::string>{"203.0.113.9"});
  EXPECT_TRUE(w.logged("app connector: allow foo.example.com: the tunnel isn't running"));
  EXPECT_FALSE(w.c->changed());
  auto calls = w.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "add 203.0.113.9");
  EXPECT_EQ(calls.back(), "enable 93.184.216.34,203.0.113.9");

  // add refused, the whole set taken.
  {
    std::lock_guard l(w.mu);
    w.enableErr = {};
  }
  ASSERT_TRUE(w.c->learn(base::Context::background(), "foo.example.com"));
  EXPECT_TRUE(w.c->changed());
  EXPECT_EQ(strs(w.allowed), (std::vector<std::string>{"93.184.216.34", "203.0.113.9"}));
}

// The forwarding side may take long (it starts the stack): the report, the
// watcher's question and the resolver's other names must not wait for it.
TEST(AppConnector, SlowForwardingHoldsNoLock) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  base::FakeClock clock;
  appForwarding fwd;
  fwd.enable = [&](const std::string&, const std::vector<netip::Addr>& a) -> base::Status {
    if (a.empty()) return {};
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return {};
  };
  connector c("velmora0", {}, std::make_shared<base::Signal>(), fwd, &clock);
  c.lookupHost = [](const base::Context&, const std::string& n) -> base::Result<std::vector<netip::Addr>> {
    if (n == "example.com") return std::vector<netip::Addr>{ip("93.184.216.34")};
    return base::failf("no such host");
  };
  c.set({app("app1", {"*.example.com"})});
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }
  auto others = std::async(std::launch::async, [&] {
    (void)c.report();
    (void)c.changed();
    (void)c.claims("foo.example.com");
    return c.learn(base::Context::background(), "www.example.net");
  });
  bool finished = others.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(finished) << "a caller waited for the forwarding side";
  EXPECT_FALSE(others.get());
  c.close();
}

}  // namespace
}  // namespace vintrel::engine
