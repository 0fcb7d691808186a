// Per-packet AEAD cost of the data path: libsodium (what the engine uses)
// against OpenSSL's EVP interface, for typical packet sizes.
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "wireguard/noise/aead_avx512.h"
#include "wireguard/noise/crypto.h"

namespace {

using namespace vintrel::wireguard;

void BM_LibsodiumSeal(benchmark::State& st) {
  noise::Key k = noise::newPrivateKey();
  std::vector<uint8_t> buf(st.range(0) + 16);
  uint64_t ctr = 0;
  uint8_t nonce[12] = {0};
  for (auto _ : st) {
    std::memcpy(nonce + 4, &ctr, 8);
    ctr++;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + st.range(0), nullptr, buf.data(),
                                                       st.range(0), nullptr, 0, nullptr, nonce, k.data());
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_LibsodiumSeal)->Arg(64)->Arg(256)->Arg(384)->Arg(1420)->Arg(8192);

void BM_EngineSeal(benchmark::State& st) {
  noise::Key k = noise::newPrivateKey();
  std::vector<uint8_t> buf(st.range(0) + 16);
  uint64_t ctr = 0;
  for (auto _ : st) noise::seal(k, ctr++, buf.data(), st.range(0), {}, buf.data());
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_EngineSeal)->Arg(64)->Arg(1420)->Arg(8192);

void BM_EngineOpen(benchmark::State& st) {
  noise::Key k = noise::newPrivateKey();
  std::vector<uint8_t> msg(st.range(0) + 16), buf(msg.size());
  noise::seal(k, 1, msg.data(), st.range(0), {}, msg.data());
  for (auto _ : st) {
    if (!noise::open(k, 1, msg.data(), msg.size(), {}, buf.data())) st.SkipWithError("open failed");
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_EngineOpen)->Arg(64)->Arg(1420)->Arg(8192);

void BM_OpenSSLSeal(benchmark::State& st) {
  noise::Key k = noise::newPrivateKey();
  std::vector<uint8_t> buf(st.range(0) + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = EVP_chacha20_poly1305();
  EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr);
  uint64_t ctr = 0;
  for (auto _ : st) {
    uint8_t nonce[12] = {0};
    std::memcpy(nonce + 4, &ctr, 8);
    ctr++;
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, k.data(), nonce);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(st.range(0)));
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + st.range(0));
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_OpenSSLSeal)->Arg(64)->Arg(1420)->Arg(8192);

// The same with the key set once and only the nonce per packet.
void BM_OpenSSLSealKeyOnce(benchmark::State& st) {
  noise::Key k = noise::newPrivateKey();
  std::vector<uint8_t> buf(st.range(0) + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr);
  uint64_t ctr = 0;
  for (auto _ : st) {
    uint8_t nonce[12] = {0};
    std::memcpy(nonce + 4, &ctr, 8);
    ctr++;
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(st.range(0)));
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + st.range(0));
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_OpenSSLSealKeyOnce)->Arg(64)->Arg(1420)->Arg(8192);

// Our AVX-512 ChaCha20-Poly1305 called directly, both ways.
void BM_Avx512Seal(benchmark::State& st) {
  if (!noise::avx512::available()) {
    st.SkipWithError("no AVX-512 IFMA");
    return;
  }
  noise::Key k = noise::newPrivateKey();
  std::vector<uint8_t> buf(st.range(0) + 16);
  uint64_t ctr = 0;
  for (auto _ : st) {
    uint8_t nonce[12] = {0};
    std::memcpy(nonce + 4, &ctr, 8);
    ctr++;
    noise::avx512::seal(k.data(), nonce, buf.data(), st.range(0), nullptr, 0, buf.data(), buf.data() + st.range(0));
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Avx512Seal)->Arg(64)->Arg(256)->Arg(384)->Arg(1420)->Arg(8192);

void BM_Avx512Open(benchmark::State& st) {
  if (!noise::avx512::available()) {
    st.SkipWithError("no AVX-512 IFMA");
    return;
  }
  noise::Key k = noise::newPrivateKey();
  std::vector<uint8_t> msg(st.range(0) + 16), buf(msg.size());
  uint8_t nonce[12] = {0, 0, 0, 0, 1};
  noise::avx512::seal(k.data(), nonce, msg.data(), st.range(0), nullptr, 0, msg.data(), msg.data() + st.range(0));
  for (auto _ : st) {
    if (!noise::avx512::open(k.data(), nonce, msg.data(), st.range(0), nullptr, 0, msg.data() + st.range(0),
                             buf.data()))
      st.SkipWithError("open failed");
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Avx512Open)->Arg(64)->Arg(256)->Arg(384)->Arg(1420)->Arg(8192);

}  // namespace
