// Fuzzes the STUN header test and the binding response parser.
#include <cstdint>
#include <cstdlib>

#include "stun/stun.h"

namespace s = vintrel::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  bool is = s::Is(in);
  auto r = s::ParseResponse(in);
  // A parsed response is always STUN by its header.
  if (r.ok() && (!is || !r.addr.valid())) std::abort();
  return 0;
}
