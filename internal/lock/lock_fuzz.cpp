// Fuzzes the reading of chain updates as they come in maps and in
// "lock.json": JSON text to Update, then every operation on what was read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lock/lock.h"

namespace l = vintrel::lock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = vintrel::base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto u = l::Update::fromJSON(*v);
  if (!u) return 0;
  // What was read writes back to the same update.
  auto again = l::Update::fromJSON(u->toJSON());
  if (!again || !(*again == *u)) std::abort();
  (void)u->Body();
  (void)u->ID();
  auto checked = u->Check();
  auto next = l::State{}.Apply(*u);
  // Apply keeps every rule of Check.
  if (next && !checked) std::abort();
  (void)l::Verify({*u, *u});
  for (const auto& s : u->signatures) (void)l::CheckNodeSig(s, s.key, s.sig);
  return 0;
}
