#include "tray/view.h"

#include <gtest/gtest.h>
#include <glib.h>

namespace vintrel::tray {
namespace {

namespace json = base::json;

// A connected node with one peer that offers an exit node.
json::Value status() {
  return json::parse(R"({
    "backendState": "Running", "wantRunning": true, "serverUrl": "https://c.example",
    "self": {"name": "pc", "fqdn": "pc.example", "ipv4": "100.64.0.1"},
    "peers": [{"name": "nas", "ipv4": "100.64.0.2", "online": true, "path": "direct", "latencyMs": 12.0,
               "exitNode": true, "routes": []}],
    "routing": {"exitNode": "nas", "exitNodeStrict": true, "advertiseRoutes": ["10.0.0.0/24"]},
    "update": {"latest": "0.9.0", "available": true},
    "routingProblem": ""
  })").value();
}

View viewOf(const json::Value& v) { return View{Snapshot::fromJSON(v), std::nullopt}; }

TEST(Snapshot, ReadsWhatTheTrayShows) {
  Snapshot s = Snapshot::fromJSON(status());
  EXPECT_EQ(s.backendState, "Running");
  EXPECT_TRUE(s.wantRunning);
  ASSERT_TRUE(s.self);
  EXPECT_EQ(s.self->ipv4, "100.64.0.1");
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].latencyMs, 12.0);
  EXPECT_TRUE(s.peers[0].exitNode);
  EXPECT_TRUE(s.peers[0].routes.empty());
  EXPECT_EQ(s.routing.choices.exitNode, "nas");
  EXPECT_TRUE(s.routing.choices.exitNodeStrict);
  ASSERT_TRUE(s.update);
  EXPECT_EQ(s.update->latest, "0.9.0");

  // Wrong types read as absent; only a JSON true counts as a routing switch.
  Snapshot odd = Snapshot::fromJSON(json::parse(R"({"backendState": 3, "self": "pc", "peers": {},
      "routing": {"exitNode": 5, "advertiseExitNode": "true", "rejectRoutes": 1}})").value());
  EXPECT_EQ(odd.backendState, "");
  EXPECT_FALSE(odd.self);
  EXPECT_TRUE(odd.peers.empty());
  EXPECT_EQ(odd.routing.choices.exitNode, "");
  EXPECT_FALSE(odd.routing.choices.advertiseExitNode);
  EXPECT_FALSE(odd.routing.choices.rejectRoutes);
}

TEST(ViewKey, Format) {
  EXPECT_EQ((View{{}, base::Error("boom")}.key()), "err:boom");
  json::Value v = status();
  v["update"] = nullptr;
  v["routing"] = json::Value::object();
  EXPECT_EQ(viewOf(v).key(),
            "Running|true||pc100.64.0.1|nas 100.64.0.2 direct true 2 true routes=false"
            "|exit=|offer=false|reject=false|strict=false|problem=|routing={}");
}

// What changes the key (and so rebuilds the menu) and what doesn't.
TEST(ViewKey, ChangesWithWhatTheMenuShows) {
  struct Case {
    const char* name;
    void (*change)(json::Value&);
    bool rebuilds;
  };
  const Case cases[] = {
      {"latency within one 5 ms step", [](json::Value& v) { v["peers"][0]["latencyMs"] = 14.9; }, false},
      {"latency into the next step", [](json::Value& v) { v["peers"][0]["latencyMs"] = 15.0; }, true},
      {"an unread status key", [](json::Value& v) { v["serverUrl"] = "https://other.example"; }, false},
      {"state", [](json::Value& v) { v["backendState"] = "Stopped"; }, true},
      {"want running", [](json::Value& v) { v["wantRunning"] = false; }, true},
      {"peer path", [](json::Value& v) { v["peers"][0]["path"] = "relay"; }, true},
      {"peer offline", [](json::Value& v) { v["peers"][0]["online"] = false; }, true},
      {"exit node", [](json::Value& v) { v["routing"]["exitNode"] = ""; }, true},
      // Left out of a key of only the headline fields, these went stale
      // after a click: the check mark stayed, and the next click posted
      // the old value again.
      {"strict mode", [](json::Value& v) { v["routing"]["exitNodeStrict"] = false; }, true},
      {"update available", [](json::Value& v) { v["update"]["available"] = false; }, true},
      {"update installing", [](json::Value& v) { v["update"]["state"] = "installing"; }, true},
      {"routing problem", [](json::Value& v) { v["routingProblem"] = "exit node nas is offline"; }, true},
      {"peer routes", [](json::Value& v) { v["peers"][0]["routes"] = json::Value::array({"10.9.0.0/24"}); }, true},
      // A routing choice posts the whole map back: a map changed elsewhere
      // (the command line) must not be posted back in its old form.
      {"other routing keys", [](json::Value& v) { v["routing"]["advertiseRoutes"] = json::Value::array(); }, true},
  };
  const std::string before = viewOf(status()).key();
  for (const auto& c : cases) {
    json::Value v = status();
    c.change(v);
    EXPECT_EQ(viewOf(v).key() != before, c.rebuilds) << c.name;
  }
}

TEST(Shorten, CutsOnACharacterBoundary) {
  const std::string e60(60, 'e');
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", "disk full", 60, "disk full"},
      {"exactly the limit", e60, 60, e60},
      {"one byte over", e60 + "f", 60, std::string(59, 'e') + "…"},
      // "é" is two bytes: bytes 58 and 59 hold one, so byte 59 alone would
      // be half of it.
      {"two-byte character across the cut", std::string(58, 'a') + "éé", 60, std::string(58, 'a') + "…"},
      {"two-byte character ending at the cut", std::string(57, 'a') + "éé", 60, std::string(57, 'a') + "é…"},
      {"three-byte characters", "€€€€€€€€€€€€€€€€€€€€€", 60, "€€€€€€€€€€€€€€€€€€€…"},
      {"four-byte characters", "🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂", 60, "🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂…"},
  };
  for (const auto& c : cases) {
    std::string got = shorten(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(g_utf8_validate(got.data(), gssize(got.size()), nullptr)) << c.name;
  }
}

TEST(Wrap, BreaksAtBlanksWithinTheWidth) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string in;
    Lines want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"fits", "log in again", {"log in again"}},
      {"breaks before the word that passes the width", "aaaa bbbb cccc", {"aaaa bbbb", "cccc"}},
      {"a line exactly the width", "aaaaaaaaa bbbb", {"aaaaaaaaa", "bbbb"}},
      {"blanks in a row", "aaaa   bbbb", {"aaaa bbbb"}},
      {"a word longer than a line is shortened", "aaaa bbbbbbbbbbbbbbbb cc", {"aaaa", "bbbbbbbbb…", "cc"}},
      {"characters of several bytes stay whole", "ééééé ééééé", {"ééééé", "ééééé"}},
  };
  for (const auto& c : cases) {
    Lines got = wrap(c.in, 12);
    EXPECT_EQ(got, c.want) << c.name;
    for (const auto& l : got) EXPECT_LE(l.size(), 12u) << c.name;
  }
}

TEST(Labels, PeerAndState) {
  auto nas = [](bool online, const char* path, double latencyMs) {
    return Peer{.name = "nas", .ipv4 = "100.64.0.2", .online = online, .path = path, .latencyMs = latencyMs};
  };
  struct Case {
    Peer peer;
    std::string want;
  };
  const Case cases[] = {
      {nas(true, "direct", 12.4), "nas  100.64.0.2  (direct, 12 ms)"},
      {nas(true, "direct", 0), "nas  100.64.0.2  (direct)"},
      {nas(true, "relay", 40), "nas  100.64.0.2  (relayed)"},
      {nas(true, "", 0), "nas  100.64.0.2  (connecting)"},
      {nas(false, "none", 0), "nas  100.64.0.2  (offline)"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerLabel(c.peer), c.want);
  EXPECT_EQ(stateLabel("Starting"), "Connecting…");
  EXPECT_EQ(stateLabel("Weird"), "");
  EXPECT_EQ(upperFirst("élan"), "Élan");
  EXPECT_EQ(upperFirst("exit node"), "Exit node");
}

}  // namespace
}  // namespace vintrel::tray
