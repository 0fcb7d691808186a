#include "wireguard/noise/aead_avx512.h"

#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vintrel::wireguard::noise::avx512 {
namespace {

std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return v;
}

class Avx512Aead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!available()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
    if (sodium_init() < 0) FAIL();
  }
};

// The AEAD example with its published answer.
TEST_F(Avx512Aead, KnownAnswer) {
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(0x80 + i);
  auto nonce = unhex("070000004041424344454647");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> out(text.size());
  uint8_t tag[16];
  seal(key.data(), nonce.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), ad.data(), ad.size(),
       out.data(), tag);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), unhex("d31a8d34648e60db7b86afbc53ef7ec2"));
  EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), unhex("1ae10b594f09e26a7e902ecbd0600691"));
}

// Every size up to a few ChaCha20 passes and the sizes around each pass
// and Poly1305 group boundary, with and without associated data, in place
// and apart, on random and all-ones keys and messages (the all-ones ones
// push every limb to its carry): the same bytes as libsodium, and open
// takes them back and refuses any flipped bit.
TEST_F(Avx512Aead, AgreesWithLibsodium) {
  std::mt19937_64 rng(20261215);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 2200; n++) sizes.push_back(n);
  for (size_t n : {4095, 4096, 4097, 8191, 8192, 65535, 65536}) sizes.push_back(n);
  int trial = 0;
  for (size_t n : sizes) {
    for (size_t adLen : {size_t{0}, size_t{13}, size_t{32}}) {
      if (adLen != 0 && n % 7 != 0) continue;  // the ad cases on a sample of sizes
      trial++;
      const bool ones = trial % 5 == 0;
      std::vector<uint8_t> key(32), nonce(12), ad(adLen), msg(n);
      for (auto* v : {&key, &nonce, &ad, &msg})
        for (auto& b : *v) b = ones ? 0xff : static_cast<uint8_t>(rng());
      std::vector<uint8_t> ours(n), theirs(n);
      uint8_t tag[16], theirTag[16];
      unsigned long long macLen = 16;
      const bool inPlace = trial % 2 == 0;
      if (inPlace) {
        ours = msg;
        seal(key.data(), nonce.data(), ours.data(), n, ad.data(), adLen, ours.data(), tag);
      } else {
        seal(key.data(), nonce.data(), msg.data(), n, ad.data(), adLen, ours.data(), tag);
      }
      uint8_t none = 0;  // libsodium wants a buffer even for no bytes
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(n ? theirs.data() : &none, theirTag, &macLen,
                                                         n ? msg.data() : &none, n, ad.data(), adLen, nullptr,
                                                         nonce.data(), key.data());
      ASSERT_EQ(ours, theirs) << "size " << n << " ad " << adLen;
      ASSERT_EQ(std::vector<uint8_t>(tag, tag + 16), std::vector<uint8_t>(theirTag, theirTag + 16))
          << "size " << n << " ad " << adLen;

      std::vector<uint8_t> back = inPlace ? theirs : std::vector<uint8_t>(n);
      ASSERT_TRUE(open(key.data(), nonce.data(), theirs.data(), n, ad.data(), adLen, theirTag, back.data())) << n;
      ASSERT_EQ(back, msg) << n;
      ASSERT_TRUE(open(key.data(), nonce.data(), theirs.data(), n, ad.data(), adLen, theirTag, nullptr)) << n;

      // A flipped bit anywhere (ciphertext, ad or tag) is refused and
      // nothing is written.
      size_t total = n + adLen + 16;
      size_t at = rng() % total;
      auto ct = theirs;
      auto ad2 = ad;
      uint8_t tag2[16];
      std::copy(theirTag, theirTag + 16, tag2);
      if (at < n) ct[at] ^= 1;
      else if (at < n + adLen) ad2[at - n] ^= 1;
      else tag2[at - n - adLen] ^= 1;
      std::vector<uint8_t> untouched(n, 0x5a), dst = untouched;
      ASSERT_FALSE(open(key.data(), nonce.data(), ct.data(), n, ad2.data(), adLen, tag2, dst.data())) << n;
      ASSERT_EQ(dst, untouched) << n;
    }
  }
}

}  // namespace
}  // namespace vintrel::wireguard::noise::avx512
