// Fuzzes the disco message decoder and the packet opener.
#include <cstdint>
#include <cstdlib>

#include "disco/disco.h"

namespace d = vintrel::disco;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = d::Decode(in);
  if (m) {
    // What decodes must encode to something that decodes to the same.
    auto again = d::Decode(d::Encode(*m));
    if (!again || again->Type != m->Type || again->TxID != m->TxID || again->Src != m->Src ||
        again->Endpoints != m->Endpoints || again->Ranges != m->Ranges)
      std::abort();
  }
  static const d::Shared shared(std::array<uint8_t, 32>{1, 2, 3});
  (void)d::Looks(in);
  (void)d::Sender(in);
  (void)d::Open(shared, in);
  return 0;
}
