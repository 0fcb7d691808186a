// The device approver's records on the wire: a key held in the machine's
// authenticator, the signatures it makes, and the short form of a key that
// people compare.
#pragma once

#include <string>

#include "base/codec.h"
#include "base/json.h"

namespace vintrel::approver {

// An approver key as this machine sends it; both keys always written.
struct Key {
  base::Bytes publicKey;  // standard base64 on the wire
  std::string format;

  base::json::Value toJSON() const;
  static Key fromJSON(const base::json::Value& v);
  bool operator==(const Key&) const = default;
};

// A signature of the approver; authenticatorData and clientDataJson are
// left out when empty.
struct Signature {
  std::string format;
  base::Bytes authenticatorData;
  base::Bytes clientDataJson;
  base::Bytes signature;

  base::json::Value toJSON() const;
  static Signature fromJSON(const base::json::Value& v);
  bool operator==(const Signature&) const = default;
};

// The first 6 bytes of the key's SHA-256 digest as 12 lower-case
// hexadecimal digits in three groups of four: "e3b0 c442 98fc".
std::string Fingerprint(std::span<const uint8_t> key);

}  // namespace vintrel::approver
