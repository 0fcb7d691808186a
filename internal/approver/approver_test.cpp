#include "approver/approver.h"

#include <gtest/gtest.h>

namespace vintrel::approver {
namespace {

TEST(Fingerprint, KnownDigests) {
  EXPECT_EQ(Fingerprint({}), "e3b0 c442 98fc");
  EXPECT_EQ(Fingerprint(base::asBytes("abc")), "ba78 16bf 8f01");
  EXPECT_EQ(Fingerprint(base::Bytes(65, 4)).size(), 14u);
}

TEST(Records, WireForm) {
  Signature s{"webauthn", {}, {1, 2}, {3}};
  EXPECT_EQ(base::json::compact(s.toJSON()), R"({"format":"webauthn","clientDataJson":"AQI=","signature":"Aw=="})");
  EXPECT_EQ(Signature::fromJSON(s.toJSON()), s);
  Key k{{0xff}, "es256"};
  EXPECT_EQ(base::json::compact(k.toJSON()), R"({"publicKey":"/w==","format":"es256"})");
  EXPECT_EQ(Key::fromJSON(k.toJSON()), k);
}

}  // namespace
}  // namespace vintrel::approver
