#include "client/offline_map.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "client/control_loop.h"
#include "client/fake_tunnel.h"
#include "client/test_util.h"

namespace vintrel::client {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;
using testing::readAll;
using testing::TempDir;

const base::SysTime t0 = base::SysTime(std::chrono::seconds(1'700'000'000));

// The local zone's offset at t, as the copy is written with it.
int localOffset(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

State owner() {
  State s;
  s.serverUrl = "https://control.example";
  s.publicKey = "NODEKEY=";
  s.nodeToken = "TOKEN";
  s.nodeId = "n1";
  return s;
}

mapResponse sampleMap() {
  mapResponse m;
  m.version = 7;
  m.domain = "example.vintrel";
  m.self.nodeKey = "NODEKEY=";
  m.self.ipv4 = "100.64.0.1";
  m.self.name = "alpha";
  Peer p;
  p.nodeKey = "PEER=";
  p.ipv4 = "100.64.0.2";
  m.peers = {p};
  m.relay = relayInfo{"https://relay.example", "ticket"};
  m.features = {"remote-desktop"};
  return m;
}

TEST(MapCache, SaveAndLoad) {
  TempDir tmp;
  ASSERT_TRUE(saveMapCache(tmp.path(), t0, owner(), sampleMap()));
  std::string path = tmp / "lastmap.json";
  EXPECT_EQ(modeOf(path), 0600);
  std::string text = readAll(path);
  EXPECT_EQ(text.find("\"relay\""), std::string::npos) << text;
  // Keys in order, the map last.
  auto at = [&](const char* k) { return text.find(std::string("\"") + k + "\""); };
  EXPECT_LT(at("savedAt"), at("serverUrl"));
  EXPECT_LT(at("serverUrl"), at("nodeId"));
  EXPECT_LT(at("nodeId"), at("nodeKey"));
  EXPECT_LT(at("nodeKey"), at("map"));

  auto l = loadMapCache(tmp.path(), t0 + 1h, owner());
  ASSERT_TRUE(l.usable) << l.reason;
  EXPECT_EQ(l.reason, "");
  EXPECT_EQ(l.savedAt, t0);
  mapResponse want = sampleMap();
  want.relay.reset();
  EXPECT_EQ(l.map, want);

  // Nothing on disk: not usable, nothing to say.
  TempDir empty;
  auto none = loadMapCache(empty.path(), t0, owner());
  EXPECT_FALSE(none.usable);
  EXPECT_EQ(none.reason, "");
}

TEST(MapCache, ForeignCopiesAreRemoved) {
  struct Case {
    const char* name;
    std::function<void(State&, mapResponse&)> change;  // applied to the loader's state or the saved map
    bool onState;
  };
  const Case cases[] = {
      {"server URL differs by a trailing slash", [](State& s, mapResponse&) { s.serverUrl += "/"; }, true},
      {"no node token", [](State& s, mapResponse&) { s.nodeToken.clear(); }, true},
      {"other node id", [](State& s, mapResponse&) { s.nodeId = "n2"; }, true},
      {"other node key", [](State& s, mapResponse&) { s.publicKey = "OTHER="; }, true},
      {"map of another key", [](State&, mapResponse& m) { m.self.nodeKey = "OTHER="; }, false},
      {"map without own address", [](State&, mapResponse& m) { m.self.ipv4.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    State st = owner();
    mapResponse m = sampleMap();
    if (!c.onState) c.change(st, m);
    ASSERT_TRUE(saveMapCache(tmp.path(), t0, owner(), m));
    if (c.onState) c.change(st, m);
    auto l = loadMapCache(tmp.path(), t0, st);
    EXPECT_FALSE(l.usable);
    EXPECT_EQ(l.reason, "it belongs to another registration of this machine; removed it");
    EXPECT_FALSE(base::fileExists(tmp / "lastmap.json"));
  }
}

TEST(MapCache, Age) {
  TempDir tmp;
  ASSERT_TRUE(saveMapCache(tmp.path(), t0, owner(), sampleMap()));
  EXPECT_TRUE(loadMapCache(tmp.path(), t0 + 24h * 30, owner()).usable);
  auto old = loadMapCache(tmp.path(), t0 + 24h * 30 + 1s, owner());
  EXPECT_FALSE(old.usable);
  EXPECT_EQ(old.reason, "it is from " + savedAtText(t0, localOffset(t0)) + ", older than 30 days; ignoring it");
  EXPECT_TRUE(base::fileExists(tmp / "lastmap.json"));

  // The time prints in the zone it was saved in.
  mapResponse m = sampleMap();
  cachedMap c{t0, 0, "https://control.example", "n1", "NODEKEY=", m};
  base::json::Value v = c.toJSON();
  v["savedAt"] = "2025-03-01T14:05:09.5+02:00";
  ASSERT_TRUE(base::writeFileAtomic(tmp / "lastmap.json", base::json::indented(v)));
  auto zoned = loadMapCache(tmp.path(), *base::parseRFC3339("2025-06-01T00:00:00Z"), owner());
  EXPECT_EQ(zoned.reason, "it is from 2025-03-01 14:05:09, older than 30 days; ignoring it");
}

TEST(MapCache, UndecodableCopyIsRemoved) {
  for (const char* body : {"{\"savedAt\": ", "[1, 2]", R"({"savedAt": "yesterday"})", R"({"nodeId": 5})"}) {
    SCOPED_TRACE(body);
    TempDir tmp;
    ASSERT_TRUE(base::writeFileAtomic(tmp / "lastmap.json", body));
    auto l = loadMapCache(tmp.path(), t0, owner());
    EXPECT_FALSE(l.usable);
    EXPECT_TRUE(l.reason.starts_with("unreadable (")) << l.reason;
    EXPECT_TRUE(l.reason.ends_with("); removed it")) << l.reason;
    EXPECT_FALSE(base::fileExists(tmp / "lastmap.json"));
  }
}

// The loop's side of the copy, on a loop that is not running.
struct LoopCache : ::testing::Test {
  TempDir tmp;
  base::FakeClock clock{t0};
  std::vector<std::string> lines;
  std::shared_ptr<FakeTunnel> tun = std::make_shared<FakeTunnel>();
  std::unique_ptr<loop> l;

  void SetUp() override {
    Options o;
    o.StateDir = tmp.path();
    o.Logf = base::Logger([this](std::string_view s) { lines.emplace_back(s); });
    l = std::make_unique<loop>(o, owner(), "DISCO=", tun, nullptr, clock);
  }
  bool logged(const std::string& s) const { return std::find(lines.begin(), lines.end(), s) != lines.end(); }
};

TEST_F(LoopCache, SavedOncePerVersionAndHour) {
  std::string path = tmp / "lastmap.json";
  mapResponse m = sampleMap();
  l->cache.save(owner(), m);
  ASSERT_TRUE(base::fileExists(path));
  ASSERT_TRUE(base::removeFile(path));
  clock.advance(59min);
  l->cache.save(owner(), m);
  EXPECT_FALSE(base::fileExists(path));
  clock.advance(1min);
  l->cache.save(owner(), m);
  EXPECT_TRUE(base::fileExists(path));

  // A failed save changes nothing, so the next map tries again.
  ASSERT_TRUE(base::removeFile(path));
  std::filesystem::create_directories(path + "/blocker");
  m.version = 8;
  l->cache.save(owner(), m);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("save device list: ")) << lines.back();
  std::filesystem::remove_all(path);
  l->cache.save(owner(), m);
  ASSERT_TRUE(base::fileExists(path));
  EXPECT_EQ(l->cache.version(), 8u);
}

TEST_F(LoopCache, UseCachedMap) {
  ASSERT_TRUE(saveMapCache(tmp.path(), t0 - 2h, owner(), sampleMap()));
  l->useCachedMap();
  EXPECT_TRUE(l->cache.tried());
  ASSERT_EQ(tun->applied().size(), 1u);
  EXPECT_EQ(tun->applied()[0].second.peers.size(), 1u);
  EXPECT_FALSE(tun->applied()[0].second.relay);
  EXPECT_TRUE(l->haveMap);
  EXPECT_EQ(l->offlineFrom, t0 - 2h);
  EXPECT_EQ(l->cache.version(), 7u);
  EXPECT_EQ(l->cache.savedAt(), t0 - 2h);
  EXPECT_TRUE(logged("offline mode: coordinator unreachable, using the device list from " +
                     savedAtText(t0 - 2h, localOffset(t0 - 2h)) +
                     " (1 peer(s))"));
  auto status = LoadStatus(tmp.path());
  ASSERT_TRUE(status && status->exists);
  EXPECT_EQ(status->value.offlineMapFrom, t0 - 2h);
}

TEST_F(LoopCache, FailedApplyKeepsNothing) {
  ASSERT_TRUE(saveMapCache(tmp.path(), t0, owner(), sampleMap()));
  tun->setAnswers([](FakeTunnel::Answers& a) { a.applyResult = base::failf("no adapter"); });
  l->useCachedMap();
  EXPECT_TRUE(l->cache.tried());
  EXPECT_FALSE(l->haveMap);
  EXPECT_FALSE(l->offlineFrom);
  EXPECT_TRUE(logged("apply saved device list: no adapter"));
  EXPECT_FALSE(base::fileExists(tmp / "status.json"));
}

TEST_F(LoopCache, UnusableCopyIsExplained) {
  ASSERT_TRUE(base::writeFileAtomic(tmp / "lastmap.json", "not json"));
  l->useCachedMap();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("saved device list not used: unreadable (")) << lines[0];
  EXPECT_TRUE(tun->applied().empty());
}

}  // namespace
}  // namespace vintrel::client
