// ChaCha20-Poly1305 (IETF) on x86-64 with AVX-512: sixteen ChaCha20 blocks
// per pass and Poly1305 eight blocks at a time on the 52-bit multipliers
// (IFMA). The crypto library's interface spends about as long per call as
// sealing a 1,420-byte packet takes, so packet-sized messages go here when
// the processor has the instructions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vintrel::wireguard::noise::avx512 {

// True when the processor and the kernel support the instructions used.
bool available();

// seal writes len bytes of ciphertext to out and the 16-byte tag to tag;
// open checks tag against in (clen bytes) and only then writes the
// plaintext to out (out may be null to check only). in and out may be the
// same pointer. Call only when available().
void seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t len, const uint8_t* ad,
          size_t adLen, uint8_t* out, uint8_t tag[16]);
bool open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t clen, const uint8_t* ad,
          size_t adLen, const uint8_t tag[16], uint8_t* out);

}  // namespace vintrel::wireguard::noise::avx512
