#include <sys/stat.h>

#include <future>

#include "approver/approver.h"
#include "approver/webauthn.h"
#include "base/text.h"
#include "client/fake_server.h"
#include "client/state.h"
#include "localclient/local_client.h"
#include "daemon/localapi.h"
#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace json = base::json;

constexpr char kHost[] = "approvals.example";

// The local API of a daemon logged in to a stand-in coordination server,
// called as the desktop app unless told otherwise.
struct approverCaller {
  fakeAppCaller appCaller;
  std::shared_ptr<scriptedVerifier> verifier = std::make_shared<scriptedVerifier>();
  approverCaller() { appCaller.app = true; }
};

struct approverAPI : approverCaller, servedAPI {
  approverAPI() : servedAPI(true, [this](Daemon& d) { d.verifier = verifier; }) {}
  // "ok", or the error's text.
  std::string call(const std::string& method, const std::string& path, const std::optional<json::Value>& body,
                   json::Value* out = nullptr) {
    auto r = lc.send(kCallTimeout, "", method, path, body, out);
    return r ? "ok" : r.error().message();
  }
  std::string sentFile() { return f.dir / "approver-sent.json"; }
};

TEST(ApproverRoutes, SentKeyIsRememberedAndShown) {
  approverAPI a;
  a.coord.answer("/machine/approver-key", 200,
                 R"({"key":{"format":"webauthn","fingerprint":"ba78 16bf 8f01","confirmed":false,)"
                 R"("addedAt":"2024-01-02T03:04:05Z"},"eligible":true,"deviceOnly":true})");
  json::Value v;
  ASSERT_EQ(a.call("GET", "/localapi/v0/approver", std::nullopt, &v), "ok");
  EXPECT_FALSE(v.contains("sent")) << "nothing sent yet";
  EXPECT_EQ(v["deviceOnly"], true);

  ASSERT_EQ(a.call("POST", "/localapi/v0/approver", approver::Key{base::Bytes{'a', 'b', 'c'}, "webauthn"}.toJSON()),
            "ok");
  auto posted = a.coord.seen("/machine/approver-key");
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().body, R"({"publicKey":"YWJj","format":"webauthn"})");
  struct stat st{};
  ASSERT_EQ(::stat(a.sentFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(a.call("GET", "/localapi/v0/approver", std::nullopt, &v), "ok");
  EXPECT_EQ(json::compact(v["sent"]), R"({"format":"webauthn","fingerprint":"ba78 16bf 8f01","at":")" +
                                          base::formatRFC3339(a.f.clock.now(), true) + R"("})");

  // A damaged record, or one without a fingerprint, reads as none.
  for (const char* text : {"{not json", R"({"format":"webauthn","fingerprint":""})"}) {
    ASSERT_TRUE(base::writeFileAtomic(a.sentFile(), text));
    ASSERT_EQ(a.call("GET", "/localapi/v0/approver", std::nullopt, &v), "ok");
    EXPECT_FALSE(v.contains("sent")) << text;
  }

  a.coord.answer("/machine/approver-key/remove", 200, "{}");
  ASSERT_EQ(a.call("POST", "/localapi/v0/approver/remove", std::nullopt), "ok");
  EXPECT_FALSE(base::fileExists(a.sentFile()));
  ASSERT_EQ(a.call("POST", "/localapi/v0/approver/remove", std::nullopt), "ok") << "a missing record is no failure";
}

TEST(ApproverRoutes, SignedDecisionsPassThroughUnchanged) {
  approverAPI a;
  a.coord.answer("/machine/approver/challenge", 200, R"({"challenge":"c-1"})");
  a.coord.answer("/machine/agent-settings/device-only-off", 200, "{}");
  a.coord.answer("/machine/approver/vouch", 200, "{}");
  a.coord.answer("/machine/approver/pending", 200,
                 R"([{"id":"m2","name":"beta","format":"webauthn","fingerprint":"0000 1111 2222",)"
                 R"("addedAt":"2024-01-02T03:04:05Z"}])");
  json::Value v;
  ASSERT_EQ(a.call("POST", "/localapi/v0/approver/challenge", std::nullopt, &v), "ok");
  EXPECT_EQ(json::compact(v), R"({"challenge":"c-1"})");
  ASSERT_EQ(a.call("GET", "/localapi/v0/approver/pending", std::nullopt, &v), "ok");
  ASSERT_TRUE(v.is_array() && v.size() == 1);
  EXPECT_EQ(v[0]["name"], "beta");

  approver::Signature sig{"webauthn", {1}, {2}, {3}};
  ASSERT_EQ(a.call("POST", "/localapi/v0/agents/device-only-off", json::Value{{"challenge", "c-1"}, {"signature", sig.toJSON()}}),
            "ok");
  ASSERT_EQ(a.call("POST", "/localapi/v0/approver/vouch",
                   json::Value{{"machineId", "m2"}, {"fingerprint", "0000 1111 2222"}, {"challenge", "c-1"},
                               {"signature", sig.toJSON()}}),
            "ok");
  std::string wire = R"({"format":"webauthn","authenticatorData":"AQ==","clientDataJson":"Ag==","signature":"Aw=="})";
  EXPECT_EQ(a.coord.seen("/machine/agent-settings/device-only-off").at(0).body,
            R"({"challenge":"c-1","signature":)" + wire + "}");
  EXPECT_EQ(a.coord.seen("/machine/approver/vouch").at(0).body,
            R"({"machineId":"m2","fingerprint":"0000 1111 2222","challenge":"c-1","signature":)" + wire + "}");
}

TEST(ApproverRoutes, Refusals) {
  approverAPI a;
  a.coord.answer("/machine/approver-key", 500, R"({"error":"down for maintenance"})");
  json::Value key = approver::Key{base::Bytes{1}, "webauthn"}.toJSON();
  EXPECT_EQ(a.call("POST", "/localapi/v0/approver", key), "coordinator: down for maintenance (HTTP 500)");
  EXPECT_FALSE(base::fileExists(a.sentFile())) << "nothing remembered for a key the server didn't take";
  EXPECT_EQ(a.call("GET", "/localapi/v0/approver", std::nullopt), "coordinator: down for maintenance (HTTP 500)");
  for (const char* path : {"/localapi/v0/approver", "/localapi/v0/approver/vouch", "/localapi/v0/agents/device-only-off",
                           "/localapi/v0/authenticator/create", "/localapi/v0/authenticator/sign"})
    EXPECT_EQ(a.call("POST", path, json::Value("not an object")), "bad request") << path;

  size_t before = a.coord.seen().size();
  size_t prompts = a.verifier->prompts();
  a.appCaller.app = false;
  for (const char* path :
       {"/localapi/v0/approver", "/localapi/v0/approver/vouch", "/localapi/v0/agents/device-only-off",
        "/localapi/v0/authenticator/create", "/localapi/v0/authenticator/sign", "/localapi/v0/authenticator/remove"})
    EXPECT_EQ(a.call("POST", path, key), "Only the Velmora app can do this.") << path;
  for (const char* path : {"/localapi/v0/approver/remove", "/localapi/v0/approver/challenge"})
    EXPECT_EQ(a.call("POST", path, std::nullopt), "Only the Velmora app can do this.") << path;
  EXPECT_EQ(a.call("GET", "/localapi/v0/approver/pending", std::nullopt), "Only the Velmora app can do this.");
  EXPECT_EQ(a.coord.seen().size(), before) << "nothing reached the coordination server";
  EXPECT_TRUE(a.f.logged("refused /localapi/v0/approver"));
  EXPECT_EQ(a.verifier->prompts(), prompts) << "no one was asked for another program";
}

// The service holds the key: the app gets a credential id and WebAuthn
// authenticator data, and signatures that verify against the key in it.
TEST(ApproverAuthenticator, KeysAreHeldAndUsedOnlyAfterConfirmation) {
  approverAPI a;
  json::Value made;
  ASSERT_EQ(a.call("POST", "/localapi/v0/authenticator/create", json::Value{{"host", kHost}}, &made), "ok");
  auto authData = base::base64Decode(json::stringOr(made, "authenticatorData"));
  ASSERT_TRUE(authData);
  auto point = approver::PublicKeyFromAuthData(*authData, kHost);
  ASSERT_TRUE(point) << point.error().message();
  std::string id = json::stringOr(made, "credentialId");

  // The private key is in a root-only file of the state folder.
  std::string dir = a.f.dir / kApproverKeysDir;
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto rawId = base::base64Decode(id);
  std::string file = dir + "/" + base::hexEncode(*rawId) + ".json";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string client = approver::ClientDataJSON("ar-1|allow|ch-ar-1", kHost);
  json::Value ask{{"host", kHost}, {"credentialId", id}, {"clientData", base::base64Encode(client)}};
  json::Value sig;
  ASSERT_EQ(a.call("POST", "/localapi/v0/authenticator/sign", ask, &sig), "ok");
  auto sigAuth = base::base64Decode(json::stringOr(sig, "authenticatorData"));
  auto sigBytes = base::base64Decode(json::stringOr(sig, "signature"));
  ASSERT_TRUE(sigAuth && sigBytes);
  EXPECT_TRUE(approver::verifyES256(*point, approver::signedBytes(*sigAuth, base::asBytes(client)), *sigBytes));
  EXPECT_EQ((*sigAuth)[32], approver::kFlagUserPresent | approver::kFlagUserVerified);
  EXPECT_EQ(base::hexEncode(std::span(*sigAuth).subspan(33)), "00000001") << "the counter goes up";
  {
    std::lock_guard l(a.verifier->mu);
    // The app's rights for its run, the key made, the decision signed.
    ASSERT_EQ(a.verifier->asked.size(), 3u);
    EXPECT_EQ(a.verifier->asked[0], fmt::format("{} 1000 {}", ::getpid(), Daemon::kConfirmAppRights));
    EXPECT_EQ(a.verifier->asked[2], fmt::format("{} 1000 ar-1|allow|ch-ar-1", ::getpid()))
        << "the person is shown the decision";
  }

  // Declined by the person or refused by the rules: no signature, no new key.
  struct refusal {
    bool byRule;
    const char *sign, *create;
  };
  for (const refusal& r :
       {refusal{false, "the confirmation was cancelled", "the confirmation was cancelled"},
        refusal{true, "the authenticator couldn't sign (polkit's rules on this computer don't allow it for you)",
                "the authenticator couldn't make a key (polkit's rules on this computer don't allow it for you)"}}) {
    a.verifier->confirm = false;
    a.verifier->byRule = r.byRule;
    EXPECT_EQ(a.call("POST", "/localapi/v0/authenticator/sign", ask), r.sign);
    EXPECT_EQ(a.call("POST", "/localapi/v0/authenticator/create", json::Value{{"host", kHost}}), r.create);
  }
  a.verifier->confirm = true;

  // Another relying party, or another user of this computer, can't use it.
  json::Value elsewhere = ask;
  elsewhere["host"] = "other.example";
  EXPECT_EQ(a.call("POST", "/localapi/v0/authenticator/sign", elsewhere),
            "this computer doesn't have that key any more");
  decltype(findCaller) saved = findCaller;
  decltype(inputhelper::activeSeatUser) savedSeat = inputhelper::activeSeatUser;
  findCaller = [](const http::Endpoint&, const http::Endpoint&) -> base::Result<callerInfo> {
    return callerInfo{1, 1001, {::getppid()}, "/opt/Vintrel/Velmora"};
  };
  inputhelper::activeSeatUser = [] { return std::optional<inputhelper::SeatUser>({1001, "c2"}); };
  EXPECT_EQ(a.call("POST", "/localapi/v0/authenticator/sign", ask), "this computer doesn't have that key any more");
  EXPECT_EQ(a.call("POST", "/localapi/v0/authenticator/remove", json::Value{{"credentialId", id}}), "ok");
  findCaller = saved;
  inputhelper::activeSeatUser = savedSeat;
  EXPECT_TRUE(base::fileExists(file)) << "another user's removal leaves the key";

  ASSERT_EQ(a.call("POST", "/localapi/v0/authenticator/remove", json::Value{{"credentialId", id}}), "ok");
  EXPECT_FALSE(base::fileExists(file));
  EXPECT_EQ(a.call("POST", "/localapi/v0/authenticator/sign", ask), "this computer doesn't have that key any more");
}

}  // namespace
}  // namespace vintrel::daemon
