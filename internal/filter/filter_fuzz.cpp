// Fuzzes the header reader with what follows from it: the connection keys,
// the rule tables against the rules tried one by one, and the port rewrite,
// which must keep a valid TCP checksum valid.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "filter/port_map.h"
#include "filter/rules.h"
#include "wireguard/tun/checksum.h"

namespace {

using namespace vintrel::filter;

const std::vector<compiledRule>& fuzzRules() {
  static const std::vector<compiledRule> rules = [] {
    auto p = [](const char* s) { return *vintrel::netip::Prefix::parse(s); };
    std::vector<compiledRule> r(4);
    r[0] = {{p("100.64.0.0/10")}, {p("100.64.0.0/10")}, kProtoTCP, {{22, 22}}, false};
    r[1] = {{p("0.0.0.0/0")}, {p("100.100.0.0/16")}, 0, {{0, 65535}}, true};
    r[2] = {{p("10.0.0.0/8"), p("::/0")}, {p("0.0.0.0/1")}, kProtoUDP, {{53, 53}, {5000, 4000}}, false};
    r[3] = {{p("100.64.0.9/32")}, {p("100.64.0.5/32")}, kProtoICMP, {}, false};
    return r;
  }();
  return rules;
}

bool tcpChecksumOK(const uint8_t* b, size_t len) {
  namespace t = vintrel::wireguard::tun;
  size_t h = (b[0] & 15) * 4u;
  uint64_t sum = t::pseudoHeaderSum(b + 12, b + 16, 4, kProtoTCP, static_cast<uint32_t>(len - h));
  return t::checksumFold(t::checksumAdd(b + h, len - h, sum)) == 0xffff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ruleTable table(fuzzRules());
  std::span<const uint8_t> in(data, size);
  auto p = parse(in);
  if (p) {
    if (p->length > size || p->length < 20) std::abort();
    if (p->hasPorts && (p->fragment || (p->proto != kProtoTCP && p->proto != kProtoUDP))) std::abort();
    (void)outFlow(*p);
    (void)replyFlow(*p);
    bool want = false;
    for (const auto& r : fuzzRules()) want = want || ruleAllows(r, *p);
    if (table.allows(*p) != want) std::abort();
  }

  // A mapping for whatever address and ports the bytes name.
  if (size >= 24 && data[9] == kProtoTCP) {
    std::vector<uint8_t> b(data, data + size);
    size_t h = (b[0] & 15) * 4u;
    portTable t;
    if (h + 4 <= size) t.entries.push_back({uint64_t(be32(&b[16])) << 16 | be16(&b[h + 2]), 4242});
    bool valid = p && h >= 20 && p->length == size && size >= h + 20 && tcpChecksumOK(b.data(), size);
    if (rewritePort(b, t, true) && valid && !tcpChecksumOK(b.data(), size)) std::abort();
  }
  return 0;
}
