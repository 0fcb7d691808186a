#include "client/infra_addrs.h"

#include <gtest/gtest.h>

namespace vintrel::client {
namespace {

// While the coordination server's name doesn't resolve, its traffic may go
// through an exit node: the lookup is tried again on the next map instead
// of the failure being kept for minutes. Answers are kept.
TEST(InfraAddrs, FailedLookupIsTriedAgainAnswersAreKept) {
  infraAddrs infra;
  base::SteadyTime t{};
  infra.now = [&] { return t; };
  int calls = 0;
  bool answer = false;
  infra.lookup = [&](const std::string& h) {
    calls++;
    EXPECT_EQ(h, "coord.example");
    return answer ? std::vector<netip::Addr>{*netip::Addr::parse("203.0.113.7")} : std::vector<netip::Addr>{};
  };
  State st;
  st.serverUrl = "https://coord.example:8443";
  mapResponse map;

  EXPECT_TRUE(infra.set(st, map).empty());
  t += std::chrono::seconds(10);
  answer = true;
  auto got = infra.set(st, map);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got, (std::set<netip::Addr>{*netip::Addr::parse("203.0.113.7")}));

  t += std::chrono::seconds(10);
  answer = false;
  EXPECT_EQ(infra.set(st, map), got);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vintrel::client
