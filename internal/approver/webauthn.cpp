#include "approver/webauthn.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

#include "base/json.h"

namespace vintrel::approver {

namespace {

// CBOR major types.
constexpr uint8_t kUint = 0, kNegInt = 1, kByteString = 2, kTextString = 3, kArray = 4, kMap = 5, kTag = 6,
                  kSimple = 7;
// Items inside a skipped value may nest this deep.
constexpr int kMaxSkipDepth = 8;
// COSE key labels and the values of an ES256 key on P-256.
constexpr int64_t kLabelKty = 1, kLabelAlg = 3, kLabelCrv = -1, kLabelX = -2, kLabelY = -3;
constexpr int64_t kKtyEC2 = 2, kAlgES256 = -7, kCrvP256 = 1;
constexpr size_t kCoordLen = 32;

const base::Sentinel ErrMalformedCBOR{"malformed CBOR"};

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkeyFree>;
struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using mdCtx = std::unique_ptr<EVP_MD_CTX, mdCtxFree>;

// The public key of a 65-byte point, null when it isn't one of P-256.
pkey pointKey(std::span<const uint8_t> point) {
  if (point.size() != kPublicKeyLen || point[0] != 0x04) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  pkey key(k);
  // fromdata takes any encoding of the right length; the point must also
  // lie on the curve.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

std::string clientData(std::string_view type, std::string_view challenge, std::string_view host) {
  base::json::Value v = base::json::Value::object();
  v["type"] = type;
  v["challenge"] = challenge;
  v["origin"] = approvalsOrigin(host);
  v["crossOrigin"] = false;
  return base::json::compact(v);
}

void putHead(base::Bytes& out, uint8_t major, uint64_t v) {
  if (v < 24) {
    out.push_back(uint8_t(major << 5 | v));
  } else {
    out.push_back(uint8_t(major << 5 | 24));
    out.push_back(uint8_t(v));
  }
}

void putInt(base::Bytes& out, int64_t v) {
  if (v >= 0)
    putHead(out, kUint, uint64_t(v));
  else
    putHead(out, kNegInt, uint64_t(-1 - v));
}

}  // namespace

std::string approvalsOrigin(std::string_view host) { return "https://" + std::string(host); }

std::string ClientDataJSON(std::string_view message, std::string_view host) {
  return clientData("webauthn.get", base::base64Encode(message, base::Base64::UrlRaw), host);
}

std::string createClientDataJSON(std::span<const uint8_t> challenge, std::string_view host) {
  return clientData("webauthn.create", base::base64Encode(challenge, base::Base64::UrlRaw), host);
}

// -- CBOR ---------------------------------------------------------------------

base::Result<cborReader::headValue> cborReader::head() {
  if (pos_ >= data_.size()) return base::fail(ErrMalformedCBOR);
  uint8_t b = data_[pos_++];
  headValue h{uint8_t(b >> 5), uint64_t(b & 0x1f)};
  if (h.value < 24) return h;
  if (h.value > 27) return base::fail(ErrMalformedCBOR);
  size_t n = size_t(1) << (h.value - 24);
  if (data_.size() - pos_ < n) return base::fail(ErrMalformedCBOR);
  h.value = 0;
  for (size_t i = 0; i < n; i++) h.value = h.value << 8 | data_[pos_++];
  return h;
}

base::Result<int64_t> cborReader::int_() {
  VASSIGN(headValue h, head());
  if ((h.major != kUint && h.major != kNegInt) || h.value > (uint64_t(1) << 62)) return base::fail(ErrMalformedCBOR);
  return h.major == kUint ? int64_t(h.value) : -1 - int64_t(h.value);
}

base::Result<base::Bytes> cborReader::bytes() {
  VASSIGN(headValue h, head());
  if (h.major != kByteString || h.value > data_.size() - pos_) return base::fail(ErrMalformedCBOR);
  base::Bytes out(data_.begin() + pos_, data_.begin() + pos_ + h.value);
  pos_ += h.value;
  return out;
}

base::Status cborReader::skip(int depth) {
  if (depth > kMaxSkipDepth) return base::fail(ErrMalformedCBOR);
  VASSIGN(headValue h, head());
  switch (h.major) {
    case kUint:
    case kNegInt:
    case kSimple:
      return {};
    case kByteString:
    case kTextString:
      if (h.value > data_.size() - pos_) return base::fail(ErrMalformedCBOR);
      pos_ += h.value;
      return {};
    case kArray:
    case kMap: {
      // A count beyond the whole input can't be real, and would spin long.
      if (h.value > data_.size()) return base::fail(ErrMalformedCBOR);
      uint64_t items = h.major == kMap ? 2 * h.value : h.value;
      for (uint64_t i = 0; i < items; i++) VTRY(skip(depth + 1));
      return {};
    }
    case kTag:
      return skip(depth + 1);
  }
  return base::fail(ErrMalformedCBOR);
}

// -- keys ---------------------------------------------------------------------

base::Status publicKey(std::span<const uint8_t> point) {
  if (!pointKey(point)) return base::fail(base::Error("not a P-256 point"));
  return {};
}

base::Result<base::Bytes> ParseCOSEKey(std::span<const uint8_t> data) {
  cborReader r(data);
  auto h = r.head();
  if (!h || h->major != kMap) return base::fail(base::Error("the credential's key isn't a COSE key"));
  int64_t kty = 0, alg = 0, crv = 0;
  base::Bytes x, y;
  for (uint64_t i = 0; i < h->value; i++) {
    auto label = r.int_();
    if (!label) return base::fail(base::Error("the COSE key has a key that isn't a number"));
    bool ok = true;
    if (*label == kLabelX || *label == kLabelY) {
      auto b = r.bytes();
      ok = b.has_value();
      if (ok) (*label == kLabelX ? x : y) = std::move(*b);
    } else if (*label == kLabelKty || *label == kLabelAlg || *label == kLabelCrv) {
      auto n = r.int_();
      ok = n.has_value();
      if (ok) (*label == kLabelKty ? kty : *label == kLabelAlg ? alg : crv) = *n;
    } else {
      ok = r.skip(0).has_value();
    }
    if (!ok) return base::fail(base::Error("the COSE key is malformed"));
  }
  if (kty != kKtyEC2 || alg != kAlgES256 || crv != kCrvP256 || x.size() != kCoordLen || y.size() != kCoordLen)
    return base::fail(base::Error("the credential's key isn't ES256 on P-256"));
  base::Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  if (!publicKey(point)) return base::fail(base::Error("the public key isn't a P-256 point"));
  return point;
}

base::Result<base::Bytes> PublicKeyFromAuthData(std::span<const uint8_t> data, std::string_view host) {
  if (data.size() < kAuthDataCredentialAt) return base::fail(base::Error("the authenticator data is too short"));
  base::Bytes want = sha256(base::asBytes(host));
  if (!std::equal(want.begin(), want.end(), data.begin()))
    return base::fail(base::Error("the credential is for another site"));
  uint8_t flags = data[32];
  if (!(flags & kFlagAttested)) return base::fail(base::Error("the authenticator data has no credential"));
  if (!(flags & kFlagUserVerified))
    return base::fail(base::Error("the credential was made without the person confirming"));
  size_t idLen = size_t(data[53]) << 8 | data[54];
  if (data.size() - kAuthDataCredentialAt < idLen) return base::fail(base::Error("the authenticator data is cut short"));
  return ParseCOSEKey(data.subspan(kAuthDataCredentialAt + idLen));
}

// -- the authenticator's side ---------------------------------------------------

base::Bytes sha256(std::span<const uint8_t> data) {
  base::Bytes md(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  return md;
}

base::Bytes encodeCOSEKey(std::span<const uint8_t> point) {
  base::Bytes out;
  putHead(out, kMap, 5);
  putInt(out, kLabelKty);
  putInt(out, kKtyEC2);
  putInt(out, kLabelAlg);
  putInt(out, kAlgES256);
  putInt(out, kLabelCrv);
  putInt(out, kCrvP256);
  putInt(out, kLabelX);
  putHead(out, kByteString, kCoordLen);
  out.insert(out.end(), point.begin() + 1, point.begin() + 1 + kCoordLen);
  putInt(out, kLabelY);
  putHead(out, kByteString, kCoordLen);
  out.insert(out.end(), point.begin() + 1 + kCoordLen, point.end());
  return out;
}

base::Bytes authenticatorData(std::string_view host, uint8_t flags, uint32_t counter) {
  base::Bytes out = sha256(base::asBytes(host));
  out.push_back(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(counter >> shift));
  return out;
}

base::Bytes attestedAuthenticatorData(std::string_view host, uint8_t flags, uint32_t counter,
                                      std::span<const uint8_t> credentialId, std::span<const uint8_t> point) {
  base::Bytes out = authenticatorData(host, uint8_t(flags | kFlagAttested), counter);
  out.resize(out.size() + 16, 0);  // no attestation, so no AAGUID
  out.push_back(uint8_t(credentialId.size() >> 8));
  out.push_back(uint8_t(credentialId.size()));
  out.insert(out.end(), credentialId.begin(), credentialId.end());
  base::Bytes cose = encodeCOSEKey(point);
  out.insert(out.end(), cose.begin(), cose.end());
  return out;
}

base::Bytes signedBytes(std::span<const uint8_t> authData, std::span<const uint8_t> clientData) {
  base::Bytes out(authData.begin(), authData.end());
  base::Bytes h = sha256(clientData);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

base::Result<es256Key> newES256Key() {
  pkey k(EVP_EC_gen("P-256"));
  if (!k) return base::fail(base::Error("make a P-256 key"));
  es256Key out;
  out.point.resize(kPublicKeyLen);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, out.point.data(), out.point.size(), &n) != 1 ||
      n != kPublicKeyLen)
    return base::fail(base::Error("read the new key's public point"));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(k.get()),
                                                                               PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
  if (len <= 0) return base::fail(base::Error("encode the new key"));
  out.pkcs8.assign(der, der + len);
  OPENSSL_clear_free(der, size_t(len));
  return out;
}

base::Result<base::Bytes> signES256(std::span<const uint8_t> pkcs8, std::span<const uint8_t> data) {
  const unsigned char* p = pkcs8.data();
  pkey k(d2i_AutoPrivateKey(nullptr, &p, long(pkcs8.size())));
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return base::fail(base::Error("the stored key is damaged"));
  mdCtx ctx(EVP_MD_CTX_new());
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
    return base::fail(base::Error("sign"));
  base::Bytes sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) return base::fail(base::Error("sign"));
  sig.resize(n);
  return sig;
}

bool verifyES256(std::span<const uint8_t> point, std::span<const uint8_t> data, std::span<const uint8_t> sig) {
  pkey k = pointKey(point);
  mdCtx ctx(EVP_MD_CTX_new());
  if (!k || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

}  // namespace vintrel::approver
