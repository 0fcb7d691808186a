// The WebAuthn forms of an approver key: the client data that is signed,
// the authenticator data and COSE key of a new credential, and ES256
// signatures over authenticator data and the client data's digest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/codec.h"
#include "base/error.h"

namespace vintrel::approver {

// The relying party every approver key is made for, unless the build names
// another: its host is the relying-party id, "https://" + host the origin.
inline constexpr char kDefaultApprovalsHost[] = "approvals.velmora.net";
inline constexpr char kFormatWebAuthn[] = "webauthn";
// An uncompressed P-256 point: 0x04, X, Y.
inline constexpr size_t kPublicKeyLen = 65;
// Authenticator data flags.
inline constexpr uint8_t kFlagUserPresent = 0x01;
inline constexpr uint8_t kFlagUserVerified = 0x04;
inline constexpr uint8_t kFlagAttested = 0x40;
// Ahead of the credential data: rpIdHash, flags, counter.
inline constexpr size_t kAuthDataHeadLen = 37;
// Ahead of the credential id: the head, AAGUID and the id's length.
inline constexpr size_t kAuthDataCredentialAt = 55;

std::string approvalsOrigin(std::string_view host);

// {"type":"webauthn.get","challenge":<base64url of message>,"origin":...,
// "crossOrigin":false}, without spaces: the exact bytes that are signed.
std::string ClientDataJSON(std::string_view message, std::string_view host);
// The same for a new credential, with a challenge of its own.
std::string createClientDataJSON(std::span<const uint8_t> challenge, std::string_view host);

// The 65-byte public key of a new credential's authenticator data, made for
// host and with the person's confirmation.
base::Result<base::Bytes> PublicKeyFromAuthData(std::span<const uint8_t> data, std::string_view host);
// The 65-byte key of an ES256 COSE key on P-256.
base::Result<base::Bytes> ParseCOSEKey(std::span<const uint8_t> data);
// Fails unless the 65 bytes are a point of P-256.
base::Status publicKey(std::span<const uint8_t> point);

// A minimal CBOR reader over a byte string; every failure is "malformed CBOR".
class cborReader {
 public:
  explicit cborReader(std::span<const uint8_t> data) : data_(data) {}
  struct headValue {
    uint8_t major = 0;
    uint64_t value = 0;
  };
  base::Result<headValue> head();
  base::Result<int64_t> int_();
  base::Result<base::Bytes> bytes();
  base::Status skip(int depth);
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// -- the authenticator's side ------------------------------------------------

// The COSE form (kty 2, alg -7, crv 1, x, y) of a 65-byte P-256 point.
base::Bytes encodeCOSEKey(std::span<const uint8_t> point);
// rpIdHash, flags, the big-endian counter, and for a new credential the
// zero AAGUID, the id's length, the id and its COSE key.
base::Bytes authenticatorData(std::string_view host, uint8_t flags, uint32_t counter);
base::Bytes attestedAuthenticatorData(std::string_view host, uint8_t flags, uint32_t counter,
                                      std::span<const uint8_t> credentialId, std::span<const uint8_t> point);
// What an assertion signs: authenticatorData || SHA-256(clientData).
base::Bytes signedBytes(std::span<const uint8_t> authData, std::span<const uint8_t> clientData);
base::Bytes sha256(std::span<const uint8_t> data);

// A new P-256 key: its PKCS#8 DER private key and its 65-byte public point.
struct es256Key {
  base::Bytes pkcs8;
  base::Bytes point;
};
base::Result<es256Key> newES256Key();
// A DER ECDSA signature with SHA-256 over data.
base::Result<base::Bytes> signES256(std::span<const uint8_t> pkcs8, std::span<const uint8_t> data);
// Whether sig (DER) is point's ECDSA SHA-256 signature over data.
bool verifyES256(std::span<const uint8_t> point, std::span<const uint8_t> data, std::span<const uint8_t> sig);

}  // namespace vintrel::approver
