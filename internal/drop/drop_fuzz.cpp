// Fuzzes the cleaning of names that senders choose.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "drop/drop.h"

namespace d = vintrel::drop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = d::CleanName(in);
  // A clean name stays in its folder, reads as it is and fits.
  if (out.size() > d::kMaxNameBytes + 1) std::abort();
  if (out.find_first_of("/\\<>:\"|?*") != std::string::npos) std::abort();
  if (!out.empty() && out.front() == '.') std::abort();
  for (size_t i = 0; i < out.size();) {
    auto r = vintrel::base::detail::decodeUtf8(std::string_view(out).substr(i));
    if (!r.valid || r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F) || r.rune == 0x202E || r.rune == 0x202D ||
        (r.rune >= 0x2066 && r.rune <= 0x2068))
      std::abort();
    i += r.size;
  }
  return 0;
}
