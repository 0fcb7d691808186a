#include "stun/stun.h"

#include <gtest/gtest.h>

namespace s = vintrel::stun;
namespace ip = vintrel::netip;

namespace {

// Builds a response: header, then attributes as given (type, value).
struct Builder {
  std::vector<uint8_t> b;
  s::TxID tx = s::NewTxID();
  explicit Builder(uint16_t type = 0x0101) {
    b = {uint8_t(type >> 8), uint8_t(type), 0, 0, 0x21, 0x12, 0xA4, 0x42};
    b.insert(b.end(), tx.begin(), tx.end());
  }
  Builder& attr(uint16_t type, std::vector<uint8_t> v, int declaredLen = -1) {
    size_t len = declaredLen >= 0 ? size_t(declaredLen) : v.size();
    b.insert(b.end(), {uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len)});
    b.insert(b.end(), v.begin(), v.end());
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  std::vector<uint8_t> done(int extraDeclared = 0) {
    size_t n = b.size() - 20 + extraDeclared;
    b[2] = uint8_t(n >> 8);
    b[3] = uint8_t(n);
    return b;
  }
  std::vector<uint8_t> plain(ip::AddrPort a) {
    std::vector<uint8_t> v = {0, uint8_t(a.addr.is4() ? 1 : 2), uint8_t(a.port >> 8), uint8_t(a.port)};
    v.insert(v.end(), a.addr.data(), a.addr.data() + a.addr.size());
    return v;
  }
  std::vector<uint8_t> xored(ip::AddrPort a) {
    auto v = plain(a);
    v[2] ^= 0x21;
    v[3] ^= 0x12;
    for (size_t i = 4; i < v.size(); ++i) v[i] ^= b[4 + (i - 4)];
    return v;
  }
};

ip::AddrPort ap(const char* t) { return *ip::AddrPort::parse(t); }

TEST(Stun, RequestLayout) {
  auto tx = s::NewTxID();
  auto r = s::Request(tx);
  const uint8_t head[8] = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_TRUE(std::equal(head, head + 8, r.begin()));
  EXPECT_TRUE(std::equal(tx.begin(), tx.end(), r.begin() + 8));
  EXPECT_TRUE(s::Is(r));
}

TEST(Stun, ParseResponseCases) {
  const auto A = ap("203.0.113.5:40000"), B = ap("198.51.100.9:1234"), V6 = ap("[2001:db8::7]:9");
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(Builder&)> make;
    const char* err;
    ip::AddrPort want;
    bool txKept;
  } cases[] = {
      {"xor ipv4", [&](Builder& x) { return x.attr(0x20, x.xored(A)).done(); }, nullptr, A, true},
      {"xor ipv6", [&](Builder& x) { return x.attr(0x20, x.xored(V6)).done(); }, nullptr, V6, true},
      {"mapped first, xor second", [&](Builder& x) { return x.attr(0x01, x.plain(B)).attr(0x20, x.xored(A)).done(); },
       nullptr, A, true},
      {"xor family 3 falls back to mapped",
       [&](Builder& x) {
         auto v = x.xored(A);
         v[1] = 3;
         return x.attr(0x01, x.plain(B)).attr(0x20, v).done();
       },
       nullptr, B, true},
      {"later mapped wins", [&](Builder& x) { return x.attr(0x01, x.plain(A)).attr(0x01, x.plain(B)).done(); }, nullptr,
       B, true},
      {"unknown attributes skipped", [&](Builder& x) { return x.attr(0x8022, {'a', 'b', 'c'}).attr(0x20, x.xored(A)).done(); },
       nullptr, A, true},
      {"no address", [&](Builder& x) { return x.attr(0x8022, {1}).done(); }, "stun: response has no mapped address",
       {}, true},
      {"value runs past end stops walk, earlier kept",
       [&](Builder& x) { return x.attr(0x01, x.plain(B)).attr(0x20, x.xored(A), 40).done(); }, nullptr, B, true},
      {"error response", [&](Builder& x) {
         Builder e(0x0111);
         return e.attr(0x20, e.xored(A)).done();
       },
       "stun: not a binding success response", {}, false},
      {"declared length beyond datagram", [&](Builder& x) { return x.attr(0x20, x.xored(A)).done(4); },
       "stun: not a binding success response", {}, false},
  };
  for (auto& c : cases) {
    Builder x;
    auto pkt = c.make(x);
    auto r = s::ParseResponse(pkt);
    if (c.err) {
      EXPECT_EQ(r.err.message(), c.err) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.err.message();
      EXPECT_EQ(r.addr, c.want) << c.name << ": " << r.addr.string();
    }
    if (c.txKept) {
      EXPECT_EQ(r.tx, x.tx) << c.name;
    } else {
      EXPECT_EQ(r.tx, s::TxID{}) << c.name;
    }
  }
}

TEST(Stun, IsChecksHeaderOnly) {
  std::vector<uint8_t> b = {0, 0x55, 0, 0, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(s::Is(b));  // not a response at all, still STUN by its header
  b[0] = 0x40;
  EXPECT_FALSE(s::Is(b));
  b[0] = 0;
  b[3] = 4;
  EXPECT_FALSE(s::Is(b));
  b.resize(19);
  EXPECT_FALSE(s::Is(b));
}

}  // namespace
