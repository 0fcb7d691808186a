// Fuzzes the configuration protocol's set text: parsing, and formatting the
// status back, must never crash or echo a private key in an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wireguard/uapi/config.h"

namespace vintrel::wireguard::uapi {

int fuzzConfig(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parseSet(text);
  if (!r) {
    // An error about the private key is a fixed sentence: it cannot carry
    // any of the key's text.
    const auto& m = r.error().message();
    if (m.starts_with("private_key") && m != "private_key: invalid key; give 64 hexadecimal digits") std::abort();
    return 0;
  }
  DeviceStatus st;
  st.privateKey = r->privateKey;
  for (const auto& p : r->peers) {
    PeerStatus ps;
    ps.publicKey = p.publicKey;
    ps.allowedIPs = p.allowedIPs;
    if (p.endpoint) ps.endpoint = *p.endpoint;
    st.peers.push_back(ps);
  }
  (void)formatGet(st);
  return 0;
}

}  // namespace vintrel::wireguard::uapi

#ifdef VINTREL_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vintrel::wireguard::uapi::fuzzConfig(data, size);
}
#endif
