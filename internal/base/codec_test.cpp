#include "base/codec.h"

#include <random>

#include <gtest/gtest.h>

namespace vintrel::base {
namespace {

std::string str(const Bytes& b) { return std::string(asText(b)); }

Bytes seq(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// RFC 4648 section 10 test vectors.
TEST(Codec, RfcVectors) {
  struct Case {
    std::string_view in, b64, b64raw, b32, b32raw, hex;
  };
  const Case cases[] = {
      {"", "", "", "", "", ""},
      {"f", "Zg==", "Zg", "MY======", "MY", "66"},
      {"fo", "Zm8=", "Zm8", "MZXQ====", "MZXQ", "666f"},
      {"foo", "Zm9v", "Zm9v", "MZXW6===", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ=", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI======", "MZXW6YTBOI", "666f6f626172"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64Encode(c.in), c.b64);
    EXPECT_EQ(base64Encode(c.in, Base64::StdRaw), c.b64raw);
    EXPECT_EQ(base32Encode(c.in), c.b32);
    EXPECT_EQ(base32Encode(c.in, Base32::StdRaw), c.b32raw);
    EXPECT_EQ(hexEncode(c.in), c.hex);
    EXPECT_EQ(str(base64Decode(c.b64).value()), c.in);
    EXPECT_EQ(str(base64Decode(c.b64raw, Base64::StdRaw).value()), c.in);
    EXPECT_EQ(str(base32Decode(c.b32).value()), c.in);
    EXPECT_EQ(str(base32Decode(c.b32raw, Base32::StdRaw).value()), c.in);
    EXPECT_EQ(str(hexDecode(c.hex).value()), c.in);
  }
}

TEST(Codec, UrlAlphabet) {
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(b), "+/+/");
  EXPECT_EQ(base64Encode(b, Base64::Url), "-_-_");
  EXPECT_EQ(base64Encode(Bytes{0xfb}, Base64::Url), "-w==");
  EXPECT_EQ(base64Encode(Bytes{0xfb}, Base64::UrlRaw), "-w");
  EXPECT_EQ(base64Decode("-_-_", Base64::Url).value(), b);
  EXPECT_EQ(base64Decode("-w", Base64::UrlRaw).value(), Bytes{0xfb});
}

// The key and token shapes the system passes around.
TEST(Codec, KeyAndTokenShapes) {
  // A 32-byte key is 44 characters of padded standard base64.
  std::string key = base64Encode(seq(32, 0xe0));
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_EQ(base64Decode(key).value(), seq(32, 0xe0));
  // A 64-byte private key or signature: 88 characters.
  EXPECT_EQ(base64Encode(seq(64)).size(), 88u);
  // 16 random bytes give a 26-character unpadded base32 token.
  std::string token = base32Encode(seq(16, 0x9c), Base32::StdRaw);
  EXPECT_EQ(token.size(), 26u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(base32Decode(token, Base32::StdRaw).value(), seq(16, 0x9c));
  // 34 bytes (key and check) are 55 unpadded base32 characters.
  EXPECT_EQ(base32Encode(seq(34), Base32::StdRaw).size(), 55u);
  // A node key as 64 hexadecimal digits.
  EXPECT_EQ(hexEncode(seq(32, 0xe0)).size(), 64u);
}

TEST(Codec, Base64Refusals) {
  std::string key = base64Encode(seq(32, 7));  // "BwgJ...Jg=" style, 44 chars
  std::string raw = key.substr(0, 43);
  // Flip a spare bit of the last data character (the 43rd).
  std::string spare = key;
  spare[42] = static_cast<char>(spare[42] + 1);
  struct Case {
    std::string name;
    std::string text;
    Base64 kind;
    std::string err;
  };
  const Case cases[] = {
      {"unpadded key as padded", raw, Base64::Std, "illegal base64 data at input byte 43"},
      {"spare bits set", spare, Base64::Std, "illegal base64 data at input byte 42"},
      {"url character in std", "ab-_", Base64::Std, "illegal base64 data at input byte 2"},
      {"std character in url", "ab+/", Base64::Url, "illegal base64 data at input byte 2"},
      {"blank inside", "Zm9v Yg==", Base64::Std, "illegal base64 data at input byte 4"},
      {"line break inside", "Zm9v\nYg==", Base64::Std, "illegal base64 data at input byte 4"},
      {"trailing newline", "Zm9v\n", Base64::Std, "illegal base64 data at input byte 4"},
      {"padding in raw", "Zg==", Base64::StdRaw, "illegal base64 data at input byte 2"},
      {"one pad too few", "Zg=", Base64::Std, "illegal base64 data at input byte 3"},
      {"pad too many", "Zm8==", Base64::Std, "illegal base64 data at input byte 4"},
      {"data after padding", "Zg==Zg==", Base64::Std, "illegal base64 data at input byte 4"},
      {"pad at group start", "Zm9v====", Base64::Std, "illegal base64 data at input byte 4"},
      {"pad after one char", "Z===", Base64::Std, "illegal base64 data at input byte 1"},
      {"lone last char", "Zm9vY", Base64::StdRaw, "illegal base64 data at input byte 4"},
      {"lone last char padded", "Zm9vY", Base64::Std, "illegal base64 data at input byte 4"},
      {"pad then other", "Zg=x", Base64::Std, "illegal base64 data at input byte 3"},
      {"high byte", "Zm9\xc3\xa9", Base64::Std, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base64Decode(c.text, c.kind);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Codec, Base32Refusals) {
  struct Case {
    std::string name;
    std::string text;
    Base32 kind;
    std::string err;
  };
  const Case cases[] = {
      {"lower case", "mzxw6===", Base32::Std, "illegal base32 data at input byte 0"},
      {"digit outside alphabet", "MZXW1===", Base32::Std, "illegal base32 data at input byte 4"},
      {"hyphen", "MZXW6-YQ", Base32::StdRaw, "illegal base32 data at input byte 5"},
      {"padding missing", "MZXW6", Base32::Std, "illegal base32 data at input byte 5"},
      {"padding in raw", "MY======", Base32::StdRaw, "illegal base32 data at input byte 2"},
      {"impossible length", "MZX", Base32::StdRaw, "illegal base32 data at input byte 0"},
      {"impossible length padded", "MZX=====", Base32::Std, "illegal base32 data at input byte 3"},
      {"spare bits set", "MZ", Base32::StdRaw, "illegal base32 data at input byte 1"},
      {"short padding", "MY=====", Base32::Std, "illegal base32 data at input byte 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base32Decode(c.text, c.kind);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Codec, SkipLineBreaks) {
  DecodeOptions skip{.skipLineBreaks = true};
  EXPECT_EQ(str(base32Decode("MZXW\r\n6YTB\nOI", Base32::StdRaw, skip).value()), "foobar");
  EXPECT_EQ(str(base64Decode("Zm9v\nYmFy\n", Base64::Std, skip).value()), "foobar");
  // Blanks stay errors, and offsets count the skipped breaks.
  auto r = base32Decode("MZXW\n6 YTB", Base32::StdRaw, skip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "illegal base32 data at input byte 6");
  r = base64Decode("Zm9v\nYg=\n", Base64::Std, skip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "illegal base64 data at input byte 9");
}

TEST(Codec, Hex) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(hexDecode("00ABff").value(), (Bytes{0x00, 0xab, 0xff}));
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {"abc", "odd length hex string"},
      {"0g", "invalid hex data at input byte 1"},
      {"0x12", "invalid hex data at input byte 1"},
      {"12 34", "invalid hex data at input byte 2"},
      {"abc\n", "invalid hex data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = hexDecode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// Every form decodes what it encoded, for byte strings of every length
// around the group sizes and random content.
TEST(Codec, RoundTrip) {
  std::mt19937 rng(20240611);
  for (int iter = 0; iter < 400; iter++) {
    Bytes b(iter < 40 ? iter : rng() % 200);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    for (Base64 k : {Base64::Std, Base64::StdRaw, Base64::Url, Base64::UrlRaw}) {
      auto t = base64Encode(b, k);
      auto back = base64Decode(t, k);
      ASSERT_TRUE(back.has_value()) << t << ": " << back.error().message();
      ASSERT_EQ(*back, b) << t;
    }
    for (Base32 k : {Base32::Std, Base32::StdRaw}) {
      auto t = base32Encode(b, k);
      auto back = base32Decode(t, k);
      ASSERT_TRUE(back.has_value()) << t << ": " << back.error().message();
      ASSERT_EQ(*back, b) << t;
    }
    auto h = hexEncode(b);
    ASSERT_EQ(hexDecode(h).value(), b);
  }
}

// Canonical means one text per byte string: any change to a valid text's
// last character either fails or decodes to different bytes.
TEST(Codec, OneTextPerValue) {
  for (size_t n = 1; n <= 10; n++) {
    Bytes b = seq(n, 0x41);
    for (Base64 k : {Base64::Std, Base64::StdRaw}) {
      std::string t = base64Encode(b, k);
      size_t last = t.find_last_not_of('=');
      for (char ch : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
        if (ch == t[last]) continue;
        std::string u = t;
        u[last] = ch;
        auto r = base64Decode(u, k);
        if (r) {
        EXPECT_NE(*r, b) << u;
      }
      }
    }
    std::string t = base32Encode(b, Base32::StdRaw);
    for (char ch : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")) {
      if (ch == t.back()) continue;
      std::string u = t;
      u.back() = ch;
      auto r = base32Decode(u, Base32::StdRaw);
      if (r) {
        EXPECT_NE(*r, b) << u;
      }
    }
  }
}

}  // namespace
}  // namespace vintrel::base
