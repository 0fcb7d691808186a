#include "disco/disco.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

namespace vintrel::disco {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kInfo[] = "vintrel disco v1";  // 16 bytes, no terminator used

std::string b64encode(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding. Strict also refuses non-zero spare bits in
// the last character, so every key has exactly one text form.
base::Result<std::vector<uint8_t>> b64decode(std::string_view s, bool strict) {
  if (s.size() % 4 != 0) return base::failf("illegal base64 data at input byte {}", s.size() / 4 * 4);
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad || (v[j] = b64val(c)) < 0) return base::failf("illegal base64 data at input byte {}", i + j);
    }
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(uint8_t(w >> 16));
    if (pad < 2) out.push_back(uint8_t(w >> 8));
    if (pad < 1) out.push_back(uint8_t(w));
    if (strict && ((pad == 1 && (w & 0xff)) || (pad == 2 && (w & 0xffff))))
      return base::failf("illegal base64 data at input byte {}", i + 3 - pad);
  }
  return out;
}

base::Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return base::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::errorf("{}: {}", what, buf);
}

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxDel {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, PctxDel>;

// One cipher context per thread: sealing runs on every disco datagram, and
// a context per call would allocate each time.
EVP_CIPHER_CTX* gcmCtx() {
  struct Holder {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~Holder() { EVP_CIPHER_CTX_free(c); }
  };
  thread_local Holder h;
  return h.c;
}

void putAddrPort(std::vector<uint8_t>& out, const netip::AddrPort& ap) {
  auto b = ap.addr.as16();  // IPv4 as ::ffff:a.b.c.d, zone dropped
  if (!ap.addr.valid()) b = {};
  out.insert(out.end(), b.begin(), b.end());
  out.push_back(uint8_t(ap.port >> 8));
  out.push_back(uint8_t(ap.port));
}

netip::AddrPort getAddrPort(const uint8_t* p) {
  netip::Addr a = netip::Addr::from16(p).unmap();
  return {a, uint16_t(p[16] << 8 | p[17])};
}

void getEndpoints(std::span<const uint8_t> body, Message& m) {
  while (body.size() >= 18 && m.Endpoints.size() < kMaxEndpoints) {
    auto ap = getAddrPort(body.data());
    body = body.subspan(18);
    if (ap.port == 0) continue;
    m.Endpoints.push_back(ap);
  }
}

}  // namespace

bool Public::isZero() const {
  for (auto c : b)
    if (c) return false;
  return true;
}

std::string Public::String() const { return b64encode(b.data(), b.size()); }

Key::Key(const std::array<uint8_t, 32>& priv) : priv_(priv) {
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  size_t n = pub_.b.size();
  if (k) EVP_PKEY_get_raw_public_key(k.get(), pub_.b.data(), &n);
}

std::string Key::String() const { return b64encode(priv_.data(), priv_.size()); }

// A map brings every peer's key at once, so this is one X25519 and two
// HMACs straight through libsodium: OpenSSL's key objects and HKDF cost
// three times as much (a second scalar multiplication for the public key,
// provider look-ups).
base::Result<disco::Shared> Key::Shared(const disco::Public& peer) const {
  static const bool ready = sodium_init() >= 0;  // picks the fastest code for this CPU
  if (!ready) return base::fail(base::Error("ecdh: libsodium did not start"));
  std::array<uint8_t, 32> secret{};
  // libsodium refuses an all-zero result (a low-order point) itself.
  if (crypto_scalarmult_curve25519(secret.data(), priv_.data(), peer.b.data()) != 0)
    return base::fail(base::Error("ecdh: bad X25519 remote ECDH input: low order point"));

  // HKDF-SHA256 without salt, one block: T(1) = HMAC(PRK, info | 1).
  static constexpr uint8_t kZeroSalt[32] = {};
  uint8_t prk[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, kZeroSalt, sizeof kZeroSalt);
  crypto_auth_hmacsha256_update(&st, secret.data(), secret.size());
  crypto_auth_hmacsha256_final(&st, prk);
  std::array<uint8_t, 32> key{};
  static constexpr uint8_t kOne = 1;
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(kInfo), 16);
  crypto_auth_hmacsha256_update(&st, &kOne, 1);
  crypto_auth_hmacsha256_final(&st, key.data());
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(&st, sizeof st);
  return disco::Shared(key);
}

base::Result<Key> GenerateKey() {
  std::array<uint8_t, 32> priv{};
  if (RAND_bytes(priv.data(), priv.size()) != 1) return base::fail(sslError("generate disco key"));
  return Key(priv);
}

base::Result<Key> ParsePrivate(std::string_view text) {
  VASSIGN(auto b, b64decode(text, false));
  if (b.size() != 32) return base::fail(base::Error("ecdh: invalid private key size"));
  std::array<uint8_t, 32> priv{};
  std::memcpy(priv.data(), b.data(), 32);
  return Key(priv);
}

base::Result<Public> ParsePublic(std::string_view text) {
  auto b = b64decode(text, true);
  if (!b || b->size() != 32) return base::fail(base::Error("disco: public key must be base64 of 32 bytes"));
  Public p;
  std::memcpy(p.b.data(), b->data(), 32);
  return p;
}

std::vector<uint8_t> Encode(const Message& m) {
  std::vector<uint8_t> out;
  out.reserve(1 + kMaxEndpoints * 18);
  out.push_back(m.Type);
  switch (m.Type) {
    case kPing:
      out.insert(out.end(), m.TxID.begin(), m.TxID.end());
      break;
    case kPong:
      out.insert(out.end(), m.TxID.begin(), m.TxID.end());
      putAddrPort(out, m.Src);
      break;
    case kEndpoints:
    case kSprayGo:
      for (size_t i = 0; i < m.Endpoints.size() && i < kMaxEndpoints; ++i) putAddrPort(out, m.Endpoints[i]);
      break;
    case kSprayRequest:
      for (size_t i = 0; i < m.Ranges.size() && i < kMaxRanges; ++i) {
        auto [lo, hi] = m.Ranges[i];
        out.insert(out.end(), {uint8_t(lo >> 8), uint8_t(lo), uint8_t(hi >> 8), uint8_t(hi)});
      }
      break;
    default:
      break;
  }
  return out;
}

base::Result<Message> Decode(std::span<const uint8_t> b) {
  if (b.empty()) return base::fail(base::Error("disco: empty message"));
  Message m;
  m.Type = b[0];
  auto body = b.subspan(1);
  switch (m.Type) {
    case kPing:
      if (body.size() < 12) return base::fail(base::Error("disco: short ping"));
      std::memcpy(m.TxID.data(), body.data(), 12);
      return m;
    case kPong:
      if (body.size() < 30) return base::fail(base::Error("disco: short pong"));
      std::memcpy(m.TxID.data(), body.data(), 12);
      m.Src = getAddrPort(body.data() + 12);
      return m;
    case kEndpoints:
    case kSprayGo:
      getEndpoints(body, m);
      return m;
    case kSprayRequest:
      while (body.size() >= 4 && m.Ranges.size() < kMaxRanges) {
        uint16_t lo = uint16_t(body[0] << 8 | body[1]), hi = uint16_t(body[2] << 8 | body[3]);
        body = body.subspan(4);
        if (hi < lo) continue;
        m.Ranges.emplace_back(lo, hi);
      }
      return m;
    default:
      return base::fail(base::Error("disco: unknown message type"));
  }
}

namespace {

// nonce null: 12 fresh random bytes.
std::vector<uint8_t> seal(const disco::Shared& s, const Public& sender, const Message& m, const Nonce* nonce) {
  std::vector<uint8_t> plain = Encode(m);
  std::vector<uint8_t> out(kHeaderLen + plain.size() + kTagLen);
  std::memcpy(out.data(), kMagic, 6);
  std::memcpy(out.data() + 6, sender.b.data(), 32);
  if (nonce) {
    std::memcpy(out.data() + 38, nonce->data(), nonce->size());
  } else {
    RAND_bytes(out.data() + 38, 12);
  }
  EVP_CIPHER_CTX* c = gcmCtx();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, s.key().data(), out.data() + 38);
  EVP_EncryptUpdate(c, nullptr, &n, out.data(), kHeaderLen);
  EVP_EncryptUpdate(c, out.data() + kHeaderLen, &n, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + kHeaderLen + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + kHeaderLen + plain.size());
  return out;
}

}  // namespace

std::vector<uint8_t> Seal(const disco::Shared& s, const Public& sender, const Message& m) {
  return seal(s, sender, m, nullptr);
}

std::vector<uint8_t> sealWithNonce(const disco::Shared& s, const Public& sender, const Message& m,
                                   const Nonce& nonce) {
  return seal(s, sender, m, &nonce);
}

base::Result<Message> Open(const disco::Shared& s, std::span<const uint8_t> pkt) {
  if (pkt.size() <= kHeaderLen || std::memcmp(pkt.data(), kMagic, 6) != 0)
    return base::fail(base::Error("disco: not a disco packet"));
  size_t ctLen = pkt.size() - kHeaderLen;
  if (ctLen < kTagLen) return base::fail(base::Error("disco: bad seal"));
  size_t plainLen = ctLen - kTagLen;
  std::vector<uint8_t> plain(plainLen + 1);
  EVP_CIPHER_CTX* c = gcmCtx();
  int n = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, s.key().data(), pkt.data() + 38) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, pkt.data(), kHeaderLen) == 1 &&
            EVP_DecryptUpdate(c, plain.data(), &n, pkt.data() + kHeaderLen, int(plainLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen,
                                const_cast<uint8_t*>(pkt.data() + kHeaderLen + plainLen)) == 1 &&
            EVP_DecryptFinal_ex(c, plain.data() + n, &n) == 1;
  if (!ok) {
    ERR_clear_error();
    return base::fail(base::Error("disco: bad seal"));
  }
  plain.resize(plainLen);
  return Decode(plain);
}

bool Looks(std::span<const uint8_t> pkt) {
  return pkt.size() > kHeaderLen && std::memcmp(pkt.data(), kMagic, 6) == 0;
}

Public Sender(std::span<const uint8_t> pkt) {
  Public p;
  if (pkt.size() >= 38) std::memcpy(p.b.data(), pkt.data() + 6, 32);
  return p;
}

TxID NewTxID() {
  TxID t{};
  RAND_bytes(t.data(), t.size());
  return t;
}

}  // namespace vintrel::disco
