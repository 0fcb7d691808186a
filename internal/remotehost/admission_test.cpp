#include "remotehost/admission.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace vintrel::remotehost {
namespace {

constexpr char kApp[] = "velmora://app";

TEST(Admission, Origin) {
  struct Case {
    const char* name;
    const char* origin;
    const char* host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the app's own page", "velmora://app", "100.64.0.1:41115", true},
      {"a browser on the address it connects to", "https://desk.net.example:41115", "desk.net.example:41115", true},
      {"letters in another case", "HTTPS://Desk.net.example:41115", "desk.net.example:41115", true},
      {"missing", "", "desk.net.example:41115", false},
      {"opaque", "null", "desk.net.example:41115", false},
      {"another port of the same host", "https://desk.net.example:8443", "desk.net.example:41115", false},
      {"same host name, no port", "https://desk.net.example", "desk.net.example:41115", false},
      {"the app's host under another scheme", "https://app", "desk.net.example:41115", false},
      {"the app's scheme with another host", "velmora://evil", "desk.net.example:41115", false},
      {"the app's host with a port", "velmora://app:1", "desk.net.example:41115", false},
      {"another scheme on the right address", "ftp://desk.net.example:41115", "desk.net.example:41115", false},
      {"a path", "https://desk.net.example:41115/x", "desk.net.example:41115", false},
      {"a user part", "https://a@desk.net.example:41115", "desk.net.example:41115", false},
      {"a browser on the mesh address", "http://100.64.0.1:41115", "100.64.0.1:41115", true},
      {"the name with its final dot", "https://desk.net.example.:41115", "desk.net.example.:41115", true},
      // A page whose name was rebound to this machine's address: Origin
      // and Host agree, but neither is this machine.
      {"a rebound name", "http://attacker.example:41115", "attacker.example:41115", false},
      {"a rebound name over https", "https://attacker.example:41115", "attacker.example:41115", false},
      {"a name ending in this machine's", "http://xdesk.net.example:41115", "xdesk.net.example:41115", false},
      {"a longer address", "http://100.64.0.10:41115", "100.64.0.10:41115", false},
  };
  const std::vector<std::string> own = {"desk.net.example.", "100.64.0.1"};
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, c.host, kApp, own), c.ok) << c.name;
}

// Only a host and an optional port make a Host header; what no browser
// sends is nobody's name.
TEST(Admission, HostHeaders) {
  struct Case {
    const char* host;
    bool own;
  } cases[] = {
      {"100.64.0.1:41115", true},
      {"100.64.0.1", true},
      {"DESK.net.example.:41115", true},
      {"[fd7a::1]:41115", true},
      {"[fd7a::1]", true},
      {"100.64.0.1:41115@attacker.example", false},
      {"100.64.0.1:notaport", false},
      {"100.64.0.1:", false},
      {"100.64.0.1:65536", false},
      {"100.64.0.1/x", false},
      {"user@100.64.0.1", false},
      {"[fd7a::1]x", false},
      {"[fd7a::1", false},
      {"", false},
      {"attacker.example:41115", false},
  };
  const std::vector<std::string> own = {"desk.net.example.", "100.64.0.1", "fd7a::1"};
  for (const auto& c : cases) EXPECT_EQ(hostIsOwn(c.host, own), c.own) << c.host;
}

TEST(Admission, SelfRulesAndAutomaticAcceptance) {
  const std::string addr = "100.64.0.1:41115";
  EXPECT_TRUE(viewerIsSelf("127.0.0.1", addr));
  EXPECT_TRUE(viewerIsSelf("100.64.0.1", addr));
  EXPECT_FALSE(viewerIsSelf("100.64.0.11", "100.64.0.110:41115")) << "a prefix of the address is not the address";
  EXPECT_FALSE(viewerIsSelf("100.64.0.2", addr));
  EXPECT_FALSE(viewerIsSelf("", addr));

  std::set<std::string> features;
  featureFn has = [&](std::string_view f) { return features.contains(std::string(f)); };
  EXPECT_EQ(accessRefusal("100.64.0.2", "nas", false, has), "") << "no rules: everyone";
  features = {"remote-rules"};
  EXPECT_EQ(accessRefusal("100.64.0.2", "nas", false, has),
            "your workspace's access rules don't let nas control this computer");
  EXPECT_EQ(accessRefusal("100.64.0.1", "desk", true, has), "") << "this machine skips the rules";
  features = {"remote-rules", "remote-from:100.64.0.2"};
  EXPECT_EQ(accessRefusal("100.64.0.2", "nas", false, has), "");
  EXPECT_NE(accessRefusal("100.64.0.3", "tv", false, has), "");

  const std::vector<std::string> allowed = {"nas.net.example"};
  features = {};
  EXPECT_TRUE(acceptsAutomatically(false, "nas.net.example", allowed, has));
  EXPECT_FALSE(acceptsAutomatically(false, "nas.net.example.", allowed, has)) << "names match exactly";
  EXPECT_FALSE(acceptsAutomatically(false, "", {""}, has));
  EXPECT_FALSE(acceptsAutomatically(true, "nas.net.example", allowed, has)) << "this machine is always asked";
  features = {"remote-ask-always"};
  EXPECT_FALSE(acceptsAutomatically(false, "nas.net.example", allowed, has));

  auto id = randomID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, randomID());
}

class GateTest : public ::testing::Test {
 protected:
  // Waits for the answer to id on a task of its own.
  std::future<bool> ask(const std::string& id, base::Context gone = base::Context::background()) {
    return std::async(std::launch::async, [this, id, gone] {
      return g.await(id, false, gone, clock, kAskWait, [] { return true; });
    });
  }
  bool settled(std::future<bool>& f) { return f.wait_for(10s) == std::future_status::ready; }

 public:
  gate g;
  base::FakeClock clock;
};

TEST_F(GateTest, AllowedTakesTheOneSessionPlace) {
  ASSERT_TRUE(g.enter("a"));
  EXPECT_FALSE(g.enter("b")) << "busy while a request waits";
  auto f = ask("a");
  ASSERT_TRUE(clock.waitForSleepers(1));
  g.decide("a", true);
  g.decide("a", false);  // a second answer is dropped
  ASSERT_TRUE(settled(f));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(g.current(), "a");
  EXPECT_FALSE(g.enter("b")) << "busy while a session runs";
  g.finish("b");
  EXPECT_EQ(g.current(), "a") << "only the session itself frees its place";
  g.finish("a");
  EXPECT_TRUE(g.enter("b"));
}

TEST_F(GateTest, NotAllowed) {
  struct Case {
    const char* name;
    std::function<void(GateTest&, base::CancelFn&)> act;
  };
  const std::vector<Case> cases = {
      {"the local user says no", [](GateTest& t, base::CancelFn&) { t.g.decide("a", false); }},
      {"no answer in 60 s", [](GateTest& t, base::CancelFn&) { t.clock.advance(kAskWait); }},
      {"the viewer leaves", [](GateTest&, base::CancelFn& leave) { leave(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g.enter("a"));
    auto [gone, leave] = base::withCancel(base::Context::background());
    auto f = ask("a", gone);
    ASSERT_TRUE(clock.waitForSleepers(1));
    c.act(*this, leave);
    ASSERT_TRUE(settled(f));
    EXPECT_FALSE(f.get());
    EXPECT_EQ(g.current(), "");
    EXPECT_EQ(g.waiting(), 0u);
    g.decide("a", true);  // too late: changes nothing
    EXPECT_EQ(g.waiting(), 0u);
  }
}

// A request of another user's machine waits for the local user: the
// owner's remembered machine still comes in at once, the waiting machine
// can't add requests of its own, and its wait ends when the session starts.
TEST_F(GateTest, AWaitingRequestNeverKeepsARememberedMachineOut) {
  ASSERT_TRUE(g.enter("stranger", "100.64.0.7"));
  auto [gone, leave] = base::withCancel(base::Context::background());
  auto waiting = ask("stranger", gone);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_FALSE(g.enter("stranger-again", "100.64.0.7")) << "one request per machine";
  EXPECT_FALSE(g.enter("stranger-remembered", "100.64.0.7", true)) << "one request per machine, whatever it is";
  EXPECT_FALSE(g.enter("another", "100.64.0.8")) << "one request waits for the local user at a time";
  ASSERT_TRUE(g.enter("owner", "100.64.0.2", true)) << "a remembered machine isn't kept out by the waiting one";
  EXPECT_TRUE(g.await("owner", true, base::Context::background(), clock, kAskWait, [] { return true; }));
  EXPECT_EQ(g.current(), "owner");
  ASSERT_TRUE(settled(waiting)) << "the waiting request ends when the session starts";
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(g.waiting(), 0u);
  EXPECT_FALSE(g.enter("late", "100.64.0.9", true)) << "busy while a session runs";
  leave();
}

TEST_F(GateTest, AutomaticAndVanishingSessions) {
  ASSERT_TRUE(g.enter("a"));
  EXPECT_TRUE(g.await("a", true, base::Context::background(), clock, kAskWait, [] { return true; }))
      << "accepted without waiting";
  g.finish("a");

  // The session ended between the answer and its acceptance.
  ASSERT_TRUE(g.enter("b"));
  g.decide("b", true);
  EXPECT_FALSE(g.await("b", false, base::Context::background(), clock, kAskWait, [] { return false; }));
  EXPECT_EQ(g.current(), "");
  g.decide("nobody", true);  // unknown: nothing happens
  EXPECT_TRUE(g.enter("c"));
}

}  // namespace
}  // namespace vintrel::remotehost

namespace vintrel::remotehost {
namespace {

// Another user's machine asking again and again: once a request of it
// reached the local user and wasn't let in, its next ones are refused at
// once for a while, longer each time, so prompts can't keep coming.
TEST(GateHold, AMachineNotLetInIsHeldBackLongerEachTime) {
  base::FakeClock clock;
  gate g(clock);
  const std::string stranger = "nodekey:77", other = "nodekey:88";
  int n = 0;
  // One request of machine that waits for the local user and ends as the
  // case says; true when it was let in.
  auto ask = [&](const std::string& machine, const std::function<void(const std::string&, base::CancelFn&)>& end) {
    std::string id = "r" + std::to_string(++n);
    if (!g.enter(id, machine)) return false;
    auto [gone, leave] = base::withCancel(base::Context::background());
    auto f = std::async(std::launch::async, [&, id, gone = gone] { return g.await(id, false, gone, clock, kAskWait, {}); });
    EXPECT_TRUE(clock.waitForSleepers(1));
    end(id, leave);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    bool in = f.get();
    if (in) g.finish(id);
    return in;
  };
  auto decline = [&](const std::string& id, base::CancelFn&) { g.decide(id, false); };
  auto unanswered = [&](const std::string&, base::CancelFn&) { clock.advance(kAskWait); };
  auto withdrawn = [&](const std::string&, base::CancelFn& leave) { leave(); };
  auto allow = [&](const std::string& id, base::CancelFn&) { g.decide(id, true); };

  struct Step {
    const char* name;
    std::function<void(const std::string&, base::CancelFn&)> end;
    base::Duration hold;  // the hold it leaves
  };
  const Step steps[] = {
      {"declined", decline, 1min},
      {"unanswered", unanswered, 2min},
      {"withdrawn while it waited", withdrawn, 4min},
      {"declined again", decline, 8min},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(ask(stranger, s.end));
    // Unanswered took kAskWait of the clock before the hold began.
    EXPECT_EQ(g.heldBack(stranger), s.hold);
    EXPECT_FALSE(g.enter("again", stranger)) << "held back";
    EXPECT_EQ(g.waiting(), 0u);
    EXPECT_EQ(g.heldBack(other), base::Duration::zero()) << "only that machine";
    clock.advance(s.hold - 1s);
    EXPECT_FALSE(g.enter("again", stranger)) << "a second before the hold ends";
    clock.advance(1s);
    EXPECT_EQ(g.heldBack(stranger), base::Duration::zero());
  }
  for (int i = 0; i < 4; i++) {
    ASSERT_FALSE(ask(stranger, decline));
    clock.advance(g.heldBack(stranger));
  }
  ASSERT_FALSE(ask(stranger, decline));
  EXPECT_EQ(g.heldBack(stranger), kHoldMost) << "never longer than an hour";

  // Remembered (automatic) requests are never held back, and a session
  // let in clears the hold.
  ASSERT_TRUE(g.enter("remembered", stranger, true));
  ASSERT_TRUE(g.await("remembered", true, base::Context::background(), clock, kAskWait, {}));
  g.finish("remembered");
  EXPECT_EQ(g.heldBack(stranger), base::Duration::zero());
  EXPECT_TRUE(ask(stranger, allow)) << "asked again at once";
  ASSERT_FALSE(ask(stranger, decline));
  EXPECT_EQ(g.heldBack(stranger), kHoldFirst) << "from the start again";

  // A request whose wait ended because another machine's session came
  // first isn't held against it.
  ASSERT_TRUE(g.enter("waits", other));
  auto [gone, leave] = base::withCancel(base::Context::background());
  auto f = std::async(std::launch::async, [&, gone = gone] { return g.await("waits", false, gone, clock, kAskWait, {}); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_TRUE(g.enter("owner", "nodekey:99", true));
  ASSERT_TRUE(g.await("owner", true, base::Context::background(), clock, kAskWait, {}));
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_EQ(g.heldBack(other), base::Duration::zero());
  leave();
}

}  // namespace
}  // namespace vintrel::remotehost
