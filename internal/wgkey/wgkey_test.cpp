#include "wgkey/wgkey.h"

#include <gtest/gtest.h>

#include "base/codec.h"

namespace vintrel::wgkey {
namespace {

std::string b64OfHex(std::string_view hex) { return base::base64Encode(std::span<const uint8_t>(*base::hexDecode(hex))); }

TEST(WgKey, GenerateGivesMatchingPair) {
  auto p = Generate();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->privateKey.size(), kTextLen);
  EXPECT_EQ(p->publicKey.size(), kTextLen);
  EXPECT_TRUE(ValidPublic(p->publicKey));
  auto pub = PublicFromPrivate(p->privateKey);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, p->publicKey);
  auto q = Generate();
  ASSERT_TRUE(q);
  EXPECT_NE(q->privateKey, p->privateKey);
}

TEST(WgKey, PublicFromPrivateMatchesRfc7748) {
  // RFC 7748 section 6.1, Alice's pair.
  auto pub = PublicFromPrivate(b64OfHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(*pub, b64OfHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_FALSE(PublicFromPrivate("not a key"));
}

TEST(WgKey, ValidPublic) {
  std::string good = b64OfHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  ASSERT_EQ(good.size(), 44u);
  std::string spareBits = good;
  // The last character before "=" carries two spare low bits.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  spareBits[42] = alphabet[alphabet.find(good[42]) ^ 1];
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"canonical", good, true},
      {"no padding", good.substr(0, 43), false},
      {"spare bits set", spareBits, false},
      {"url-safe alphabet", "-_" + good.substr(2), false},
      {"31 bytes", base::base64Encode(std::string(31, 'x')), false},
      {"33 bytes", base::base64Encode(std::string(33, 'x')), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPublic(c.text), c.ok) << c.name;
}

}  // namespace
}  // namespace vintrel::wgkey
