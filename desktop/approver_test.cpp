#include <gtest/gtest.h>
#include <sys/stat.h>

#include "approver/webauthn.h"
#include "base/clock.h"
#include "desktop/app.h"
#include "http/url.h"
#include "desktop/agents.h"
#include "desktop/approver.h"
#include "desktop/drops.h"
#include "desktop/testutil_test.h"

namespace vintrel::desktop {
namespace {

using namespace testing;
using base::json::Value;

constexpr char kHost[] = "approvals.example";

// A service whose authenticator holds one real key at a time, and whose
// approver routes answer as scripted.
class ApproverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "velmora-config-XXXXXX").string();
    config = ::mkdtemp(t.data());
    svc.on("GET /localapi/v0/authenticator", [](const http::ServerRequest&) { return Answer{200, R"({"available":true})"}; });
    svc.on("POST /localapi/v0/authenticator/create", [this](const http::ServerRequest&) {
      std::lock_guard l(mu);
      key = *approver::newES256Key();
      base::Bytes id{uint8_t(++made)};
      base::Bytes auth = approver::attestedAuthenticatorData(
          kHost, approver::kFlagUserPresent | approver::kFlagUserVerified, 0, id, key.point);
      return Answer{200, base::json::compact(Value{{"credentialId", base::base64Encode(id)},
                                                   {"authenticatorData", base::base64Encode(auth)}})};
    });
    svc.on("POST /localapi/v0/authenticator/sign", [this](const http::ServerRequest& q) {
      std::lock_guard l(mu);
      auto body = *base::json::parse(q.body);
      auto client = *base::base64Decode(base::json::stringOr(body, "clientData"));
      base::Bytes auth = approver::authenticatorData(kHost, approver::kFlagUserPresent | approver::kFlagUserVerified, 1);
      auto sig = *approver::signES256(key.pkcs8, approver::signedBytes(auth, client));
      return Answer{200, base::json::compact(Value{{"authenticatorData", base::base64Encode(auth)},
                                                   {"signature", base::base64Encode(sig)}})};
    });
    svc.on("POST /localapi/v0/authenticator/remove", [](const http::ServerRequest&) { return Answer{204, ""}; });
    svc.on("POST /localapi/v0/approver", [this](const http::ServerRequest&) {
      std::lock_guard l(mu);
      return keyAnswer;
    });
    svc.on("POST /localapi/v0/approver/challenge",
           [](const http::ServerRequest&) { return Answer{200, R"({"challenge":"c-9"})"}; });
    svc.on("POST /localapi/v0/agents/device-only-off", [](const http::ServerRequest&) { return Answer{204, ""}; });
    svc.on("POST /localapi/v0/approver/vouch", [](const http::ServerRequest&) { return Answer{204, ""}; });
    svc.on("GET /localapi/v0/agent/requests", [](const http::ServerRequest&) {
      return Answer{200, R"([{"id":"a/b c","canDecide":true,"challenge":"ch-1"},{"id":"x","canDecide":false,"challenge":"c"},)"
                         R"({"id":"y","canDecide":true}])"};
    });
    svc.on("POST /localapi/v0/agent/requests/a%2Fb%20c", [](const http::ServerRequest&) { return Answer{204, ""}; });
    setStatus(R"({"key":null,"eligible":true,"deviceOnly":false})");
    AppOptions o;
    o.clock = &clock;
    o.apiBase = svc.base();
    o.tokenPath = svc.tokenPath();
    o.approvalsHost = kHost;
    o.remoteDir = config + "/Velmora";
    app = std::make_unique<App>(std::move(o));
  }
  void TearDown() override {
    app->shutdown();
    std::filesystem::remove_all(config);
  }
  void setStatus(const std::string& body) {
    svc.on("GET /localapi/v0/approver", [body](const http::ServerRequest&) { return Answer{200, body}; });
  }
  std::string file() { return config + "/Velmora/approver.json"; }
  // The body of the last POST to target.
  std::string lastBody(const std::string& target) {
    std::string out;
    for (const auto& s : svc.seen())
      if (s.method == "POST" && s.target == target) out = s.body;
    return out;
  }
  // Whether sig (a Signature's JSON) is the held key's over message.
  bool signs(const Value& sig, const std::string& message) {
    auto s = approver::Signature::fromJSON(sig);
    std::lock_guard l(mu);
    return std::string(s.clientDataJson.begin(), s.clientDataJson.end()) == approver::ClientDataJSON(message, kHost) &&
           approver::verifyES256(key.point, approver::signedBytes(s.authenticatorData, s.clientDataJson), s.signature);
  }

  FakeService svc;
  base::FakeClock clock;
  std::string config;
  std::mutex mu;
  approver::es256Key key;
  int made = 0;
  Answer keyAnswer{204, ""};
  std::unique_ptr<App> app;
};

TEST_F(ApproverTest, SetUpSignAndRemove) {
  auto st = app->feature<ApproverFeature>().SetUpApprover();
  ASSERT_TRUE(st) << st.error().message();
  // The key sent is the one the service holds, and the file remembers it.
  auto sent = approver::Key::fromJSON(*base::json::parse(lastBody("/localapi/v0/approver")));
  EXPECT_EQ(sent.publicKey, key.point);
  EXPECT_EQ(sent.format, "webauthn");
  struct stat s{};
  ASSERT_EQ(::stat(file().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((config + "/Velmora").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  auto saved = base::json::parse(*base::readFile(file()));
  EXPECT_EQ(base::json::stringOr(*saved, "credentialId"), "AQ==");

  // Allowing signs the request id, "allow" and its challenge; the id is
  // escaped in the path.
  ASSERT_TRUE(app->feature<ApproverFeature>().AgentDecide("a/b c", true));
  auto decision = *base::json::parse(lastBody("/localapi/v0/agent/requests/a%2Fb%20c"));
  EXPECT_EQ(decision["allow"], true);
  EXPECT_TRUE(signs(decision["signature"], "a/b c|allow|ch-1"));
  for (const char* id : {"x", "y", "gone"})
    EXPECT_EQ(app->feature<ApproverFeature>().AgentDecide(id, true).error().message(), "this request isn't waiting here any more") << id;

  ASSERT_TRUE(app->feature<ApproverFeature>().TurnOffDeviceOnly());
  auto off = *base::json::parse(lastBody("/localapi/v0/agents/device-only-off"));
  EXPECT_EQ(off["challenge"], "c-9");
  EXPECT_TRUE(signs(off["signature"], "agents-device-only-off|c-9"));
  ASSERT_TRUE(app->feature<ApproverFeature>().AllowComputer("m2", "beta", "0000 1111 2222"));
  auto vouch = *base::json::parse(lastBody("/localapi/v0/approver/vouch"));
  EXPECT_EQ(vouch["machineId"], "m2");
  EXPECT_TRUE(signs(vouch["signature"], "approver-add|m2|0000 1111 2222|c-9"));

  // A second set-up that the service refuses keeps the first key and file.
  std::string before = *base::readFile(file());
  {
    std::lock_guard l(mu);
    keyAnswer = Answer{502, R"x({"error":"coordinator: no (HTTP 500)"})x"};
  }
  EXPECT_EQ(app->feature<ApproverFeature>().SetUpApprover().error().message(), "coordinator: no (HTTP 500)");
  EXPECT_EQ(*base::readFile(file()), before);
  EXPECT_EQ(lastBody("/localapi/v0/authenticator/remove"), R"({"credentialId":"Ag=="})") << "the new key is deleted";

  svc.on("POST /localapi/v0/approver/remove", [](const http::ServerRequest&) { return Answer{204, ""}; });
  ASSERT_TRUE(app->feature<ApproverFeature>().RemoveApprover());
  EXPECT_FALSE(base::fileExists(file()));
  EXPECT_EQ(lastBody("/localapi/v0/authenticator/remove"), R"({"credentialId":"AQ=="})");
  EXPECT_EQ(app->feature<ApproverFeature>().AgentDecide("a/b c", true).error().message(),
            "this computer isn't set up to answer agent requests: set it up under AI agents");
}

TEST_F(ApproverTest, DenyNeedsNoKey) {
  size_t before = svc.seen().size();
  ASSERT_TRUE(app->feature<ApproverFeature>().AgentDecide("a/b c", false));
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), before + 1) << "no request list, no signature";
  EXPECT_EQ(seen.back().body, R"({"allow":false})");
}

TEST_F(ApproverTest, State) {
  approverConfig c{"webauthn", {1}, "", base::Bytes(65, 4)};
  struct {
    const char* name;
    const char* status;
    bool file;
    const char* want;
  } cases[] = {
      {"not eligible, empty reason", R"({"eligible":false,"deviceOnly":true})", true,
       R"({"available":false,"why":".","method":"your password","set":false,"confirmed":false,"deviceOnly":true})"},
      {"not eligible", R"({"eligible":false,"why":"only owners may"})", true,
       R"({"available":false,"why":"Only owners may.","method":"your password","set":false,"confirmed":false,"deviceOnly":false})"},
      {"same key, no file", R"({"eligible":true,"key":{"fingerprint":"a"},"sent":{"fingerprint":"a"}})", false,
       R"({"available":true,"method":"your password","set":false,"confirmed":false,"deviceOnly":false})"},
      {"file, nothing sent", R"({"eligible":true,"key":{"fingerprint":"a"}})", true,
       R"({"available":true,"method":"your password","set":false,"confirmed":false,"deviceOnly":false})"},
      {"confirmed", R"({"eligible":true,"key":{"fingerprint":"a","confirmed":true,"activeAt":"2030-01-01T00:00:00Z"},"sent":{"fingerprint":"a"}})",
       true,
       R"({"available":true,"method":"your password","set":true,"confirmed":true,"activeAt":"2030-01-01T00:00:00Z","fingerprint":"a","deviceOnly":false})"},
      {"mismatch", R"({"eligible":true,"key":{"fingerprint":"a"},"sent":{"fingerprint":"b"}})", true,
       R"({"available":true,"method":"your password","set":false,"confirmed":false,"mismatch":true,"deviceOnly":false})"},
  };
  std::filesystem::create_directories(config + "/Velmora");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    setStatus(k.status);
    if (k.file)
      ASSERT_TRUE(base::writeFileAtomic(file(), base::json::compact(c.toJSON())));
    else
      ASSERT_TRUE(base::removeFile(file()));
    auto st = app->feature<ApproverFeature>().ApproverState();
    ASSERT_TRUE(st);
    EXPECT_EQ(base::json::compact(*st), k.want);
  }
  svc.on("GET /localapi/v0/authenticator", [](const http::ServerRequest&) {
    return Answer{200, R"({"available":false,"why":"This needs polkit."})"};
  });
  EXPECT_EQ(base::json::compact(*app->feature<ApproverFeature>().ApproverState()),
            R"({"available":false,"why":"This needs polkit.","method":"your password","set":false,"confirmed":false,"deviceOnly":false})");
  EXPECT_EQ(app->feature<ApproverFeature>().SetUpApprover().error().message(), "This needs polkit.");
}

// Where the service can't have the person confirm anything (polkit
// missing), each place that uses the app's rights says what to install: the
// service's sentence, not a request that seems gone.
TEST_F(ApproverTest, WhereNoOneCanConfirmTheAppSaysWhatToInstall) {
  const std::string noPolkit =
      "This computer can't ask you to confirm it: polkit doesn't answer. Install it (sudo apt install polkitd), then "
      "try again.";
  const Answer refused{409, base::json::compact(Value{{"error", noPolkit}})};
  svc.on("GET /localapi/v0/authenticator", Answer{200, base::json::compact(Value{{"available", false}, {"why", noPolkit}})});
  // The service shows no challenge to an app whose rights it can't confirm.
  svc.on("GET /localapi/v0/agent/requests", Answer{200, R"([{"id":"r1","canDecide":true}])"});
  for (const char* route : {"POST /localapi/v0/agent/requests/r1", "POST /localapi/v0/approver/challenge",
                            "POST /localapi/v0/agents", "POST /localapi/v0/restart"})
    svc.on(route, refused);
  auto& approver = app->feature<ApproverFeature>();
  auto status = [](const auto& r) -> base::Status {
    if (r) return {};
    return base::fail(r.error());
  };
  struct Case {
    const char* name;
    std::function<base::Status()> use;
  } cases[] = {
      {"allowing an agent's request", [&] { return approver.AgentDecide("r1", true); }},
      {"denying it", [&] { return approver.AgentDecide("r1", false); }},
      {"setting the approver up", [&] { return status(approver.SetUpApprover()); }},
      {"turning device-only mode off", [&] { return status(approver.TurnOffDeviceOnly()); }},
      {"vouching for another computer", [&] { return approver.AllowComputer("m2", "beta", "0000 1111 2222"); }},
      {"letting agents work here", [&] { return status(app->feature<AgentsFeature>().SetAgentsAllowed(true)); }},
      {"restarting into another system", [&] { return app->feature<DropsFeature>().Restart("0003"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.use();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), noPolkit);
  }
}

}  // namespace
}  // namespace vintrel::desktop
