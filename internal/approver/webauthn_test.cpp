#include "approver/webauthn.h"

#include <gtest/gtest.h>

namespace vintrel::approver {
namespace {

constexpr char kHost[] = "approvals.example";

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A COSE map of n entries, the entries given as CBOR bytes.
base::Bytes coseMap(uint8_t n, std::initializer_list<base::Bytes> entries) {
  base::Bytes head{uint8_t(0xa0 | n)};
  return cat({head, cat(entries)});
}
base::Bytes bstr(const base::Bytes& b) { return cat({{0x58, uint8_t(b.size())}, b}); }

struct fixtureKey {
  es256Key key = *newES256Key();
  base::Bytes x() const { return {key.point.begin() + 1, key.point.begin() + 33}; }
  base::Bytes y() const { return {key.point.begin() + 33, key.point.end()}; }
};

TEST(WebAuthn, ClientDataIsExactBytes) {
  EXPECT_EQ(ClientDataJSON("ar-1|allow|ch-ar-1", kHost),
            R"({"type":"webauthn.get","challenge":"YXItMXxhbGxvd3xjaC1hci0x","origin":"https://approvals.example",)"
            R"("crossOrigin":false})");
  EXPECT_EQ(createClientDataJSON(base::Bytes{0xfb, 0xff}, kHost),
            R"({"type":"webauthn.create","challenge":"-_8","origin":"https://approvals.example","crossOrigin":false})");
}

TEST(WebAuthn, ParseCOSEKey) {
  fixtureKey k;
  base::Bytes kty{0x01, 0x02}, alg{0x03, 0x26}, crv{0x20, 0x01};
  base::Bytes x = cat({{0x21}, bstr(k.x())}), y = cat({{0x22}, bstr(k.y())});
  base::Bytes longX = k.x();
  longX.push_back(0);
  // An extra label whose value nests n arrays deep around a 0.
  auto nested = [](int n) {
    base::Bytes v(size_t(n), 0x81);
    v.push_back(0x00);
    return cat({{0x04}, v});
  };
  base::Bytes offCurve = k.y();
  offCurve[31] ^= 1;
  struct {
    const char* name;
    base::Bytes data;
    std::string err;  // empty: the key is read
  } cases[] = {
      {"a well-formed key", coseMap(5, {kty, alg, crv, x, y}), ""},
      {"entries in any order, trailing bytes ignored", cat({coseMap(5, {y, x, crv, alg, kty}), {0xff}}), ""},
      {"an unknown label skipped", coseMap(6, {kty, {0x04, 0x63, 'a', 'b', 'c'}, alg, crv, x, y}), ""},
      {"a label repeated keeps the last", coseMap(6, {{0x01, 0x03}, kty, alg, crv, x, y}), ""},
      {"8 levels below a skipped value read", coseMap(6, {kty, alg, crv, x, y, nested(8)}), ""},
      {"9 levels below a skipped value", coseMap(6, {kty, alg, crv, x, y, nested(9)}), "the COSE key is malformed"},
      {"not a map", {0x80}, "the credential's key isn't a COSE key"},
      {"empty", {}, "the credential's key isn't a COSE key"},
      {"a text label", coseMap(1, {{0x61, 'a', 0x00}}), "the COSE key has a key that isn't a number"},
      {"x isn't bytes", coseMap(1, {{0x21, 0x00}}), "the COSE key is malformed"},
      {"cut short", coseMap(5, {kty, alg, crv, x}), "the COSE key has a key that isn't a number"},
      {"a 33-byte x", coseMap(5, {kty, alg, crv, cat({{0x21}, bstr(longX)}), y}),
       "the credential's key isn't ES256 on P-256"},
      {"another algorithm", coseMap(5, {kty, {0x03, 0x27}, crv, x, y}), "the credential's key isn't ES256 on P-256"},
      {"a point off the curve", coseMap(5, {kty, alg, crv, x, cat({{0x22}, bstr(offCurve)})}),
       "the public key isn't a P-256 point"},
      {"indefinite length", {0xbf}, "the credential's key isn't a COSE key"},
  };
  for (const auto& c : cases) {
    auto got = ParseCOSEKey(c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, k.key.point) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
  EXPECT_EQ(*ParseCOSEKey(encodeCOSEKey(k.key.point)), k.key.point) << "our own encoding reads back";
}

TEST(WebAuthn, PublicKeyFromAuthData) {
  fixtureKey k;
  base::Bytes id{1, 2, 3};
  base::Bytes good = attestedAuthenticatorData(kHost, kFlagUserPresent | kFlagUserVerified, 0, id, k.key.point);
  auto with = [&](size_t at, uint8_t v) {
    base::Bytes b = good;
    b[at] = v;
    return b;
  };
  base::Bytes bare = authenticatorData(kHost, kFlagAttested | kFlagUserVerified, 0);
  bare.resize(kAuthDataCredentialAt, 0);
  struct {
    const char* name;
    base::Bytes data;
    std::string err;
  } cases[] = {
      {"made here with confirmation", good, ""},
      {"54 bytes", base::Bytes(good.begin(), good.begin() + 54), "the authenticator data is too short"},
      {"another site", attestedAuthenticatorData("other.example", kFlagUserVerified, 0, id, k.key.point),
       "the credential is for another site"},
      {"no credential flag", with(32, kFlagUserVerified), "the authenticator data has no credential"},
      {"not verified", with(32, kFlagAttested | kFlagUserPresent),
       "the credential was made without the person confirming"},
      {"id longer than what follows", with(53, 0x01), "the authenticator data is cut short"},
      {"55 bytes and no id", bare, "the credential's key isn't a COSE key"},
  };
  for (const auto& c : cases) {
    auto got = PublicKeyFromAuthData(c.data, kHost);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, k.key.point) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(WebAuthn, SignaturesVerifyOnlyOverWhatWasSigned) {
  fixtureKey k, other;
  base::Bytes authData = authenticatorData(kHost, kFlagUserPresent | kFlagUserVerified, 7);
  std::string client = ClientDataJSON("agents-device-only-off|c1", kHost);
  base::Bytes msg = signedBytes(authData, base::asBytes(client));
  ASSERT_EQ(msg.size(), kAuthDataHeadLen + 32);
  auto sig = signES256(k.key.pkcs8, msg);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ((*sig)[0], 0x30) << "DER";
  EXPECT_TRUE(verifyES256(k.key.point, msg, *sig));
  EXPECT_FALSE(verifyES256(other.key.point, msg, *sig));
  base::Bytes changed = signedBytes(authData, base::asBytes(ClientDataJSON("agents-device-only-off|c2", kHost)));
  EXPECT_FALSE(verifyES256(k.key.point, changed, *sig));
  EXPECT_FALSE(signES256(base::Bytes{1, 2, 3}, msg));
}

}  // namespace
}  // namespace vintrel::approver
