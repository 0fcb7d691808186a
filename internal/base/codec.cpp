#include "base/codec.h"

#include <array>

namespace vintrel::base {
namespace {

constexpr std::string_view kStd64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStd32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kHex = "0123456789abcdef";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); i++) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr DecodeTable kStd64Table = makeTable(kStd64);
constexpr DecodeTable kUrl64Table = makeTable(kUrl64);
constexpr DecodeTable kStd32Table = makeTable(kStd32);

// One radix-2^bits code: groups of groupChars characters carry groupBytes
// bytes (4/3 for base64, 8/5 for base32).
struct Code {
  std::string_view name;
  std::string_view alphabet;
  const DecodeTable* table;
  int bits;
  size_t groupChars;
  size_t groupBytes;
  bool padded;
};

Code code64(Base64 k) {
  bool url = k == Base64::Url || k == Base64::UrlRaw;
  bool padded = k == Base64::Std || k == Base64::Url;
  return {"base64", url ? kUrl64 : kStd64, url ? &kUrl64Table : &kStd64Table, 6, 4, 3, padded};
}
Code code32(Base32 k) { return {"base32", kStd32, &kStd32Table, 5, 8, 5, k == Base32::Std}; }

std::string encode(const Code& c, std::span<const uint8_t> data) {
  std::string out;
  size_t groups = (data.size() + c.groupBytes - 1) / c.groupBytes;
  out.reserve(groups * c.groupChars);
  for (size_t i = 0; i < data.size(); i += c.groupBytes) {
    size_t n = std::min(c.groupBytes, data.size() - i);
    uint64_t acc = 0;
    for (size_t k = 0; k < c.groupBytes; k++) acc = acc << 8 | (k < n ? data[i + k] : 0);
    // Characters that carry at least one bit of the n bytes.
    size_t chars = (n * 8 + c.bits - 1) / c.bits;
    uint64_t mask = (1u << c.bits) - 1;
    for (size_t k = 0; k < chars; k++) {
      int shift = static_cast<int>((c.groupChars - 1 - k) * c.bits);
      out.push_back(c.alphabet[(acc >> shift) & mask]);
    }
    if (c.padded) out.append(c.groupChars - chars, '=');
  }
  return out;
}

// Bytes carried by a final group of `chars` characters, or 0 when no byte
// count encodes to exactly that many characters.
size_t partialBytes(const Code& c, size_t chars) {
  for (size_t n = 1; n < c.groupBytes; n++)
    if ((n * 8 + c.bits - 1) / c.bits == chars) return n;
  return 0;
}

Result<Bytes> decode(const Code& c, std::string_view text, DecodeOptions o) {
  // Offsets in errors refer to the text as given, line breaks included.
  std::string kept;
  std::vector<size_t> origin;
  std::string_view s = text;
  if (o.skipLineBreaks && s.find_first_of("\r\n") != std::string_view::npos) {
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '\r' || text[i] == '\n') continue;
      kept.push_back(text[i]);
      origin.push_back(i);
    }
    s = kept;
  }
  auto bad = [&](size_t pos) {
    size_t at = pos < origin.size() ? origin[pos] : (origin.empty() ? pos : text.size());
    return fail(errorf("illegal {} data at input byte {}", c.name, at));
  };

  Bytes out;
  out.reserve(s.size() * c.bits / 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    size_t count = 0;
    uint64_t acc = 0;
    while (count < c.groupChars && i < s.size()) {
      int v = (*c.table)[static_cast<uint8_t>(s[i])];
      if (v < 0) {
        if (s[i] == '=' && c.padded) break;
        return bad(i);
      }
      acc = acc << c.bits | static_cast<uint64_t>(v);
      count++;
      i++;
    }
    size_t nbytes = c.groupBytes;
    if (count < c.groupChars) {
      nbytes = partialBytes(c, count);
      bool atPad = i < s.size();
      if (nbytes == 0) return bad(atPad ? i : start);
      if (c.padded) {
        if (!atPad) return bad(s.size());  // padding missing
        for (size_t k = count; k < c.groupChars; k++, i++) {
          if (i >= s.size()) return bad(s.size());
          if (s[i] != '=') return bad(i);
        }
        if (i < s.size()) return bad(i);  // anything after the padding
      }
    }
    // The spare low bits of the last character must be zero.
    int spare = static_cast<int>(count * c.bits - nbytes * 8);
    if (acc & ((uint64_t{1} << spare) - 1)) return bad(start + count - 1);
    acc >>= spare;
    for (size_t k = 0; k < nbytes; k++) out.push_back(static_cast<uint8_t>(acc >> ((nbytes - 1 - k) * 8)));
  }
  return out;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> data, Base64 kind) { return encode(code64(kind), data); }
Result<Bytes> base64Decode(std::string_view text, Base64 kind, DecodeOptions o) {
  return decode(code64(kind), text, o);
}
std::string base32Encode(std::span<const uint8_t> data, Base32 kind) { return encode(code32(kind), data); }
Result<Bytes> base32Decode(std::string_view text, Base32 kind, DecodeOptions o) {
  return decode(code32(kind), text, o);
}

std::string hexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i++)
    if (nibble(text[i]) < 0) return failf("invalid hex data at input byte {}", i);
  if (text.size() % 2) return failf("odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return out;
}

}  // namespace vintrel::base
