#include "client/service_calls.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/fake_server.h"
#include "client/state.h"
#include "client/test_util.h"

namespace vintrel::client {
namespace {

using testing::FakeServer;
using testing::TempDir;
namespace json = base::json;
auto bg() { return base::Context::background(); }

// A node logged in to the fake server.
struct node {
  FakeServer srv;
  TempDir dir;
  explicit node(std::string urlSuffix = "") {
    State st;
    st.serverUrl = srv.url() + urlSuffix;
    st.nodeToken = "TOKEN";
    EXPECT_TRUE(SaveState(dir.path(), st));
  }
  const std::string& d() const { return dir.path(); }
};

// Every call, as one function of the state folder, with the request it must send.
struct call {
  const char* name;
  std::function<base::Status(const std::string& dir)> run;
  const char* method;
  const char* target;
  const char* body;  // the exact bytes; "" for none
};

std::vector<call> allCalls() {
  auto ok = [](auto r) -> base::Status {
    if (!r) return base::fail(r.error());
    return {};
  };
  approver::Signature sig{"webauthn", {1}, {}, {2}};
  return {
      {"GetApprover", [=](auto& d) { return ok(GetApprover(bg(), d)); }, "GET", "/machine/approver-key", ""},
      {"SetApprover", [=](auto& d) { return SetApprover(bg(), d, {0xff}, "es256"); }, "POST", "/machine/approver-key",
       R"({"publicKey":"/w==","format":"es256"})"},
      {"RemoveApprover", [=](auto& d) { return RemoveApprover(bg(), d); }, "POST", "/machine/approver-key/remove",
       "{}"},
      {"ApproverChallenge", [=](auto& d) { return ok(ApproverChallenge(bg(), d)); }, "POST",
       "/machine/approver/challenge", "{}"},
      {"DeviceOnlyOff", [=](auto& d) { return DeviceOnlyOff(bg(), d, "ch", sig); }, "POST",
       "/machine/agent-settings/device-only-off",
       R"({"challenge":"ch","signature":{"format":"webauthn","authenticatorData":"AQ==","signature":"Ag=="}})"},
      {"PendingApprovers", [=](auto& d) { return ok(PendingApprovers(bg(), d)); }, "GET", "/machine/approver/pending",
       ""},
      {"VouchApprover", [=](auto& d) { return VouchApprover(bg(), d, "m1", "ab12", VouchProof{"ch", sig}); }, "POST",
       "/machine/approver/vouch",
       R"({"machineId":"m1","fingerprint":"ab12","challenge":"ch","signature":{"format":"webauthn","authenticatorData":"AQ==","signature":"Ag=="}})"},
      {"FetchLocalJob", [=](auto& d) { return ok(FetchLocalJob(bg(), d, "a/b c", "my pc")); }, "GET",
       "/machine/jobs/a%2Fb%20c?from=my+pc", ""},
      {"FetchLocalJob no from", [=](auto& d) { return ok(FetchLocalJob(bg(), d, "j1", "")); }, "GET",
       "/machine/jobs/j1", ""},
      {"ReportJob", [=](auto& d) { return ReportJob(bg(), d, "j1", agentjob::Result{0, "hi", "", false, "", 12}); },
       "POST", "/machine/jobs/j1/result", R"({"exitCode":0,"output":"hi","durationMs":12})"},
      {"RequestLocalJob",
       [=](auto& d) {
         return ok(RequestLocalJob(bg(), d, NewLocalRequest{agentjob::Job{"j", "shell", "ls"}, "m2", "", "claude"}));
       },
       "POST", "/machine/agent-requests", R"({"id":"j","kind":"shell","command":"ls","machineId":"m2","agent":"claude"})"},
      {"RequestLocalJob with the asker's uid",
       [=](auto& d) {
         return ok(RequestLocalJob(bg(), d, NewLocalRequest{agentjob::Job{"", "run", "ls"}, "m2", "why", "", 1000}));
       },
       "POST", "/machine/agent-requests", R"({"id":"","kind":"run","command":"ls","machineId":"m2","reason":"why","uid":1000})"},
      {"GetLocalRequest", [=](auto& d) { return ok(GetLocalRequest(bg(), d, "r?1")); }, "GET",
       "/machine/agent-requests/r%3F1", ""},
      {"DecideLocalRequest", [=](auto& d) { return DecideLocalRequest(bg(), d, "r1", false, std::nullopt); }, "POST",
       "/machine/agent-requests/r1/decision", R"({"allow":false})"},
      {"CancelLocalRequest", [=](auto& d) { return CancelLocalRequest(bg(), d, "r1", "gone"); }, "POST",
       "/machine/agent-requests/r1/cancel", R"({"error":"gone"})"},
      {"FetchPowerTask", [=](auto& d) { return ok(FetchPowerTask(bg(), d, "p:1")); }, "GET", "/machine/power/p:1",
       ""},
      {"ReportPowerTask", [=](auto& d) { return ReportPowerTask(bg(), d, "p1", ""); }, "POST",
       "/machine/power/p1/result", R"({"error":""})"},
      {"RequestWake", [=](auto& d) { return ok(RequestWake(bg(), d, "nas")); }, "POST", "/machine/wake",
       R"({"machine":"nas"})"},
      {"ReportDrop", [=](auto& d) { return ReportDrop(bg(), d, "laptop", "a.txt", 5'000'000'000); }, "POST",
       "/machine/drops", R"({"from":"laptop","name":"a.txt","size":5000000000})"},
      {"ReportEmergency",
       [=](auto& d) {
         return ReportEmergency(bg(), d, "203.0.113.9",
                                base::SysTime(std::chrono::seconds(1717243200)) + std::chrono::milliseconds(250));
       },
       "POST", "/machine/emergency", R"({"at":"2024-06-01T12:00:00.25Z","ip":"203.0.113.9"})"},
      {"LinkRemote", [=](auto& d) { return ok(LinkRemote(bg(), d, "123 456")); }, "POST", "/machine/remote-link",
       R"({"remoteId":"123 456"})"},
      {"ReportClip text", [=](auto& d) { return ReportClip(bg(), d, "", {}); }, "POST", "/machine/clipboard",
       R"({"text":""})"},
      {"ReportClip image", [=](auto& d) { return ReportClip(bg(), d, "ignored", {1, 2, 3}); }, "POST",
       "/machine/clipboard", R"({"image":"AQID"})"},
      {"FetchWebClip", [=](auto& d) { return ok(FetchWebClip(bg(), d, "c1")); }, "GET", "/machine/clipboard/c1", ""},
      {"ReportRemoteSession", [=](auto& d) { return ok(ReportRemoteSession(bg(), d, "s1", "ann", "on")); }, "POST",
       "/machine/remote-session", R"({"id":"s1","state":"on","viewer":"ann"})"},
  };
}

TEST(ServiceCalls, RequestsOnTheWire) {
  // Trailing slashes of the server URL never double the one before "/machine/".
  node n("//");
  for (const auto& c : allCalls()) {
    SCOPED_TRACE(c.name);
    std::string path(c.target);
    path = path.substr(0, path.find('?'));
    n.srv.answer(path, 200, c.method == std::string("GET") && path == "/machine/approver/pending" ? "[]" : "{}");
    size_t before = n.srv.seen().size();
    ASSERT_TRUE(c.run(n.d()));
    auto seen = n.srv.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().path, c.target);
    EXPECT_EQ(seen.back().authorization, "Bearer TOKEN");
    EXPECT_EQ(seen.back().body, c.body);
    if (c.method == std::string("POST")) {
      EXPECT_EQ(seen.back().contentType, "application/json");
    }
  }
}

TEST(ServiceCalls, NotLoggedInSendsNothing) {
  struct Case {
    const char* name;
    bool writeState;
  } cases[] = {{"no state file", false}, {"empty node token", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServer srv;
    TempDir dir;
    if (k.writeState) {
      State st;
      st.serverUrl = srv.url();
      ASSERT_TRUE(SaveState(dir.path(), st));
    }
    for (const auto& c : allCalls()) {
      SCOPED_TRACE(c.name);
      auto r = c.run(dir.path());
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrNotLoggedIn));
      EXPECT_EQ(r.error().message(), c.name == std::string("LinkRemote") ? "not logged in: run `vintrel up` first"
                                                                         : "not logged in");
    }
    EXPECT_TRUE(srv.seen().empty());
  }
}

TEST(ServiceCalls, DotIdsAreRefused) {
  node n;
  for (std::string id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(FetchPowerTask(bg(), n.d(), id));
    EXPECT_FALSE(ReportPowerTask(bg(), n.d(), id, ""));
    EXPECT_FALSE(FetchLocalJob(bg(), n.d(), id, ""));
    EXPECT_FALSE(FetchWebClip(bg(), n.d(), id));
  }
  EXPECT_TRUE(n.srv.seen().empty());
  EXPECT_EQ(*idSegment("..."), "...");
}

TEST(ServiceCalls, Answers) {
  node n;
  n.srv.answer("/machine/power/t1", 200,
               R"({"kind":"wake","machine":"nas","macs":["00:11:22:33:44:55"],"networks":["192.168.1.0/24"]})");
  auto t = FetchPowerTask(bg(), n.d(), "t1");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (PowerTask{"wake", "nas", {"00:11:22:33:44:55"}, {"192.168.1.0/24"}, "", ""}));

  n.srv.answer("/machine/wake", 200, R"({"id":"w1","machine":"nas","via":[{"machine":"pc","state":"asked"}]})");
  auto w = RequestWake(bg(), n.d(), "nas");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, (WakeResult{"w1", "nas", {{"pc", "asked"}}}));

  n.srv.answer("/machine/approver/pending", 200,
               R"([{"id":"m","name":"pc","format":"es256","fingerprint":"f","addedAt":"2024-06-01T12:00:00Z"}])");
  auto p = PendingApprovers(bg(), n.d());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].name, "pc");
  EXPECT_EQ(json::compact((*p)[0].toJSON()),
            R"({"id":"m","name":"pc","format":"es256","fingerprint":"f","addedAt":"2024-06-01T12:00:00Z"})");

  n.srv.answer("/machine/approver-key", 200, R"({"key":null,"eligible":true,"deviceOnly":false})");
  auto a = GetApprover(bg(), n.d());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(json::compact(a->toJSON()), R"({"key":null,"eligible":true,"deviceOnly":false})");
}

TEST(ServiceCalls, SessionEndReasons) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;
  } cases[] = {
      {"end without reason", R"({"end":true})", "admin"},
      {"end with reason", R"({"end":true,"reason":"owner"})", "owner"},
      {"go on", R"({"end":false})", ""},
  };
  node n;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n.srv.answer("/machine/remote-session", 200, c.answer);
    auto r = ReportRemoteSession(bg(), n.d(), "s", "v", "on");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ServiceCalls, EmptyAnswersAndRefusals) {
  node n;
  // 204 with no body: a decoding error where an answer is read, success where it is ignored.
  n.srv.answer("/machine/power/t1", 204, "", "");
  n.srv.answer("/machine/power/t1/result", 204, "", "");
  EXPECT_FALSE(FetchPowerTask(bg(), n.d(), "t1"));
  EXPECT_TRUE(ReportPowerTask(bg(), n.d(), "t1", "boom"));

  n.srv.answer("/machine/wake", 404, R"({"error":"no machine called nas"})");
  auto w = RequestWake(bg(), n.d(), "nas");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "coordinator: no machine called nas (HTTP 404)");
  ASSERT_NE(asHTTPError(w.error()), nullptr);
}

}  // namespace
}  // namespace vintrel::client
