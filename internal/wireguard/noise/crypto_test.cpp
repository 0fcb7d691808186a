#include "wireguard/noise/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wireguard/noise/blake2s.h"

namespace vintrel::wireguard::noise {
namespace {

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(Blake2s, KnownAnswer) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hex(hash({abc})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex(hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

// Every length across block boundaries, split into two updates, agrees with
// OpenSSL's BLAKE2s-256 and keyed BLAKE2s MAC.
TEST(Blake2s, AgreesWithOpenSSL) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  ASSERT_NE(md, nullptr);
  EVP_MAC* macAlg = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  ASSERT_NE(macAlg, nullptr);
  auto key = pattern(32);
  for (size_t n : {0, 1, 63, 64, 65, 127, 128, 129, 200, 1000}) {
    auto data = pattern(n);
    uint8_t want[32];
    unsigned wl = 0;
    ASSERT_TRUE(EVP_Digest(data.data(), n, want, &wl, md, nullptr));
    Blake2s b;
    b.update(std::span(data).first(n / 2));
    b.update(std::span(data).subspan(n / 2));
    uint8_t got[32];
    b.final(got);
    EXPECT_EQ(hex(got), hex(want)) << n;

    EVP_MAC_CTX* c = EVP_MAC_CTX_new(macAlg);
    size_t outLen = 16;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outLen), OSSL_PARAM_construct_end()};
    ASSERT_TRUE(EVP_MAC_init(c, key.data(), key.size(), params));
    ASSERT_TRUE(EVP_MAC_update(c, data.data(), n));
    size_t ml = 0;
    uint8_t wantMac[16];
    ASSERT_TRUE(EVP_MAC_final(c, wantMac, &ml, sizeof wantMac));
    EVP_MAC_CTX_free(c);
    EXPECT_EQ(hex(mac(key, data)), hex(std::span(wantMac, ml))) << n;
  }
  EVP_MAC_free(macAlg);
  EVP_MD_free(md);
}

TEST(Hmac, AgreesWithOpenSSL) {
  EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ASSERT_NE(alg, nullptr);
  for (size_t kl : {16, 32, 64, 80}) {
    auto key = pattern(kl);
    auto data = pattern(100);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(alg);
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    ASSERT_TRUE(EVP_MAC_init(c, key.data(), key.size(), params));
    ASSERT_TRUE(EVP_MAC_update(c, data.data(), data.size()));
    uint8_t want[32];
    size_t wl = 0;
    ASSERT_TRUE(EVP_MAC_final(c, want, &wl, sizeof want));
    EVP_MAC_CTX_free(c);
    EXPECT_EQ(hex(hmac(key, {std::span(data).first(30), std::span(data).subspan(30)})), hex(want)) << kl;
  }
  EVP_MAC_free(alg);
}

// Both implementations: the AVX-512 one where the processor has it, and the
// libraries' everywhere.
class Aead : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { usePortableAead(GetParam()); }
  void TearDown() override { usePortableAead(false); }
};
INSTANTIATE_TEST_SUITE_P(Paths, Aead, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Portable" : "Fastest"; });

TEST_P(Aead, SealOpenInPlaceAndTamper) {
  Key k = newPrivateKey();
  auto msg = pattern(1400);
  std::vector<uint8_t> buf(msg.size() + kTagSize);
  std::copy(msg.begin(), msg.end(), buf.begin());
  const uint8_t ad[] = {1, 2, 3};
  seal(k, 42, buf.data(), msg.size(), ad, buf.data());
  EXPECT_NE(std::vector<uint8_t>(buf.begin(), buf.begin() + 16), std::vector<uint8_t>(msg.begin(), msg.begin() + 16));
  auto copy = buf;
  ASSERT_TRUE(open(k, 42, buf.data(), buf.size(), ad, buf.data()));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + msg.size()), msg);
  EXPECT_FALSE(open(k, 43, copy.data(), copy.size(), ad, buf.data()));
  copy[5] ^= 1;
  EXPECT_FALSE(open(k, 42, copy.data(), copy.size(), ad, buf.data()));
}

// The data path's AEAD agrees with libsodium's IETF construction.
// Sizes on both sides of the switch between the two libraries.
TEST_P(Aead, AgreesWithLibsodium) {
  Key k = newPrivateKey();
  const uint8_t ad[] = {9, 8};
  for (size_t n : {0, 1, 100, 383, 384, 385, 1000, 1420}) {
    auto msg = pattern(n);
    std::vector<uint8_t> ours(n + kTagSize), theirs(n + kTagSize), back(n + 1);
    seal(k, 7, msg.data(), n, ad, ours.data());
    uint8_t nonce[12] = {0, 0, 0, 0, 7};
    unsigned long long cl = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &cl, msg.data(), n, ad, sizeof ad, nullptr, nonce,
                                              k.data());
    EXPECT_EQ(ours, theirs) << n;
    ASSERT_TRUE(open(k, 7, theirs.data(), theirs.size(), ad, back.data())) << n;
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + n), msg) << n;
  }
}

TEST(X25519, SharedSecretAgreesAndRejectsLowOrder) {
  Key a = newPrivateKey(), b = newPrivateKey(), s1, s2;
  ASSERT_TRUE(dh(&s1, a, publicKey(b)));
  ASSERT_TRUE(dh(&s2, b, publicKey(a)));
  EXPECT_EQ(s1, s2);
  Key zero{};
  EXPECT_FALSE(dh(&s1, a, zero));
}

}  // namespace
}  // namespace vintrel::wireguard::noise
