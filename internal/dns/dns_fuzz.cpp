// Fuzzes the message parser: the query decoder, names in presentation
// form, whole-message decoding, the reply check and the reply builder, and
// the resolver's answer to whatever arrives.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/message.h"
#include "dns/resolver.h"

namespace d = vintrel::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  static d::devuzIRU* r = [] {
    auto* r = new d::devuzIRU(vintrel::base::Logger());
    r->setRecords("example.net", {{"laptop", "100.64.0.7"}}, {{"db", "100.100.0.9"}});
    r->setForwarding(d::Settings{{}, {}, {"corp.example"}}, {});
    return r;
  }();
  (void)d::aRecords(in);
  (void)d::answers(in, in);
  auto q = d::parseQuery(in);
  if (q) {
    char text[d::kMaxNameText];
    auto n = d::nameText(in, d::kHeaderLen, text, true);
    if (!n || *n > d::kMaxNameText) std::abort();
    vintrel::netip::Addr a = vintrel::netip::Addr::v4(100, 64, 0, 1);
    auto rep = d::buildReply(in, *q, d::ReplySpec{.flags = d::kFlagQR, .addrs = std::span(&a, 1), .limit = 512});
    // A reply must decode as a reply to the query it answers.
    if (!d::answers(in, rep)) std::abort();
  }
  std::vector<uint8_t> out(d::kUDPReplyCap);
  auto dec = r->decide(in, out, true);
  if (dec.len > (q ? q->udpLimit : 0)) std::abort();
  return 0;
}
