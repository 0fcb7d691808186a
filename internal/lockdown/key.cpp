#include "lockdown/key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"

namespace vintrel::lockdown {

namespace {

constexpr std::string_view kPrefix = "vmk_";
constexpr size_t kGroup = 5;
constexpr size_t kSignedPart = 42;

// The body's characters: letters A to Z and digits 2 to 7 (RFC 4648).
constexpr size_t kBodyChars = 55;

bool isBase32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// What a mistyped character was probably meant to be.
std::string_view lookalike(char c) {
  switch (c) {
    case '0':
      return " (the letter O?)";
    case '1':
      return " (the letter I or L?)";
    case '8':
      return " (the letter B?)";
    default:
      return "";
  }
}

void randomFill(std::span<uint8_t> out) {
  // Without secure randomness no key or nonce is safe to make.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace

Key NewKey() {
  Key k;
  randomFill(k);
  return k;
}

std::string FormatKey(std::span<const uint8_t> key) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  base::Bytes b(key.begin(), key.end());
  b.push_back(digest[0]);
  b.push_back(digest[1]);
  std::string body = base::base32Encode(b, base::Base32::StdRaw);
  std::string out(kPrefix);
  for (size_t at = 0; at < body.size(); at += kGroup) {
    if (at > 0) out += '-';
    out += body.substr(at, kGroup);
  }
  return out;
}

base::Result<Key> ParseKey(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  if (t.size() < kPrefix.size()) return base::fail(ErrNotAKey);
  for (size_t i = 0; i < kPrefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(t[i])) != kPrefix[i]) return base::fail(ErrNotAKey);
  // Every refusal stays ErrNotAKey; the text says what is wrong.
  auto refuse = [](std::string msg) { return base::fail(base::Error(ErrNotAKey, std::move(msg))); };
  std::string body;
  for (char c : t.substr(kPrefix.size())) {
    if (c == '-' || c == ' ' || c == '\r' || c == '\n') continue;
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!isBase32(u))
      return refuse(fmt::format(
          "the emergency key holds {} in group {}, which no key does: keys use only the letters A to Z and the "
          "digits 2 to 7{}; check it for typos",
          base::quote(std::string(1, c)), body.size() / kGroup + 1, lookalike(c)));
    body += u;
  }
  if (body.size() < kBodyChars)
    return refuse(fmt::format(
        "the emergency key is too short: it has {} of its {} letters and digits (a group or a character is missing); "
        "check it for typos",
        body.size(), kBodyChars));
  if (body.size() > kBodyChars)
    return refuse(fmt::format(
        "the emergency key is too long: it has {} letters and digits where a key has {} (a group or a character too "
        "many); check it for typos",
        body.size(), kBodyChars));
  auto raw = base::base32Decode(body, base::Base32::StdRaw);
  bool matches = false;
  if (raw && raw->size() == kKeySize + 2) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(raw->data(), kKeySize, digest);
    matches = (*raw)[kKeySize] == digest[0] && (*raw)[kKeySize + 1] == digest[1];
  }
  if (!matches)
    return refuse(
        "the emergency key has a typo: its letters and digits don't match its built-in check; compare it with the key "
        "you wrote down");
  Key k;
  std::copy_n(raw->begin(), kKeySize, k.begin());
  return k;
}

std::array<uint8_t, 32> knockMAC(const Key& key, std::span<const uint8_t> signedPart) {
  std::array<uint8_t, 32> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), signedPart.data(), signedPart.size(), mac.data(), &n);
  return mac;
}

Knock MakeKnock(const Key& key, base::SysTime now, const netip::Addr& addr) {
  Knock k{};
  k[0] = kKnockFormat;
  auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  for (int i = 0; i < 8; i++) k[1 + i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  randomFill(std::span(k).subspan(9, 16));
  if (!addr.valid()) {
    k[25] = 1;
  } else {
    k[25] = 0;
    auto b = addr.as16();
    std::copy(b.begin(), b.end(), k.begin() + 26);
  }
  auto mac = knockMAC(key, std::span(k).first(kSignedPart));
  std::copy(mac.begin(), mac.end(), k.begin() + kSignedPart);
  return k;
}

}  // namespace vintrel::lockdown
