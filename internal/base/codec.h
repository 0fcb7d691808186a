// Base64, base32 and hexadecimal texts of byte strings (RFC 4648).
// Decoders are strict: only the one canonical text of a byte string is
// accepted, so a key has exactly one spelling.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vintrel::base {

using Bytes = std::vector<uint8_t>;

// Views of text as bytes and of bytes as text, without copying.
inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct DecodeOptions {
  // Drops '\r' and '\n' anywhere in the text before decoding (for texts a
  // person pasted). Everything else outside the alphabet stays an error.
  bool skipLineBreaks = false;
};

enum class Base64 {
  Std,     // RFC 4648 section 4, "=" padding
  StdRaw,  // section 4, no padding
  Url,     // section 5 ("-" and "_"), "=" padding
  UrlRaw,  // section 5, no padding
};

std::string base64Encode(std::span<const uint8_t> data, Base64 kind = Base64::Std);
inline std::string base64Encode(std::string_view data, Base64 kind = Base64::Std) {
  return base64Encode(asBytes(data), kind);
}
// Refuses characters outside the alphabet (blanks and line breaks included),
// missing, extra or misplaced padding, padding in the raw forms, and non-zero
// spare bits in the last character: "illegal base64 data at input byte N".
Result<Bytes> base64Decode(std::string_view text, Base64 kind = Base64::Std, DecodeOptions o = {});

enum class Base32 {
  Std,     // RFC 4648 section 6 (A-Z, 2-7), "=" padding
  StdRaw,  // section 6, no padding
};

std::string base32Encode(std::span<const uint8_t> data, Base32 kind = Base32::Std);
inline std::string base32Encode(std::string_view data, Base32 kind = Base32::Std) {
  return base32Encode(asBytes(data), kind);
}
// Upper-case alphabet only; same strictness as base64Decode:
// "illegal base32 data at input byte N".
Result<Bytes> base32Decode(std::string_view text, Base32 kind = Base32::Std, DecodeOptions o = {});

// Lower-case hexadecimal digits.
std::string hexEncode(std::span<const uint8_t> data);
inline std::string hexEncode(std::string_view data) { return hexEncode(asBytes(data)); }
// Accepts both cases; refuses odd lengths ("odd length hex string") and other
// characters ("invalid hex data at input byte N").
Result<Bytes> hexDecode(std::string_view text);

}  // namespace vintrel::base
