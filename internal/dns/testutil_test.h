// Small DNS message pieces for the tests: queries and replies built by
// hand, and readers for what comes back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message.h"

namespace vintrel::dns::testing {

inline void put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

// A name in wire form; "." inside a label can't be written, which the
// tests don't need.
inline void putName(std::vector<uint8_t>& m, std::string_view name) {
  while (!name.empty() && name != ".") {
    size_t dot = name.find('.');
    auto label = name.substr(0, dot);
    m.push_back(static_cast<uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  m.push_back(0);
}

inline std::vector<uint8_t> query(std::string_view name, uint16_t type = kTypeA, uint16_t id = 0x1234,
                                  uint16_t flags = kFlagRD) {
  std::vector<uint8_t> m;
  put16(m, id);
  put16(m, flags);
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  putName(m, name);
  put16(m, type);
  put16(m, kClassIN);
  return m;
}

// The same query with an EDNS OPT record offering size bytes.
inline std::vector<uint8_t> ednsQuery(std::string_view name, uint16_t size) {
  auto m = query(name);
  m[11] = 1;
  m.push_back(0);
  put16(m, kTypeOPT);
  put16(m, size);
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  return m;
}

// A reply to q with the given A records (owner pointing at the question),
// as an upstream would send it.
inline std::vector<uint8_t> upstreamReply(const std::vector<uint8_t>& q, const std::vector<std::string>& addrs,
                                          uint16_t flags = kFlagQR | kFlagRA) {
  auto pq = parseQuery(q);
  std::vector<uint8_t> m(q.begin(), q.begin() + static_cast<ptrdiff_t>(pq->questionEnd));
  m[2] = static_cast<uint8_t>((flags | (pq->h.flags & kFlagRD)) >> 8);
  m[3] = static_cast<uint8_t>(flags);
  m[6] = static_cast<uint8_t>(addrs.size() >> 8);
  m[7] = static_cast<uint8_t>(addrs.size());
  m[10] = m[11] = 0;
  for (const auto& a : addrs) {
    put16(m, 0xc00c);
    put16(m, kTypeA);
    put16(m, kClassIN);
    put16(m, 0);
    put16(m, 300);
    put16(m, 4);
    auto b = netip::Addr::parse(a)->as4();
    m.insert(m.end(), b.begin(), b.end());
  }
  return m;
}

inline uint8_t rcodeOf(const std::vector<uint8_t>& m) { return m[3] & 0xf; }
inline uint16_t flagsOf(const std::vector<uint8_t>& m) { return static_cast<uint16_t>(m[2] << 8 | m[3]); }

inline std::vector<std::string> addrTexts(const std::vector<uint8_t>& m) {
  std::vector<std::string> out;
  for (const auto& a : aRecords(m)) out.push_back(a.string());
  return out;
}

}  // namespace vintrel::dns::testing
