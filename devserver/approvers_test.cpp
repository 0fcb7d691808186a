#include "devserver/approvers.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "devserver/approver_signer_test.h"

namespace vintrel::devserver {
namespace {

using namespace std::chrono_literals;
using testing::assertionOpts;
using testing::signer;

using testing::kHost;

TEST(ApproverAssertion, ChecksEveryPartOfTheSignedDecision) {
  signer s(kHost), other(kHost);
  const std::string msg = "agents-device-only-off|c1";
  auto tamper = [&](const char* key, auto change) {
    Json sig = s.sign(msg);
    auto b = *base::base64Decode(sig[key].get<std::string>());
    change(b);
    sig[key] = base::base64Encode(b);
    return sig;
  };
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"valid", s.sign(msg), ""},
      {"unsigned", Json(), "the decision isn't signed"},
      {"other format", [&] { Json j = s.sign(msg); j["format"] = "packed"; return j; }(),
       "the signature isn't a WebAuthn assertion"},
      {"no client data", [&] { Json j = s.sign(msg); j.erase("clientDataJson"); return j; }(),
       "the signature is incomplete"},
      {"made for a new key", s.sign(msg, {.type = "webauthn.create"}), "the client data isn't for an assertion"},
      {"another decision", s.sign(msg, {.challengeOf = "agents-device-only-off|c2"}),
       "the signature is for another decision"},
      {"another origin", s.sign(msg, {.origin = "https://approvals.test:8443"}), "the signature is for another site"},
      {"across origins", s.sign(msg, {.crossOrigin = true}), "the signature was made across origins"},
      {"another relying party", s.sign(msg, {.rpHost = "evil.test"}), "the authenticator data is for another site"},
      {"present, not verified", s.sign(msg, {.flags = 0x01}), "the person didn't confirm the decision"},
      {"verified, not present", s.sign(msg, {.flags = 0x04}), "the person didn't confirm the decision"},
      {"short authenticator data", tamper("authenticatorData", [](base::Bytes& b) { b.resize(36); }),
       "the authenticator data is too short"},
      {"counter changed after signing", tamper("authenticatorData", [](base::Bytes& b) { b[36] ^= 1; }),
       "the signature doesn't match the approver key"},
      {"signature flipped", tamper("signature", [](base::Bytes& b) { b.back() ^= 1; }),
       "the signature doesn't match the approver key"},
      {"another key", other.sign(msg), "the signature doesn't match the approver key"},
  };
  for (const auto& [name, sig, want] : cases) {
    uint32_t counter = 0;
    EXPECT_EQ(assertionProblem(sig, msg, kHost, s.point(), &counter), want) << name;
  }
}

class ApproversTest : public testing::twoPeople {
 protected:
  std::string challenge(const Json& m) { return approvers.challenge(m).body["challenge"]; }
  Json vouchBody(signer& s, const std::string& ch, const Json& target, const std::string& fp) {
    std::string msg = "approver-add|" + target["id"].get<std::string>() + "|" + fp + "|" + ch;
    return Json{{"machineId", target["id"]}, {"fingerprint", fp}, {"challenge", ch}, {"signature", s.sign(msg)}};
  }
  Json offBody(signer& s, const std::string& ch) {
    return Json{{"challenge", ch}, {"signature", s.sign("agents-device-only-off|" + ch)}};
  }
};

TEST_F(ApproversTest, AKeyWaitsUntilTheDashboardOrAnApproverVouchesForIt) {
  Json laptop = join("laptop", annKey), desk = join("desk", annKey), bobs = join("bobs", bobKey);
  signer lk(kHost), dk(kHost);
  Json offCurve{{"publicKey", base::base64Encode(base::Bytes(65, 4))}, {"format", "webauthn"}};
  EXPECT_EQ(approvers.setKey(laptop, offCurve).status, 400);
  ASSERT_EQ(approvers.setKey(laptop, lk.keyBody()).status, 200);
  ASSERT_EQ(approvers.setKey(desk, dk.keyBody()).status, 200);
  std::string fp = keyFingerprint(lk.point());
  Json st = approvers.status(laptop).body;
  EXPECT_EQ(st["key"]["fingerprint"], fp);
  EXPECT_EQ(st["key"]["confirmed"], false);
  EXPECT_EQ(st["eligible"], true);

  // The desk sees the laptop waiting; another person's machine doesn't.
  Json waiting = approvers.pending(desk).body;
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["id"], laptop["id"]);
  EXPECT_EQ(waiting[0]["fingerprint"], fp);
  EXPECT_TRUE(approvers.pending(bobs).body.empty());

  // An unconfirmed approver vouches for nobody.
  std::string ch = challenge(desk);
  Reply r = approvers.vouch(desk, vouchBody(dk, ch, laptop, fp));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"], "this computer isn't a confirmed approver");

  ASSERT_EQ(approvers.confirm(desk["name"], Json::object()).status, 200);
  ch = challenge(desk);
  // A vouch names the key the person compared; another one waits.
  EXPECT_EQ(approvers.vouch(desk, vouchBody(dk, ch, laptop, "0000 0000 0000")).body["error"],
            "that computer's key has changed: look at its fingerprint again");
  // The challenge went with that try; a fresh one for the rest.
  EXPECT_EQ(approvers.vouch(desk, vouchBody(dk, ch, laptop, fp)).body["error"],
            "the challenge isn't one this computer was given");
  ch = challenge(desk);
  EXPECT_EQ(approvers.vouch(desk, vouchBody(lk, ch, laptop, fp)).body["error"],
            "the signature doesn't match the approver key");  // the laptop's own key
  ch = challenge(desk);
  r = approvers.vouch(desk, vouchBody(dk, ch, laptop, fp));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  st = approvers.status(laptop).body;
  EXPECT_EQ(st["key"]["confirmed"], true);
  EXPECT_EQ(st["key"]["vouchedBy"], desk["name"]);
  EXPECT_TRUE(approvers.pending(desk).body.empty());
  // A challenge answers once.
  EXPECT_EQ(approvers.vouch(desk, vouchBody(dk, ch, laptop, fp)).status, 403);
  // Another person's machine isn't found.
  EXPECT_EQ(approvers.vouch(desk, vouchBody(dk, challenge(desk), bobs, fp)).status, 404);

  // A new key starts over.
  signer again(kHost);
  ASSERT_EQ(approvers.setKey(laptop, again.keyBody()).status, 200);
  EXPECT_EQ(approvers.status(laptop).body["key"]["confirmed"], false);
  ASSERT_EQ(approvers.removeKey(laptop).status, 200);
  EXPECT_TRUE(approvers.status(laptop).body["key"].is_null());
}

TEST_F(ApproversTest, DeviceOnlyGoesOffOnlyWithAFreshSignatureOfAnActiveApprover) {
  Json laptop = join("laptop", annKey), desk = join("desk", annKey);
  signer lk(kHost);
  ASSERT_EQ(approvers.settings(Json{{"deviceOnly", true}}).status, 200);
  ASSERT_EQ(approvers.setKey(laptop, lk.keyBody()).status, 200);
  auto off = [&](const Json& m, const Json& body) { return approvers.deviceOnlyOff(m, body).body.value("error", ""); };

  EXPECT_EQ(off(laptop, offBody(lk, challenge(laptop))), "this computer isn't a confirmed approver");
  std::string later = base::formatRFC3339(clock.now() + 1h, true);
  ASSERT_EQ(approvers.confirm(laptop["id"], Json{{"activeAt", later}}).status, 200);
  EXPECT_EQ(off(laptop, offBody(lk, challenge(laptop))), "this computer's approver key isn't active yet");
  clock.advance(2h);
  EXPECT_EQ(off(laptop, offBody(lk, challenge(desk))), "the challenge isn't one this computer was given");
  std::string stale = challenge(laptop);
  clock.advance(kApproverChallengeTTL);
  EXPECT_EQ(off(laptop, offBody(lk, stale)), "the challenge isn't one this computer was given");
  EXPECT_TRUE(approvers.deviceOnly());

  // A signature whose counter doesn't move on is a replay or a copied key.
  std::string ch = challenge(laptop);
  lk.setCounter(100);
  Json ok = offBody(lk, ch);
  ASSERT_EQ(off(laptop, ok), "");
  EXPECT_FALSE(approvers.deviceOnly());
  ASSERT_EQ(approvers.settings(Json{{"deviceOnly", true}}).status, 200);
  ch = challenge(laptop);
  lk.setCounter(100);
  EXPECT_EQ(off(laptop, offBody(lk, ch)), "the signature was used before");
  EXPECT_TRUE(approvers.deviceOnly());
}

}  // namespace
}  // namespace vintrel::devserver
