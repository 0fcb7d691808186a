#include "wireguard/noise/aead_avx512.h"

#include <immintrin.h>
#include <openssl/crypto.h>
#include <string.h>

#include <cstring>

// Only the functions marked VT use the wide instructions; everything else in
// this file (and every inline function it pulls in) stays plain x86-64, so
// nothing here can run them on a processor without them.
#define VT __attribute__((target("avx512f,avx512bw,avx512vl,avx512ifma")))

// The compiler's own rotate intrinsic starts from an "undefined" register
// that its flow analysis then reports as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vintrel::wireguard::noise::avx512 {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kM44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kM42 = (uint64_t{1} << 42) - 1;

inline uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// ---- ChaCha20 ----

// The sixteen input words with the block counter left at 0.
void chachaInit(uint32_t st[16], const uint8_t key[32], const uint8_t nonce[12]) {
  st[0] = 0x61707865;
  st[1] = 0x3320646e;
  st[2] = 0x79622d32;
  st[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) st[4 + i] = le32(key + 4 * i);
  st[12] = 0;
  for (int i = 0; i < 3; i++) st[13 + i] = le32(nonce + 4 * i);
}

#define VTI VT inline __attribute__((always_inline))

// The operations of one vector width: W16 runs sixteen ChaCha20 blocks side
// by side in 512-bit registers, W8 eight in 256-bit ones.
struct W16 {
  using V = __m512i;
  VTI static V set1(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  VTI static V lanes() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
  VTI static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  VTI static V xr(V a, V b) { return _mm512_xor_si512(a, b); }
  template <int N>
  VTI static V rol(V a) {
    return _mm512_rol_epi32(a, N);
  }
  VTI static V lo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  VTI static V hi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  VTI static V lo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  VTI static V hi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
};

struct W8 {
  using V = __m256i;
  VTI static V set1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  VTI static V lanes() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  VTI static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  VTI static V xr(V a, V b) { return _mm256_xor_si256(a, b); }
  template <int N>
  VTI static V rol(V a) {
    return _mm256_rol_epi32(a, N);
  }
  VTI static V lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  VTI static V hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  VTI static V lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  VTI static V hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
};

// One ChaCha20 quarter round on every lane.
template <class W>
VTI void quarter(typename W::V& a, typename W::V& b, typename W::V& c, typename W::V& d) {
  a = W::add(a, b);
  d = W::template rol<16>(W::xr(d, a));
  c = W::add(c, d);
  b = W::template rol<12>(W::xr(b, c));
  a = W::add(a, b);
  d = W::template rol<8>(W::xr(d, a));
  c = W::add(c, d);
  b = W::template rol<7>(W::xr(b, c));
}

// One key-stream block per lane, with counters ctr, ctr+1, ...; y[g][m]'s
// 128-bit lane L holds words 4g..4g+3 of block 4L+m.
template <class W>
VTI void chachaLanes(const uint32_t st[16], uint32_t ctr, typename W::V y[4][4]) {
  using V = typename W::V;
  V x[16];
  for (int i = 0; i < 16; i++) x[i] = W::set1(st[i]);
  x[12] = W::add(W::set1(ctr), W::lanes());
  const V ctrs = x[12];
  for (int r = 0; r < 10; r++) {
    quarter<W>(x[0], x[4], x[8], x[12]);
    quarter<W>(x[1], x[5], x[9], x[13]);
    quarter<W>(x[2], x[6], x[10], x[14]);
    quarter<W>(x[3], x[7], x[11], x[15]);
    quarter<W>(x[0], x[5], x[10], x[15]);
    quarter<W>(x[1], x[6], x[11], x[12]);
    quarter<W>(x[2], x[7], x[8], x[13]);
    quarter<W>(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; i++) x[i] = W::add(x[i], i == 12 ? ctrs : W::set1(st[i]));
  // x[i] holds word i of every block: interleave groups of four words.
  for (int g = 0; g < 4; g++) {
    V ab0 = W::lo32(x[4 * g], x[4 * g + 1]), ab1 = W::hi32(x[4 * g], x[4 * g + 1]);
    V cd0 = W::lo32(x[4 * g + 2], x[4 * g + 3]), cd1 = W::hi32(x[4 * g + 2], x[4 * g + 3]);
    y[g][0] = W::lo64(ab0, cd0);
    y[g][1] = W::hi64(ab0, cd0);
    y[g][2] = W::lo64(ab1, cd1);
    y[g][3] = W::hi64(ab1, cd1);
  }
}

// Sixteen key-stream blocks with counters ctr..ctr+15 to ks (1,024 bytes).
VT void chachaPass16(const uint32_t st[16], uint32_t ctr, uint8_t* ks) {
  __m512i y[4][4];
  chachaLanes<W16>(st, ctr, y);
  // Block 4L+m is the 128-bit lane L of y[0..3][m].
  for (int m = 0; m < 4; m++) {
    __m512i p = _mm512_shuffle_i32x4(y[0][m], y[1][m], 0x44);
    __m512i q = _mm512_shuffle_i32x4(y[2][m], y[3][m], 0x44);
    __m512i r = _mm512_shuffle_i32x4(y[0][m], y[1][m], 0xEE);
    __m512i s = _mm512_shuffle_i32x4(y[2][m], y[3][m], 0xEE);
    _mm512_storeu_si512(ks + 64 * m, _mm512_shuffle_i32x4(p, q, 0x88));
    _mm512_storeu_si512(ks + 64 * (4 + m), _mm512_shuffle_i32x4(p, q, 0xDD));
    _mm512_storeu_si512(ks + 64 * (8 + m), _mm512_shuffle_i32x4(r, s, 0x88));
    _mm512_storeu_si512(ks + 64 * (12 + m), _mm512_shuffle_i32x4(r, s, 0xDD));
  }
}

// The same for eight blocks (512 bytes), for short messages and the tail
// of long ones.
VT void chachaPass8(const uint32_t st[16], uint32_t ctr, uint8_t* ks) {
  __m256i y[4][4];
  chachaLanes<W8>(st, ctr, y);
  for (int m = 0; m < 4; m++) {
    auto* lo = reinterpret_cast<__m256i*>(ks + 64 * m);
    auto* hi = reinterpret_cast<__m256i*>(ks + 64 * (4 + m));
    _mm256_storeu_si256(lo, _mm256_permute2x128_si256(y[0][m], y[1][m], 0x20));
    _mm256_storeu_si256(lo + 1, _mm256_permute2x128_si256(y[2][m], y[3][m], 0x20));
    _mm256_storeu_si256(hi, _mm256_permute2x128_si256(y[0][m], y[1][m], 0x31));
    _mm256_storeu_si256(hi + 1, _mm256_permute2x128_si256(y[2][m], y[3][m], 0x31));
  }
}

// out = in ^ ks for n bytes.
VT inline void xorStream(const uint8_t* ks, const uint8_t* in, uint8_t* out, size_t n) {
  for (; n >= 64; n -= 64, ks += 64, in += 64, out += 64)
    _mm512_storeu_si512(out, _mm512_xor_si512(_mm512_loadu_si512(in), _mm512_loadu_si512(ks)));
  if (n > 0) {
    __mmask64 m = (__mmask64{1} << n) - 1;
    _mm512_mask_storeu_epi8(out, m, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, in), _mm512_loadu_si512(ks)));
  }
}

// Block 0 gives the Poly1305 key and the message starts at block 1. The
// first pass is made before anything else (open checks the tag with its
// key before it writes), eight blocks wide when the message fits in it.
struct FirstPass {
  alignas(64) uint8_t ks[1024];
  size_t covers;  // message bytes whose key stream is in ks + 64

  VT void make(const uint32_t st[16], size_t len) {
    if (len <= 7 * 64) {
      chachaPass8(st, 0, ks);
      covers = 7 * 64;
    } else {
      chachaPass16(st, 0, ks);
      covers = 15 * 64;
    }
  }
  const uint8_t* polyKey() const { return ks; }
};

// Encrypts or decrypts len bytes from the block counter 1 on.
VT void chachaXor(const uint32_t st[16], const FirstPass& first, const uint8_t* in, uint8_t* out, size_t len) {
  size_t n = len < first.covers ? len : first.covers;
  xorStream(first.ks + 64, in, out, n);
  alignas(64) uint8_t ks[1024];
  for (uint32_t ctr = static_cast<uint32_t>(n / 64 + 1); n < len;) {
    size_t left = len - n, m;
    if (left <= 512) {
      chachaPass8(st, ctr, ks);
      m = left;
    } else {
      chachaPass16(st, ctr, ks);
      m = left < 1024 ? left : 1024;
    }
    xorStream(ks, in + n, out + n, m);
    n += m;
    ctr += 16;
  }
  explicit_bzero(ks, sizeof ks);
}

// ---- Poly1305, in limbs of 44, 44 and 42 bits ----

struct Limbs {
  uint64_t l0, l1, l2;
};

// a * b mod 2^130 - 5, partly reduced (each limb a little over its width
// at most), for a and b partly reduced.
inline Limbs mulmod(const Limbs& a, const Limbs& b) {
  uint64_t s1 = b.l1 * 20, s2 = b.l2 * 20;  // 2^132 = 4 * 2^130 = 20 mod p
  u128 d0 = u128(a.l0) * b.l0 + u128(a.l1) * s2 + u128(a.l2) * s1;
  u128 d1 = u128(a.l0) * b.l1 + u128(a.l1) * b.l0 + u128(a.l2) * s2;
  u128 d2 = u128(a.l0) * b.l2 + u128(a.l1) * b.l1 + u128(a.l2) * b.l0;
  Limbs h;
  uint64_t c = static_cast<uint64_t>(d0 >> 44);
  h.l0 = static_cast<uint64_t>(d0) & kM44;
  d1 += c;
  c = static_cast<uint64_t>(d1 >> 44);
  h.l1 = static_cast<uint64_t>(d1) & kM44;
  d2 += c;
  c = static_cast<uint64_t>(d2 >> 42);
  h.l2 = static_cast<uint64_t>(d2) & kM42;
  h.l0 += c * 5;
  c = h.l0 >> 44;
  h.l0 &= kM44;
  h.l1 += c;
  return h;
}

struct Poly {
  Limbs r, h{0, 0, 0};
  uint64_t pad0, pad1;

  explicit Poly(const uint8_t key[32]) {
    uint64_t t0 = le64(key), t1 = le64(key + 8);
    // r with the bits the algorithm clears cleared.
    r.l0 = t0 & 0xffc0fffffffULL;
    r.l1 = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
    r.l2 = (t1 >> 24) & 0x00ffffffc0fULL;
    pad0 = le64(key + 16);
    pad1 = le64(key + 24);
  }

  // Full 16-byte blocks, each with the bit above its top byte set.
  void scalarBlocks(const uint8_t* m, size_t n) {
    for (; n > 0; n--, m += 16) {
      uint64_t t0 = le64(m), t1 = le64(m + 8);
      h.l0 += t0 & kM44;
      h.l1 += ((t0 >> 44) | (t1 << 20)) & kM44;
      h.l2 += ((t1 >> 24) & kM42) | (uint64_t{1} << 40);
      h = mulmod(h, r);
    }
  }

  void blocks(const uint8_t* m, size_t n);

  // A last partial block, zero-padded to 16 bytes.
  void padded(const uint8_t* m, size_t n) {
    if (n == 0) return;
    uint8_t b[16] = {};
    std::memcpy(b, m, n);
    scalarBlocks(b, 1);
  }

  void finish(uint8_t tag[16]) {
    uint64_t h0 = h.l0, h1 = h.l1, h2 = h.l2, c;
    c = h1 >> 44;
    h1 &= kM44;
    h2 += c;
    c = h2 >> 42;
    h2 &= kM42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kM44;
    h1 += c;
    c = h1 >> 44;
    h1 &= kM44;
    h2 += c;
    c = h2 >> 42;
    h2 &= kM42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kM44;
    h1 += c;
    // h - p, taken when h >= p (no borrow out of the top limb).
    uint64_t g0 = h0 + 5;
    c = g0 >> 44;
    g0 &= kM44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44;
    g1 &= kM44;
    uint64_t g2 = h2 + c - (uint64_t{1} << 42);
    uint64_t useG = (g2 >> 63) - 1;  // all ones when no borrow
    h0 = (h0 & ~useG) | (g0 & useG);
    h1 = (h1 & ~useG) | (g1 & useG);
    h2 = (h2 & ~useG) | (g2 & useG & kM42);
    // + s, mod 2^128.
    h0 += pad0 & kM44;
    c = h0 >> 44;
    h0 &= kM44;
    h1 += (((pad0 >> 44) | (pad1 << 20)) & kM44) + c;
    c = h1 >> 44;
    h1 &= kM44;
    h2 += ((pad1 >> 24) & kM42) + c;
    h2 &= kM42;
    uint64_t t0 = h0 | (h1 << 44), t1 = (h1 >> 20) | (h2 << 24);
    std::memcpy(tag, &t0, 8);
    std::memcpy(tag + 8, &t1, 8);
  }
};

VT inline __m512i bcast(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

// Lane j: limb f of r^(8-j), times mul.
VT inline __m512i descending(const Limbs* pw, uint64_t Limbs::*f, uint64_t mul) {
  auto at = [&](int k) { return static_cast<long long>(pw[k].*f * mul); };
  return _mm512_setr_epi64(at(8), at(7), at(6), at(5), at(4), at(3), at(2), at(1));
}

// Eight lanes, lane j taking blocks j, j+8, ...: every group but the last
// multiplies by r^8, the last lane j by r^(8-j), and the lanes' sum is the
// value the one-block-at-a-time rule gives. h so far enters in lane 0.
VT Limbs vectorBlocks(const Limbs& h, const Limbs& r, const uint8_t* m, size_t groups) {
  Limbs pw[9];
  pw[1] = r;
  for (int k = 2; k <= 8; k++) pw[k] = mulmod(pw[k - 1], r);
  const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(kM44));
  const __m512i m42 = _mm512_set1_epi64(static_cast<long long>(kM42));
  const __m512i hibit = _mm512_set1_epi64(1LL << 40);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i idxLo = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i idxHi = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i r0 = bcast(pw[8].l0), r1 = bcast(pw[8].l1), r2 = bcast(pw[8].l2);
  const __m512i s1 = bcast(pw[8].l1 * 20), s2 = bcast(pw[8].l2 * 20);
  const __m512i q0 = descending(pw, &Limbs::l0, 1), q1 = descending(pw, &Limbs::l1, 1),
                q2 = descending(pw, &Limbs::l2, 1);
  const __m512i t1 = descending(pw, &Limbs::l1, 20), t2 = descending(pw, &Limbs::l2, 20);

  __m512i h0 = _mm512_setr_epi64(static_cast<long long>(h.l0), 0, 0, 0, 0, 0, 0, 0);
  __m512i h1 = _mm512_setr_epi64(static_cast<long long>(h.l1), 0, 0, 0, 0, 0, 0, 0);
  __m512i h2 = _mm512_setr_epi64(static_cast<long long>(h.l2), 0, 0, 0, 0, 0, 0, 0);
  for (size_t g = 0; g < groups; g++, m += 128) {
    __m512i a = _mm512_loadu_si512(m), b = _mm512_loadu_si512(m + 64);
    __m512i lo = _mm512_permutex2var_epi64(a, idxLo, b);
    __m512i hi = _mm512_permutex2var_epi64(a, idxHi, b);
    h0 = _mm512_add_epi64(h0, _mm512_and_si512(lo, m44));
    h1 = _mm512_add_epi64(
        h1, _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44));
    h2 = _mm512_add_epi64(h2, _mm512_or_si512(_mm512_srli_epi64(hi, 24), hibit));
    const bool last = g + 1 == groups;
    const __m512i R0 = last ? q0 : r0, R1 = last ? q1 : r1, R2 = last ? q2 : r2;
    const __m512i S1 = last ? t1 : s1, S2 = last ? t2 : s2;
    // Products split at bit 52: lo parts at the limb's weight, hi parts
    // 2^52 above it.
    __m512i d0l = _mm512_madd52lo_epu64(zero, h0, R0), d0h = _mm512_madd52hi_epu64(zero, h0, R0);
    __m512i d1l = _mm512_madd52lo_epu64(zero, h0, R1), d1h = _mm512_madd52hi_epu64(zero, h0, R1);
    __m512i d2l = _mm512_madd52lo_epu64(zero, h0, R2), d2h = _mm512_madd52hi_epu64(zero, h0, R2);
    d0l = _mm512_madd52lo_epu64(d0l, h1, S2), d0h = _mm512_madd52hi_epu64(d0h, h1, S2);
    d1l = _mm512_madd52lo_epu64(d1l, h1, R0), d1h = _mm512_madd52hi_epu64(d1h, h1, R0);
    d2l = _mm512_madd52lo_epu64(d2l, h1, R1), d2h = _mm512_madd52hi_epu64(d2h, h1, R1);
    d0l = _mm512_madd52lo_epu64(d0l, h2, S1), d0h = _mm512_madd52hi_epu64(d0h, h2, S1);
    d1l = _mm512_madd52lo_epu64(d1l, h2, S2), d1h = _mm512_madd52hi_epu64(d1h, h2, S2);
    d2l = _mm512_madd52lo_epu64(d2l, h2, R0), d2h = _mm512_madd52hi_epu64(d2h, h2, R0);
    // Carries: limbs sit 44 bits apart, so a hi part moves up 8 bits into
    // the next limb (10 past the top limb, where 2^130 = 5).
    __m512i c = _mm512_add_epi64(_mm512_srli_epi64(d0l, 44), _mm512_slli_epi64(d0h, 8));
    h0 = _mm512_and_si512(d0l, m44);
    d1l = _mm512_add_epi64(d1l, c);
    c = _mm512_add_epi64(_mm512_srli_epi64(d1l, 44), _mm512_slli_epi64(d1h, 8));
    h1 = _mm512_and_si512(d1l, m44);
    d2l = _mm512_add_epi64(d2l, c);
    c = _mm512_add_epi64(_mm512_srli_epi64(d2l, 42), _mm512_slli_epi64(d2h, 10));
    h2 = _mm512_and_si512(d2l, m42);
    h0 = _mm512_add_epi64(h0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    c = _mm512_srli_epi64(h0, 44);
    h0 = _mm512_and_si512(h0, m44);
    h1 = _mm512_add_epi64(h1, c);
  }
  Limbs out{static_cast<uint64_t>(_mm512_reduce_add_epi64(h0)), static_cast<uint64_t>(_mm512_reduce_add_epi64(h1)),
            static_cast<uint64_t>(_mm512_reduce_add_epi64(h2))};
  uint64_t c = out.l0 >> 44;
  out.l0 &= kM44;
  out.l1 += c;
  c = out.l1 >> 44;
  out.l1 &= kM44;
  out.l2 += c;
  c = out.l2 >> 42;
  out.l2 &= kM42;
  out.l0 += c * 5;
  c = out.l0 >> 44;
  out.l0 &= kM44;
  out.l1 += c;
  return out;
}

// Below this many blocks the eight-way setup (seven multiplications for
// the powers of r) costs more than it saves.
constexpr size_t kVectorBlocks = 16;

void Poly::blocks(const uint8_t* m, size_t n) {
  if (n >= kVectorBlocks) {
    size_t groups = n / 8;
    h = vectorBlocks(h, r, m, groups);
    m += groups * 128;
    n -= groups * 8;
  }
  scalarBlocks(m, n);
}

// The tag over ad and the ciphertext, each zero-padded to 16 bytes, then
// both lengths.
void tagOf(const uint8_t polyKey[32], const uint8_t* ad, size_t adLen, const uint8_t* ct, size_t len,
           uint8_t tag[16]) {
  Poly p(polyKey);
  p.blocks(ad, adLen / 16);
  p.padded(ad + adLen / 16 * 16, adLen % 16);
  p.blocks(ct, len / 16);
  p.padded(ct + len / 16 * 16, len % 16);
  uint8_t lens[16];
  uint64_t a = adLen, l = len;
  std::memcpy(lens, &a, 8);
  std::memcpy(lens + 8, &l, 8);
  p.scalarBlocks(lens, 1);
  p.finish(tag);
  explicit_bzero(&p, sizeof p);
}

}  // namespace

bool available() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512ifma");
  }();
  return ok;
}

VT void seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t len, const uint8_t* ad,
             size_t adLen, uint8_t* out, uint8_t tag[16]) {
  uint32_t st[16];
  chachaInit(st, key, nonce);
  FirstPass first;
  first.make(st, len);
  chachaXor(st, first, in, out, len);
  tagOf(first.polyKey(), ad, adLen, out, len, tag);
  explicit_bzero(first.ks, sizeof first.ks);
  explicit_bzero(st, sizeof st);
}

VT bool open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* in, size_t clen, const uint8_t* ad,
             size_t adLen, const uint8_t tag[16], uint8_t* out) {
  uint32_t st[16];
  chachaInit(st, key, nonce);
  FirstPass first;
  first.make(st, clen);
  uint8_t want[16];
  tagOf(first.polyKey(), ad, adLen, in, clen, want);
  bool ok = CRYPTO_memcmp(want, tag, 16) == 0;
  if (ok && out) chachaXor(st, first, in, out, clen);
  explicit_bzero(first.ks, sizeof first.ks);
  explicit_bzero(st, sizeof st);
  return ok;
}

}  // namespace vintrel::wireguard::noise::avx512
