// Fuzzes the manifest's decoder and the signature check in front of it, and
// the version reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/update.h"

namespace u = vintrel::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = u::parseManifest(text)) {
    for (const auto& [k, f] : m->files) (void)u::Newer(m->version, f.name);
  }
  size_t cut = size ? data[0] % (size + 1) : 0;
  if (auto m = u::Verify(text.substr(cut), text.substr(0, cut), u::PublicKey{}); m && m->version.empty()) std::abort();
  auto p = u::parts(text);
  for (auto n : p)
    if (n < 0) std::abort();
  return 0;
}
