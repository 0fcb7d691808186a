#include "lockdown/config.h"

#include <gtest/gtest.h>

namespace vintrel::lockdown {
namespace {

std::vector<std::string> texts(const std::vector<Port>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.String());
  return out;
}

TEST(ParseAllow, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string err;
  };
  const Case cases[] = {
      {"bare number is tcp", {"25"}, {"25/tcp"}, ""},
      {"protocol in capitals", {"53/UDP"}, {"53/udp"}, ""},
      {"several in one text, blanks around", {" 443/tcp , 80 "}, {"80/tcp", "443/tcp"}, ""},
      {"the same port twice", {"22/tcp,22"}, {"22/tcp"}, ""},
      {"sorted by protocol, then number", {"8443/tcp", "53/udp", "25"}, {"25/tcp", "8443/tcp", "53/udp"}, ""},
      {"a sign is a number", {"+25"}, {"25/tcp"}, ""},
      {"empty pieces", {"", " , ,"}, {}, ""},
      {"nothing", {}, {}, ""},
      {"zero", {"0"}, {}, "--allow \"0\": write ports like 25, 8443/tcp or 53/udp"},
      {"too large", {"65536"}, {}, "--allow \"65536\": write ports like 25, 8443/tcp or 53/udp"},
      {"sctp", {"25/sctp"}, {}, "--allow \"25/sctp\": write ports like 25, 8443/tcp or 53/udp"},
      {"no protocol after the slash", {"25/"}, {}, "--allow \"25/\": write ports like 25, 8443/tcp or 53/udp"},
      {"a name", {"80,SSH"}, {}, "--allow \"ssh\": write ports like 25, 8443/tcp or 53/udp"},
  };
  for (const auto& c : cases) {
    auto r = ParseAllow(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(texts(*r), c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST(Config, OpenListAndAllowed) {
  Config c{"velmora0", 41642, true, *ParseAllow({"53/udp"}), {22}, {}};
  EXPECT_EQ(c.OpenList(), (std::vector<std::string>{"80/tcp", "443/tcp", "53/udp", "41642/udp"}));
  EXPECT_TRUE(c.Allowed(41642, "udp"));
  EXPECT_FALSE(c.Allowed(41642, "tcp"));
  EXPECT_TRUE(c.Allowed(443, "tcp"));
  EXPECT_FALSE(c.Allowed(22, "tcp"));
  EXPECT_TRUE(c.Allowed(53, "udp"));
  EXPECT_FALSE(c.Allowed(53, "tcp"));
  Config none{"velmora0", 0, false, {}, {}, {}};
  EXPECT_TRUE(none.OpenList().empty());
}

const char kFullRuleset[] = R"(table inet velmora_lockdown
delete table inet velmora_lockdown
table inet velmora_lockdown {
	set emergency4 {
		type ipv4_addr
		flags timeout
	}
	set emergency6 {
		type ipv6_addr
		flags timeout
	}
	chain input {
		type filter hook input priority filter; policy drop;
		iif "lo" accept
		ct state established,related accept
		ct state invalid drop
		iifname "velmora0" accept
		iifname "docker0" accept
		iifname "virbr0" accept
		udp dport 41642 accept
		ip protocol icmp icmp type { destination-unreachable, time-exceeded, parameter-problem } accept
		ip protocol icmp icmp type echo-request limit rate 5/second accept
		meta l4proto ipv6-icmp icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-query, mld-listener-report, mld-listener-done, mld2-listener-report } accept
		meta l4proto ipv6-icmp icmpv6 type echo-request limit rate 5/second accept
		udp sport 67 udp dport 68 accept
		ip6 saddr fe80::/10 udp sport 547 udp dport 546 accept
		tcp dport { 80, 443, 8443 } accept
		udp dport { 53 } accept
		ip saddr @emergency4 tcp dport { 22, 2222 } accept
		ip6 saddr @emergency6 tcp dport { 22, 2222 } accept
	}
	chain forward {
		type filter hook forward priority filter - 1; policy accept;
		ct state new ct status dnat iifname != "velmora0" iifname != "docker0" iifname != "virbr0" meta l4proto tcp ct original proto-dst != { 80, 443, 8443 } drop
		ct state new ct status dnat iifname != "velmora0" iifname != "docker0" iifname != "virbr0" meta l4proto udp ct original proto-dst != { 53 } drop
		ct state new ct status dnat iifname != "velmora0" iifname != "docker0" iifname != "virbr0" meta l4proto sctp drop
	}
}
)";

TEST(Ruleset, Full) {
  Config c{"velmora0", 41642, true, *ParseAllow({"8443", "53/udp"}), {22, 2222}, {"docker0", "virbr0"}};
  auto r = Ruleset(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kFullRuleset);
}

TEST(Ruleset, Defaults) {
  // No web, no allowed ports, no WireGuard port, no SSH ports, no name.
  auto r = Ruleset(Config{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("\t\ttcp dport"), std::string::npos) << "no allowed TCP line in the input chain";
  EXPECT_EQ(r->find("\t\tudp dport"), std::string::npos) << "no WireGuard or allowed UDP line";
  EXPECT_NE(r->find("iifname \"velmora0\" accept\n"), std::string::npos);
  EXPECT_NE(r->find("ip saddr @emergency4 tcp dport { 22 } accept\n"), std::string::npos);
  EXPECT_NE(r->find("ip6 saddr @emergency6 tcp dport { 22 } accept\n"), std::string::npos);
  EXPECT_NE(r->find("iifname != \"velmora0\" meta l4proto tcp drop\n"), std::string::npos);
  EXPECT_NE(r->find("iifname != \"velmora0\" meta l4proto udp drop\n"), std::string::npos);
}

TEST(Ruleset, NamesAreCheckedNotSpliced) {
  // nftables strings have no escapes: a quote would end the string and
  // the rest would be rules of its own.
  struct Case {
    const char* name;
    Config c;
  };
  const Case cases[] = {
      {"quote in a bridge", Config{"velmora0", 41642, false, {}, {}, {"br\"accept"}}},
      {"blank in the interface", Config{"velmora 0", 41642, false, {}, {}, {}}},
      {"line break in a bridge", Config{"velmora0", 41642, false, {}, {}, {"br0\n}"}}},
      {"too long", Config{"abcdefghijklmnop", 41642, false, {}, {}, {}}},
      {"dots only", Config{"velmora0", 41642, false, {}, {}, {".."}}},
  };
  for (const auto& c : cases) {
    auto r = Ruleset(c.c);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find("can't go into a firewall rule"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(validIfaceName("br-0a1b2c3d4e5f"));
  EXPECT_TRUE(validIfaceName("veth_1.100"));
}

}  // namespace
}  // namespace vintrel::lockdown
