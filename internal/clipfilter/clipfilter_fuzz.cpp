// Fuzzes the verdict on a copy: every pattern and test on any text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clipfilter/clipfilter.h"

namespace c = vintrel::clipfilter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto kind = c::KindOf(in);
  if (kind != c::kLink && kind != c::kCode && kind != c::kText) std::abort();
  auto v = c::Rules{}.Allows(in);
  if (v.ok != v.reason.empty()) std::abort();
  // Everything that isn't empty or too big is judged the same way with
  // secrets allowed, but never refused as one.
  auto open = c::Rules{.SecretsOK = true}.Allows(in);
  if (open.reason == c::kLooksSecret) std::abort();
  double h = c::entropy(in);
  if (h < 0 || h > 8.0001) std::abort();
  return 0;
}
