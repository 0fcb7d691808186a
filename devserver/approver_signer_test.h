// For the development server's tests: a P-256 key that makes WebAuthn
// assertions over decision texts as an approver computer would, and a
// server in memory with two people's auth keys.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "devserver/approvers.h"
#include "devserver/coord.h"

namespace vintrel::devserver::testing {

struct assertionOpts {
  std::string type = "webauthn.get";
  std::string origin;  // empty: https:// and the host
  std::string rpHost;  // empty: the host
  uint8_t flags = 0x05;
  bool crossOrigin = false;
  std::string challengeOf;  // non-empty: the client data names this message instead
};

class signer {
 public:
  explicit signer(std::string host) : host_(std::move(host)), key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
    point_.resize(n);
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point_.data(), n, &n);
  }
  const base::Bytes& point() const { return point_; }
  Json keyBody() const { return Json{{"publicKey", base::base64Encode(point_)}, {"format", "webauthn"}}; }

  // The Signature record over message; every call counts up.
  Json sign(std::string_view message, const assertionOpts& o = {}) {
    std::string challenge = base::base64Encode(o.challengeOf.empty() ? message : o.challengeOf, base::Base64::UrlRaw);
    std::string client = "{\"type\":\"" + o.type + "\",\"challenge\":\"" + challenge + "\",\"origin\":\"" +
                         (o.origin.empty() ? "https://" + host_ : o.origin) + "\",\"crossOrigin\":" +
                         (o.crossOrigin ? "true" : "false") + "}";
    base::Bytes auth = digest(base::asBytes(o.rpHost.empty() ? host_ : o.rpHost));
    auth.push_back(o.flags);
    ++counter_;
    for (int s = 24; s >= 0; s -= 8) auth.push_back(uint8_t(counter_ >> s));
    base::Bytes data = auth;
    base::Bytes cd = digest(base::asBytes(client));
    data.insert(data.end(), cd.begin(), cd.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    EVP_DigestSignInit(c.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(c.get(), nullptr, &n, data.data(), data.size());
    base::Bytes sig(n);
    EVP_DigestSign(c.get(), sig.data(), &n, data.data(), data.size());
    sig.resize(n);
    return Json{{"format", "webauthn"},
                {"authenticatorData", base::base64Encode(auth)},
                {"clientDataJson", base::base64Encode(client)},
                {"signature", base::base64Encode(sig)}};
  }
  void setCounter(uint32_t c) { counter_ = c; }

 private:
  static base::Bytes digest(std::span<const uint8_t> d) {
    base::Bytes md(32);
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), md.data(), &n, EVP_sha256(), nullptr);
    return md;
  }
  std::string host_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  base::Bytes point_;
  uint32_t counter_ = 0;
};

inline constexpr char kHost[] = "approvals.test";

class twoPeople : public ::testing::Test {
 protected:
  twoPeople() : coord(Config{.mapHold = std::chrono::milliseconds(0)}, "", clock), approvers(coord, kHost, clock) {
    annKey = coord.addAuthKey(Json{{"key", "k1"}, {"user", "ann@example"}}).body["key"];
    bobKey = coord.addAuthKey(Json{{"key", "k2"}, {"user", "bob@example"}}).body["key"];
  }
  // A new machine of the auth key's person; its view.
  Json join(const std::string& host, const std::string& key) {
    Reply r = coord.registerMachine(Json{{"authKey", key},
                                         {"nodeKey", base::base64Encode(randomHex(16))},
                                         {"hostname", host},
                                         {"os", "linux"}});
    EXPECT_EQ(r.status, 200);
    return coord.machine(r.body["node"]["id"]).body;
  }

  base::FakeClock clock;
  Coordinator coord;
  Approvers approvers;
  std::string annKey, bobKey;
};

}  // namespace vintrel::devserver::testing
