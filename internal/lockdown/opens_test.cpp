#include "lockdown/opens.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/codec.h"
#include "base/files.h"
#include "base/test_log.h"
#include "base/text.h"
#include "lockdown/fake_system_test.h"

namespace vintrel::lockdown {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSystem;

const base::SysTime kNow = base::SysTime(std::chrono::seconds(1'700'000'000));

class stateDir {
 public:
  stateDir() {
    std::string t = (fs::temp_directory_path() / "vintrel-opens-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~stateDir() { fs::remove_all(path); }
  void write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::writeFileAtomic(path + "/" + rel, text, 0600));
  }
  std::vector<std::string> opens() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path + "/emergency-opens", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path;
};

using logLines = base::testing::LogLines;

TEST(Openings, FileNames) {
  base::SysTime at = base::SysTime(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
  EXPECT_EQ(openFileName({"203.0.113.5", at, at + 15min, false, ""}), "1700000000123456789-203_0_113_5.json");
  EXPECT_EQ(openFileName({"2001:db8::1", at, at + 15min, false, ""}), "1700000000123456789-2001_db8__1.json");
}

TEST(Openings, RecordReadAndRemove) {
  stateDir d;
  auto rec = [&](std::string ip, base::SysTime at, bool reported) {
    ASSERT_TRUE(recordOpen(d.path, {ip, at, at + 15min, reported, ""}));
  };
  rec("198.51.100.1", kNow - 20min, true);   // finished, reported: goes
  rec("198.51.100.2", kNow - 20min, false);  // finished, not reported: stays
  rec("198.51.100.3", kNow - 5min, true);    // in force
  d.write("emergency-opens/1-damaged.json", "{not json");
  d.write("emergency-opens/readme.txt", "not a record");
  EXPECT_EQ(fs::status(d.path + "/emergency-opens").permissions() & fs::perms::all, fs::perms::owner_all);

  auto ips = [](const std::vector<emergencyOpen>& l) {
    std::vector<std::string> out;
    for (const auto& o : l) out.push_back(o.IP);
    return out;
  };
  EXPECT_EQ(ips(readOpens(d.path, kNow, false)), (std::vector<std::string>{"198.51.100.2", "198.51.100.3"}));
  EXPECT_EQ(d.opens().size(), 5u) << "without removal nothing is deleted";
  auto kept = readOpens(d.path, kNow, true);
  EXPECT_EQ(ips(kept), (std::vector<std::string>{"198.51.100.2", "198.51.100.3"}));
  EXPECT_EQ(d.opens().size(), 3u);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].file.ends_with("-198_51_100_2.json"));
  EXPECT_EQ(kept[1].Until, kNow + 10min);
}

TEST(Openings, Reopen) {
  stateDir d;
  ASSERT_TRUE(recordOpen(d.path, {"198.51.100.3", kNow - 10min, kNow + 5min, true, ""}));
  ASSERT_TRUE(recordOpen(d.path, {"not an address", kNow - 1min, kNow + 14min, false, ""}));
  ASSERT_TRUE(recordOpen(d.path, {"198.51.100.4", kNow - 20min, kNow - 5min, false, ""}));
  ASSERT_TRUE(recordOpen(d.path, {"2001:db8::4", kNow - 2min, kNow + 13min, false, ""}));
  FakeSystem sys;
  sys.fail["Open"] = "no table";
  logLines log;
  // A failure is logged and the record skipped.
  EXPECT_TRUE(base::isZeroTime(reopen(sys, d.path, kNow, log.logger())));
  EXPECT_EQ(log.lines().front(), "lockdown: opening SSH again for 198.51.100.3: no table");
  sys.fail.clear();
  EXPECT_EQ(reopen(sys, d.path, kNow, log.logger()), kNow + 13min);
  EXPECT_EQ(sys.opens, (std::map<std::string, base::Duration>{{"198.51.100.3", 5min}, {"2001:db8::4", 13min}}));
}

// What the status shows, and whether the service leaves the knock port to
// the rescue process: only to one that is fresh and past its wait, and
// holds the port or waits for it.
TEST(RescueState, Freshness) {
  stateDir d;
  std::string unit = d.path + "/velmora-rescue.service";
  std::string saved = rescueUnitPath;
  rescueUnitPath = unit;
  enum portHeld { none, waiting, held };
  auto status = [&](base::SysTime updated, portHeld p, base::SysTime ready) {
    rescueStatus s{1234, updated, p == held, p == waiting, ready};
    ASSERT_TRUE(writeJSONFile(d.path + "/rescue.json", s.toJSON()));
  };
  struct Case {
    const char* name;
    base::SysTime updated;
    portHeld port;
    base::SysTime readyAt;
    bool unit;
    const char* want;
    bool ready;  // the service lets go of the port
  };
  const Case cases[] = {
      {"59 s old, listening, ready", kNow - 59s, held, kNow - 1s, false, "active", true},
      {"ready exactly now", kNow - 1s, held, kNow, false, "active", true},
      {"waiting for the port, ready", kNow - 1s, waiting, kNow - 1s, false, "starting", true},
      {"waiting for the port, before it is ready", kNow - 1s, waiting, kNow + 1s, false, "starting", false},
      {"before it is ready", kNow - 59s, held, kNow + 1s, false, "starting", false},
      {"not listening", kNow - 10s, none, kNow - 1s, false, "starting", false},
      {"no key yet", kNow - 10s, held, base::kZeroTime, false, "starting", false},
      {"60 s old, no unit", kNow - 60s, held, kNow - 1s, false, "not installed", false},
      {"60 s old, unit there", kNow - 60s, held, kNow - 1s, true, "not running", false},
      {"60 s old, waiting", kNow - 60s, waiting, kNow - 1s, true, "not running", false},
  };
  for (const auto& c : cases) {
    status(c.updated, c.port, c.readyAt);
    if (c.unit) d.write("velmora-rescue.service", "");
    else (void)base::removeFile(unit);
    EXPECT_EQ(rescueState(d.path, kNow), c.want) << c.name;
    EXPECT_EQ(rescueReady(d.path, kNow), c.ready) << c.name;
  }
  d.write("rescue.json", "damaged");
  EXPECT_EQ(rescueState(d.path, kNow), "not running");
  EXPECT_FALSE(rescueReady(d.path, kNow));
  rescueUnitPath = saved;
}

TEST(SharedFiles, KeyAndSetting) {
  stateDir d;
  EXPECT_FALSE(readKeyFile(d.path));
  EXPECT_FALSE(lockdownOn(d.path));
  Key k{};
  k[0] = 9;
  d.write("emergency.key", fmt::format(R"({{"key":"{}","createdAt":"2024-01-01T00:00:00Z"}})", base::base64Encode(k)));
  EXPECT_EQ(readKeyFile(d.path), k);
  d.write("emergency.key", R"({"key":"AAAA"})");
  EXPECT_FALSE(readKeyFile(d.path)) << "not 32 bytes";
  d.write("prefs.json", R"({"wantRunning":true,"lockdown":{"on":true,"confirmed":false}})");
  EXPECT_TRUE(lockdownOn(d.path)) << "a trial counts as on";
  d.write("prefs.json", R"({"wantRunning":true})");
  EXPECT_FALSE(lockdownOn(d.path));
  d.write("prefs.json", "[]");
  EXPECT_FALSE(lockdownOn(d.path));
}

TEST(OpenForKnock, OpensOrLogsTheRefusal) {
  stateDir d;
  FakeSystem sys;
  sys.sshPorts = {22, 2222};
  Key k{};
  Verifier v(k, kNow - 1min);
  logLines log;
  auto src = *netip::Addr::parse("::ffff:203.0.113.5");
  Knock good = MakeKnock(k, kNow, *netip::Addr::parse("203.0.113.5"));
  auto ports = openForKnock(sys, v, d.path, good, src, kNow, log.logger());
  ASSERT_TRUE(ports);
  EXPECT_EQ(*ports, (std::vector<int>{22, 2222}));
  EXPECT_EQ(sys.opens, (std::map<std::string, base::Duration>{{"203.0.113.5", 15min}}));
  EXPECT_TRUE(log.lines().empty());

  // The same packet again: refused and logged; a non-knock: never logged.
  EXPECT_FALSE(openForKnock(sys, v, d.path, good, src, kNow, log.logger()));
  std::vector<uint8_t> junk(10, 0);
  EXPECT_FALSE(openForKnock(sys, v, d.path, junk, src, kNow, log.logger()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"lockdown: refused an emergency knock from 203.0.113.5: knock seen before"});

  sys.fail["Open"] = "nft failed";
  log.clear();
  EXPECT_FALSE(openForKnock(sys, v, d.path, MakeKnock(k, kNow, netip::Addr()), src, kNow, log.logger()));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"lockdown: emergency key from 203.0.113.5, but opening SSH failed: nft failed"});
}

// Whoever listens next (the rescue process after the service, or the
// reverse, also after a crash) refuses the knocks taken before.
TEST(OpenForKnock, AcceptedNoncesOutliveTheListener) {
  stateDir d;
  FakeSystem sys;
  Key k{};
  logLines log;
  auto src = *netip::Addr::parse("203.0.113.5");
  Verifier first(k, kNow - 1min);
  Knock taken = MakeKnock(k, kNow, netip::Addr());
  ASSERT_TRUE(openForKnock(sys, first, d.path, taken, src, kNow, log.logger()));
  auto file = base::readFile(d.path + "/knock-nonces.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(fs::status(d.path + "/knock-nonces.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  Verifier next(k, kNow - 1min);
  loadNonces(d.path, next);
  auto replay = next.Check(taken, *netip::Addr::parse("198.51.100.66"), kNow + 80s);
  ASSERT_FALSE(replay);
  EXPECT_TRUE(replay.error().is(ErrKnockReplay));
  EXPECT_TRUE(next.Check(MakeKnock(k, kNow + 80s, netip::Addr()), src, kNow + 80s)) << "new knocks pass";

  // Nonces older than the memory's ten minutes are left out of the file.
  Verifier later(k, kNow - 1min);
  ASSERT_TRUE(openForKnock(sys, next, d.path, MakeKnock(k, kNow + 12min, netip::Addr()), src, kNow + 12min,
                           log.logger()));
  loadNonces(d.path, later);
  EXPECT_EQ(later.nonces(), 1u);

  // A damaged file adds nothing; a folder it can't write to doesn't keep SSH shut.
  d.write("knock-nonces.json", "{\"nonces\":[{\"nonce\":\"zz\",\"at\":\"x\"}]}");
  Verifier fresh(k, kNow - 1min);
  loadNonces(d.path, fresh);
  EXPECT_EQ(fresh.nonces(), 0u);
  EXPECT_TRUE(log.lines().empty());
  d.write("not-a-folder", "");
  ASSERT_TRUE(openForKnock(sys, fresh, d.path + "/not-a-folder", MakeKnock(k, kNow, netip::Addr()), src, kNow,
                           log.logger()));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("lockdown: keeping the knock's nonce for the next listener: ")) << log.lines()[0];
}

}  // namespace
}  // namespace vintrel::lockdown
