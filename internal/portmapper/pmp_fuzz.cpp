// Fuzzes the readers of NAT-PMP and PCP answers.
#include <cstdint>
#include <cstdlib>

#include "portmapper/lease.h"

namespace pm = vintrel::portmapper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  pm::Nonce nonce{};
  if (pm::acceptExternal(in)) (void)pm::parseExternal(in);
  if (pm::acceptPmpMap(in, 41641)) {
    auto g = pm::parsePmpMap(in, true);
    if (g && (g->ext.port == 0 || g->lifetime == 0)) std::abort();
  }
  if (pm::acceptPcpMap(in, nonce)) {
    auto g = pm::parsePcpMap(in, true);
    // A grant is always a usable IPv4 mapping.
    if (g && (!g->ext.addr.is4() || g->ext.port == 0 || g->lifetime == 0)) std::abort();
  }
  (void)pm::parseExternal(in);
  (void)pm::parsePmpMap(in, false);
  (void)pm::parsePcpMap(in, false);
  return 0;
}
