#include "approver/approver.h"

#include <openssl/evp.h>

namespace vintrel::approver {

namespace json = base::json;
using json::Value;

namespace {

// Standard base64 text; a member that isn't reads as empty.
base::Bytes getBytes(const Value& v, std::string_view key) {
  auto s = json::getString(v, key);
  if (!s) return {};
  return base::base64Decode(*s).value_or(base::Bytes{});
}

}  // namespace

Value Key::toJSON() const {
  Value v = Value::object();
  v["publicKey"] = base::base64Encode(publicKey);
  v["format"] = format;
  return v;
}

Key Key::fromJSON(const Value& v) { return Key{getBytes(v, "publicKey"), json::stringOr(v, "format")}; }

Value Signature::toJSON() const {
  Value v = Value::object();
  v["format"] = format;
  if (!authenticatorData.empty()) v["authenticatorData"] = base::base64Encode(authenticatorData);
  if (!clientDataJson.empty()) v["clientDataJson"] = base::base64Encode(clientDataJson);
  v["signature"] = base::base64Encode(signature);
  return v;
}

Signature Signature::fromJSON(const Value& v) {
  return Signature{json::stringOr(v, "format"), getBytes(v, "authenticatorData"), getBytes(v, "clientDataJson"),
                   getBytes(v, "signature")};
}

std::string Fingerprint(std::span<const uint8_t> key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex = base::hexEncode(std::span<const uint8_t>(md, 6));
  return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4);
}

}  // namespace vintrel::approver
