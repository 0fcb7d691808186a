#include "client/stale_guard.h"

#include <gtest/gtest.h>

namespace vintrel::client {
namespace {

using namespace std::chrono_literals;
using Action = staleCheck::Action;

const base::SysTime t0 = base::SysTime(std::chrono::seconds(1'700'000'000));
const base::SysTime none{};

std::string rebuilt(const char* idle) {
  return std::string("no WireGuard handshake with any online peer for ") + idle + "; rebuilt the tunnel";
}
std::string reconnected(const char* idle) {
  return std::string("no answer from the coordinator for ") + idle + "; reconnected to it";
}

// Checks at the given minutes after the start, with fresh polls so that
// only the tunnel side acts; each step gives the wanted action.
TEST(StaleCheck, RebuildSpacing) {
  staleCheck s(t0, true);
  struct Step {
    double minute;
    Action want;
    std::string reason;
  };
  const Step steps[] = {
      {9, Action::none, ""},
      {10.4, Action::rebuild, rebuilt("10m0s")},  // idle rounds to the minute
      {20, Action::none, ""},                      // 9m36s since the rebuild
      {20.5, Action::rebuild, rebuilt("10m0s")},   // 10 min since both
      {30.5, Action::none, ""},                    // second spacing is 20 min
      {40.5, Action::rebuild, rebuilt("20m0s")},
      {80.5, Action::rebuild, rebuilt("40m0s")},   // third spacing 40
      {160.5, Action::rebuild, rebuilt("1h20m0s")},  // fourth 80
      {270, Action::none, ""},                       // fifth 120: not yet at 109.5
      {280.5, Action::rebuild, rebuilt("2h0m0s")},
      {400.5, Action::rebuild, rebuilt("2h0m0s")},  // sixth and on: 2 h
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.minute);
    auto now = t0 + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::ratio<60>>(st.minute));
    s.mapOK(now);
    auto [a, reason] = s.check(now, true, none);
    EXPECT_EQ(a, st.want);
    EXPECT_EQ(reason, st.reason);
  }
}

TEST(StaleCheck, HandshakeResetsRebuildCount) {
  staleCheck s(t0, true);
  auto at = [](int m) { return t0 + std::chrono::minutes(m); };
  s.mapOK(at(10));
  EXPECT_EQ(s.check(at(10), true, none).first, Action::rebuild);
  s.mapOK(at(20));
  EXPECT_EQ(s.check(at(20), true, none).first, Action::rebuild);  // count 2 now
  // A handshake after the rebuild resets the count: the next stall is
  // repaired 10 min after it, and the spacing is back to 10 min.
  s.mapOK(at(25));
  EXPECT_EQ(s.check(at(25), true, at(24)).first, Action::none);
  s.mapOK(at(34));
  EXPECT_EQ(s.check(at(34), true, none).first, Action::rebuild);
}

TEST(StaleCheck, NoRebuildWithoutOnlinePeersOrForSystemEngine) {
  for (bool canRebuild : {true, false}) {
    staleCheck s(t0, canRebuild);
    auto now = t0 + 3h;
    s.mapOK(now);
    EXPECT_EQ(s.check(now, !canRebuild, none).first, Action::none);
  }
  // A newer build moves the tunnel's start.
  staleCheck s(t0, true);
  s.engineStarted(t0 + 5min);
  s.mapOK(t0 + 14min);
  EXPECT_EQ(s.check(t0 + 14min, true, none).first, Action::none);
  EXPECT_EQ(s.check(t0 + 15min, true, none).second, rebuilt("10m0s"));
}

TEST(StaleCheck, ReconnectSpacing) {
  staleCheck s(t0, false);
  struct Step {
    int minute;
    Action want;
    std::string reason;
  };
  const Step steps[] = {
      {4, Action::none, ""},
      {5, Action::reconnect, reconnected("5m0s")},
      {9, Action::none, ""},
      {10, Action::reconnect, reconnected("10m0s")},
      {19, Action::none, ""},
      {20, Action::reconnect, reconnected("20m0s")},
      {39, Action::none, ""},
      {40, Action::reconnect, reconnected("40m0s")},
      {80, Action::reconnect, reconnected("1h20m0s")},
      {139, Action::none, ""},
      {140, Action::reconnect, reconnected("2h20m0s")},
      {200, Action::reconnect, reconnected("3h20m0s")},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.minute);
    auto [a, reason] = s.check(t0 + std::chrono::minutes(st.minute), false, none);
    EXPECT_EQ(a, st.want);
    EXPECT_EQ(reason, st.reason);
  }
  // A poll resets the count: the next reconnect comes 5 min after it.
  s.mapOK(t0 + 201min);
  EXPECT_EQ(s.check(t0 + 205min, false, none).first, Action::none);
  EXPECT_EQ(s.check(t0 + 206min, false, none).second, reconnected("5m0s"));
}

TEST(StaleCheck, OneRepairPerCheck) {
  staleCheck s(t0, true);
  auto [a, r] = s.check(t0 + 11min, true, none);
  EXPECT_EQ(a, Action::rebuild);
  auto [b, r2] = s.check(t0 + 11min + 30s, true, none);
  EXPECT_EQ(b, Action::reconnect);
  EXPECT_EQ(r2, reconnected("12m0s"));
}

TEST(OnlineHandshake, CountsOnlyOnlinePeers) {
  mapResponse m;
  Peer on, off;
  on.nodeKey = "on";
  on.online = true;
  off.nodeKey = "off";
  m.peers = {on, off};
  std::vector<PeerConn> conns = {{"off", "direct", "", 0, t0 + 9min}, {"on", "relay", "", 0, t0 + 2min},
                                 {"stranger", "direct", "", 0, t0 + 8min}};
  auto [any, newest] = onlineHandshake(conns, m);
  EXPECT_TRUE(any);
  EXPECT_EQ(newest, t0 + 2min);

  m.peers[0].online = false;
  auto [any2, newest2] = onlineHandshake(conns, m);
  EXPECT_FALSE(any2);
  EXPECT_EQ(newest2, none);
}

}  // namespace
}  // namespace vintrel::client
