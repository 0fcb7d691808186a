#include "daemon/lock_routes.h"

#include <future>

#include "base/codec.h"
#include "client/fake_server.h"
#include "client/lock_node.h"
#include "client/lock_ops.h"
#include "daemon/access.h"
#include "localclient/local_client.h"
#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace json = base::json;
using json::Value;

// A served daemon whose node talks to a stand-in coordination server.
struct lockServer {
  fixture f;
  client::testing::FakeServer coord;
  std::string tokenPath;
  std::promise<uint16_t> ready;
  base::CancelFn stop;
  std::future<base::Status> served;
  LocalClient lc;

  lockServer() {
    client::State st;
    st.serverUrl = coord.url();
    st.nodeToken = "TOKEN";
    st.nodeId = "n1";
    st.name = "alpha";
    st.publicKey = base::base64Encode(std::string(32, '\x01'));
    EXPECT_TRUE(client::SaveState(f.dir.path(), st));
    tokenPath = f.dir / "gui/localapi.token";
    f.d.onServing = [this](uint16_t p) { ready.set_value(p); };
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    served = std::async(std::launch::async, [this, ctx] { return f.d.Serve(ctx, "127.0.0.1:0", tokenPath); });
    lc.Addr = "127.0.0.1:" + std::to_string(ready.get_future().get());
    lc.TokenPath = tokenPath;
    coord.answer(client::kLockUpdatePath, 200, "{}");
    coord.answer(client::kLockSignPath, 200, "{}");
    view(false, Value::array());
  }
  ~lockServer() {
    stop();
    served.wait();
  }
  void view(bool enabled, Value updates, const std::vector<client::LockMachine>& others = {}) {
    client::LockMachine self{"n1", "alpha", "linux", "0.8.23", base::base64Encode(std::string(32, '\x01')),
                             "",   false,   true};
    Value v = Value::object();
    v["enabled"] = enabled;
    if (!updates.empty()) v["head"] = lock::Update::fromJSON(updates.back())->ID();
    v["updates"] = updates;
    v["trusted"] = nullptr;
    v["machines"] = Value::array();
    v["machines"].push_back(self.toJSON());
    for (const auto& m : others) v["machines"].push_back(m.toJSON());
    v["waiting"] = Value::array();
    v["minVersion"] = "0.8.0";
    coord.answer(client::kLockPath, 200, json::compact(v));
  }
  // A POST without the root token.
  base::Status plainPost(const Value& body, Value* answer) const {
    return lc.send(kCallTimeout, "", "POST", localapi::kLockSet.path, body, answer);
  }
};

TEST(LockRoutes, StatusNeedsOnlyTheToken) {
  lockServer s;
  auto st = s.lc.LockStatus();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->enabled);
  EXPECT_EQ(st->selfName, "alpha");
  EXPECT_EQ(st->key, lock::KeyOf(*client::LockKey(s.f.dir.path())));

  s.coord.answer(client::kLockPath, 503, R"({"error":"down"})");
  auto bad = s.lc.LockStatus();
  EXPECT_EQ(bad ? "" : bad.error().message(), "coordinator: down (HTTP 503)");
}

TEST(LockRoutes, ChangesNeedTheRootTokenAndAKnownAction) {
  lockServer s;
  Value ans;
  auto r = s.plainPost(LockRequest{"init"}.toJSON(), &ans);
  EXPECT_EQ(r ? "" : r.error().message(), "device signing takes an administrator: run `vintrel lock` with sudo");
  EXPECT_TRUE(s.coord.seen(client::kLockUpdatePath).empty());

  auto bad = s.lc.doRoot("POST", localapi::kLockSet.path, Value{{"action", "init"}, {"keys", "lk:x"}}, &ans);
  EXPECT_EQ(bad ? "" : bad.error().message(), "bad request");
  auto caps = s.lc.Lock(LockRequest{"Init"});
  EXPECT_EQ(caps ? "" : caps.error().message(), R"(action is "init", "add", "remove", "sign" or "disable")");
  EXPECT_TRUE(s.coord.seen(client::kLockUpdatePath).empty());
}

TEST(LockRoutes, InitAnswersTheSecretsEvenWhenALaterStepFails) {
  lockServer s;
  (void)s.f.d.wake->tryTake();
  int posts = 0;
  s.coord.on(client::kLockUpdatePath, [&](const http::ServerRequest&, http::ServerResponse& res) {
    res.status = posts++ == 0 ? 200 : 500;
    res.body = posts == 1 ? "{}" : R"({"error":"busy"})";
  });
  std::string other = lock::KeyOf(*lock::GenerateKey());
  auto r = s.lc.Lock(LockRequest{"init", {other}, {}, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->secrets.size(), 2u);
  EXPECT_EQ(r->error,
            "device signing is on, but adding the other keys failed (run `vintrel lock add` for them): coordinator: "
            "busy (HTTP 500)");
  EXPECT_FALSE(s.f.d.wake->tryTake()) << "a partial init leaves the loop alone";
  // The secrets are in the answer and nowhere in the log.
  for (const auto& l : s.f.logLines)
    for (const auto& sec : r->secrets) EXPECT_EQ(l.find(sec), std::string::npos) << l;

  // The genesis's answer lost in a gateway: the secrets, said to be
  // uncertain.
  s.coord.answer(client::kLockUpdatePath, 502, R"({"error":"gateway"})");
  auto lost = s.lc.Lock(LockRequest{"init"});
  ASSERT_TRUE(lost) << lost.error().message();
  EXPECT_EQ(lost->secrets.size(), 2u);
  EXPECT_TRUE(lost->uncertain);
  EXPECT_TRUE(lost->error.starts_with("device signing may or may not be on: ")) << lost->error;
  EXPECT_TRUE(r->error.size() && !r->uncertain) << "an init that went on is not uncertain";

  // A whole init: signed names, and the loop woken.
  s.coord.answer(client::kLockUpdatePath, 200, "{}");
  auto ok = s.lc.Lock(LockRequest{"init"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->signedNames, std::vector<std::string>{"alpha"});
  EXPECT_TRUE(ok->error.empty());
  EXPECT_TRUE(s.f.d.wake->tryTake());

  // Already on: 409 with the operation's words.
  auto k = *lock::GenerateKey();
  lock::Update g = lock::Genesis({lock::KeyOf(k)}, {"S"});
  ASSERT_TRUE(g.Sign(k));
  s.view(true, Value::array({Value(g.toJSON())}));
  auto again = s.lc.Lock(LockRequest{"init"});
  EXPECT_EQ(again ? "" : again.error().message(), "device signing is already on in this workspace");
  auto dis = s.lc.Lock(LockRequest{"disable", {}, {}, "S"});
  EXPECT_TRUE(dis) << dis.error().message();
}

TEST(LockRoutes, ASigningThatStopsPartWaySaysWhatWasSigned) {
  lockServer s;
  lock::PrivateKey k = *client::LockKey(s.f.dir.path());
  lock::Update g = lock::Genesis({lock::KeyOf(k)}, {"S"});
  ASSERT_TRUE(g.Sign(k));
  s.view(true, Value::array({Value(g.toJSON())}),
         {client::LockMachine{"n2", "beta", "linux", "0.8.23", base::base64Encode(std::string(32, '\x02')), "",
                              false, true}});
  int posts = 0;
  s.coord.on(client::kLockSignPath, [&](const http::ServerRequest&, http::ServerResponse& res) {
    if (posts++ == 0) return res.json(200, "{}");
    res.json(500, R"({"error":"busy"})");
  });
  auto r = s.lc.Lock(LockRequest{"sign", {}, {"alpha", "beta"}, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->signedNames, std::vector<std::string>{"alpha"});
  EXPECT_EQ(r->error, "signing beta: coordinator: busy (HTTP 500)");

  // Nothing signed: the error alone.
  posts = 1;
  auto none = s.lc.Lock(LockRequest{"sign", {}, {"beta"}, ""});
  EXPECT_EQ(none ? "" : none.error().message(), "signing beta: coordinator: busy (HTTP 500)");
}

}  // namespace
}  // namespace vintrel::daemon
