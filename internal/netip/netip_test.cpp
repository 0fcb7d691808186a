#include "netip/netip.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vintrel::netip {
namespace {

TEST(NetIP, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* want;  // null: an error
  };
  const Case addrs[] = {
      {"192.0.2.1", "192.0.2.1"},       {"2001:db8::1", "2001:db8::1"},  {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%1", "fe80::1%lo"},      {"fe80::1%lo", "fe80::1%lo"},    {"1.2.3.4%1", nullptr},
      {"fe80::1%", nullptr},            {"fe80::1%nosuchif0", nullptr}, {"1.2.3", nullptr},
      {"", nullptr},
  };
  for (const auto& c : addrs) {
    auto a = Addr::parse(c.text);
    EXPECT_EQ(a.has_value(), c.want != nullptr) << c.text;
    if (a && c.want) {
      EXPECT_EQ(a->string(), c.want);
    }
  }
  EXPECT_FALSE(Addr::parse(std::string_view("1.2.3.4\0x", 9))) << "an embedded NUL";

  const Case addrPorts[] = {
      {"192.0.2.1:50000", "192.0.2.1:50000"}, {"[2001:db8::1]:50000", "[2001:db8::1]:50000"},
      {"[::ffff:1.2.3.4]:7", "[::ffff:1.2.3.4]:7"}, {"2001:db8::1:5", nullptr},
      {"192.0.2.1", nullptr},                  {"192.0.2.1:65536", nullptr},
      {"192.0.2.1:", nullptr},                 {"[192.0.2.1]:5", nullptr},
      {"host:1", nullptr},                     {"", nullptr},
  };
  for (const auto& c : addrPorts) {
    auto a = AddrPort::parse(c.text);
    EXPECT_EQ(a.has_value(), c.want != nullptr) << c.text;
    if (a && c.want) {
      EXPECT_EQ(a->string(), c.want);
    }
  }

  const Case prefixes[] = {
      {"192.168.1.23/24", "192.168.1.23/24"}, {"fd00::/8", "fd00::/8"},  {"10.0.0.0/33", nullptr},
      {"10.0.0.0/-0", nullptr},               {"10.0.0.0/", nullptr},    {"10.0.0.1", nullptr},
      {"fe80::%1/64", nullptr},               {"::/129", nullptr},
  };
  for (const auto& c : prefixes) {
    auto p = Prefix::parse(c.text);
    EXPECT_EQ(p.has_value(), c.want != nullptr) << c.text;
    if (p && c.want) {
      EXPECT_EQ(p->string(), c.want);
    }
  }
}

TEST(NetIP, PrefixesAndMapping) {
  auto pf = *Prefix::parse("192.168.1.23/24");
  EXPECT_TRUE(pf.contains(*Addr::parse("192.168.1.200")));
  EXPECT_FALSE(pf.contains(*Addr::parse("192.168.2.1")));
  EXPECT_FALSE(pf.contains(*Addr::parse("::ffff:192.168.1.1"))) << "families differ";
  EXPECT_EQ(pf.masked().string(), "192.168.1.0/24");
  EXPECT_EQ(Prefix::parse("2001:db8:ffff::1/33")->masked().string(), "2001:db8:8000::/33");
  EXPECT_TRUE(Addr::parse("::ffff:1.2.3.4")->is4in6());
  EXPECT_EQ(Addr::parse("::ffff:1.2.3.4")->unmap(), *Addr::parse("1.2.3.4"));
  EXPECT_NE(*Addr::parse("::ffff:1.2.3.4"), *Addr::parse("1.2.3.4"));
  auto v4 = *Addr::parse("192.0.2.1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v4.data()), v4.size()), std::string("\xc0\x00\x02\x01", 4));
  EXPECT_EQ(Addr::parse("2001:db8::1")->size(), 16u);
  EXPECT_EQ(Addr().size(), 0u);
}

TEST(NetIP, OrderAndHash) {
  // Invalid, then IPv4, then IPv6 by value, then by zone.
  const char* sorted[] = {"0.0.0.0", "255.0.0.1", "::1", "fe80::1", "fe80::1%1", "fe80::1%2"};
  Addr prev;
  for (const char* s : sorted) {
    auto a = *Addr::parse(s);
    EXPECT_LT(prev, a) << s;
    prev = a;
  }
  EXPECT_EQ(Addr::parse("fe80::1%1")->zone(), 1u);
  EXPECT_EQ(Addr::parse("fe80::1%1")->withoutZone(), *Addr::parse("fe80::1"));
  std::unordered_set<AddrPort> set;
  for (const char* s : {"192.0.2.1:1", "192.0.2.1:2", "[::ffff:192.0.2.1]:1", "[fe80::1%1]:1", "[fe80::1%2]:1"})
    EXPECT_TRUE(set.insert(*AddrPort::parse(s)).second) << s;
  EXPECT_FALSE(set.insert(*AddrPort::parse("192.0.2.1:1")).second);
}

TEST(NetIP, SocketAddresses) {
  const char* cases[] = {"192.0.2.1:51820", "[2001:db8::1]:5", "[fe80::1%1]:9"};
  for (const char* s : cases) {
    auto ap = *AddrPort::parse(s);
    sockaddr_storage ss;
    socklen_t len = ap.toSockaddr(&ss);
    EXPECT_EQ(len, ap.addr.is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << s;
    EXPECT_EQ(AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)), ap) << s;
  }
  // IPv4 for a dual-stack socket: mapped into IPv6.
  auto ap = *AddrPort::parse("192.0.2.1:7");
  sockaddr_storage ss;
  EXPECT_EQ(ap.toSockaddr(&ss, true), sizeof(sockaddr_in6));
  auto back = AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  EXPECT_TRUE(back.addr.is4in6());
  EXPECT_EQ(back.addr.unmap(), ap.addr);
  // Nothing to send to.
  EXPECT_EQ(AddrPort().toSockaddr(&ss), 0u);
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).valid());
}

}  // namespace
}  // namespace vintrel::netip
