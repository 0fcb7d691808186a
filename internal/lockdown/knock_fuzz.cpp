// Fuzzes what a locked-down server reads from the network and from the
// owner: datagrams as the packet socket hands them over, knocks, key
// texts and allowed-port lists.
#include <linux/if_ether.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lockdown/config.h"
#include "lockdown/key.h"
#include "lockdown/system.h"
#include "lockdown/verifier.h"

namespace ld = vintrel::lockdown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const ld::Key key{1, 2, 3};
  const auto now = vintrel::base::SysTime(std::chrono::seconds(1'700'000'000));
  const auto source = *vintrel::netip::Addr::parse("198.51.100.7");

  for (uint16_t ethertype : {uint16_t(ETH_P_IP), uint16_t(ETH_P_IPV6)}) {
    auto f = ld::parseKnockFrame(in, ethertype);
    if (!f) continue;
    // The payload lies inside what was received.
    if (f->payload.data() < data || f->payload.data() + f->payload.size() > data + size) std::abort();
    ld::Verifier v(key, now);
    // Without the key nothing is accepted.
    if (v.Check(f->payload, f->source, now)) std::abort();
  }
  ld::Verifier v(key, now);
  if (v.Check(in, source, now)) std::abort();
  (void)v.ShouldLog(source, now);

  // A knock made from the input's bytes is accepted once, from its source.
  if (size >= 16) {
    auto bound = vintrel::netip::Addr::from16(data).unmap();
    auto k = ld::MakeKnock(key, now, bound);
    if (!v.Check(k, bound.valid() ? bound : source, now)) std::abort();
    if (v.Check(k, bound.valid() ? bound : source, now)) std::abort();
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto k = ld::ParseKey(text)) {
    if (ld::ParseKey(ld::FormatKey(*k)) != *k) std::abort();
  }
  if (auto ports = ld::ParseAllow({std::string(text)})) {
    ld::Config c{"velmora0", 41642, false, *ports, {22}, {}};
    if (!ld::Ruleset(c)) std::abort();
    for (const auto& p : *ports)
      if (!c.Allowed(p.Num, p.Proto)) std::abort();
  }
  return 0;
}
