#include "client/lock_ops.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/sync.h"
#include "client/fake_server.h"
#include "client/json_file.h"
#include "client/lock_test_util.h"
#include "client/lock_node.h"
#include "client/state.h"
#include "client/test_util.h"

namespace vintrel::client {
namespace {

using base::json::Value;
using testing::TempDir;

using testing::keyN;
using testing::lk;
using testing::nodeKeyN;

LockMachine mach(const std::string& id, const std::string& name, uint8_t n, std::string signedBy = {}) {
  return LockMachine{id, name, "linux", "0.8.23", nodeKeyN(n), std::move(signedBy), false, true};
}

// The coordination server's lock side: a view to hand out, and what was
// posted to it.
struct LockOps : ::testing::Test {
  TempDir tmp;
  testing::FakeServer srv;
  std::string dir = tmp.path();
  std::string me;  // this device's lock key text
  lock::PrivateKey myKey;

  void SetUp() override {
    State st;
    st.serverUrl = srv.url();
    st.nodeToken = "TOKEN";
    st.nodeId = "n1";
    st.name = "alpha";
    st.publicKey = nodeKeyN(1);
    ASSERT_TRUE(SaveState(dir, st));
    myKey = *LockKey(dir);
    me = lock::KeyOf(myKey);
    srv.answer(kLockUpdatePath, 200, "{}");
    srv.answer(kLockSignPath, 200, "{}");
  }
  // The view of a chain; machines as given.
  void view(const std::vector<lock::Update>& chain, std::vector<LockMachine> ms) {
    Value v = Value::object();
    auto st = lock::Verify(chain);
    ASSERT_TRUE(st) << st.error().message();
    v["enabled"] = st->Enabled();
    if (st->disabled) v["disabled"] = true;
    if (!st->head.empty()) v["head"] = st->head;
    Value us = Value::array();
    for (const auto& u : chain) us.push_back(u.toJSON());
    if (!chain.empty()) v["updates"] = us;
    Value tr = Value::array();
    for (const auto& k : st->keys) tr.push_back(LockKeyInfo{k, "", ""}.toJSON());
    v["trusted"] = tr;
    Value ma = Value::array();
    for (const auto& m : ms) ma.push_back(m.toJSON());
    v["machines"] = ma;
    v["waiting"] = Value::array();
    v["minVersion"] = "0.8.0";
    srv.answer(kLockPath, 200, base::json::compact(v));
  }
  lock::Update genesisOf(const lock::PrivateKey& k) {
    lock::Update g = lock::Genesis({lock::KeyOf(k)}, {std::string(52, 'A')});
    EXPECT_TRUE(g.Sign(k));
    return g;
  }
  lock::Update addKey(const std::string& prev, const std::string& key, const lock::PrivateKey& signer) {
    lock::Update u;
    u.kind = lock::kAddKey;
    u.prev = prev;
    u.keys = {key};
    EXPECT_TRUE(u.Sign(signer));
    return u;
  }
  std::vector<lock::Update> postedUpdates() {
    std::vector<lock::Update> out;
    for (const auto& s : srv.seen(kLockUpdatePath)) {
      auto v = base::json::parse(s.body);
      out.push_back(*lock::Update::fromJSON((*v)["update"]));
    }
    return out;
  }
  // The machine ids posted for signing, each signature checked.
  std::vector<std::string> postedSigns(const std::vector<LockMachine>& ms) {
    std::vector<std::string> out;
    for (const auto& s : srv.seen(kLockSignPath)) {
      auto v = *base::json::parse(s.body);
      std::string id = v["nodeId"];
      const LockMachine* m = findLockMachine(ms, id);
      EXPECT_TRUE(m && lock::CheckNodeSig(lock::Signature::fromJSON(v["sig"]), m->nodeKey, id)) << id;
      out.push_back(id);
    }
    return out;
  }
  size_t contacts() { return srv.seen().size(); }
};

TEST_F(LockOps, GetLockOnAFreshDeviceComparesWithTheWorkspace) {
  lock::Update g = genesisOf(myKey);
  view({g}, {mach("n1", "alpha", 1, me), mach("n2", "beta", 2)});
  auto s = GetLock(base::Context::background(), dir);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->key, me);
  EXPECT_TRUE(s->keyTrusted);
  EXPECT_FALSE(s->behind) << "no chain yet: the workspace's is verified afresh";
  EXPECT_EQ(s->selfId, "n1");
  EXPECT_EQ(s->selfName, "alpha");
  EXPECT_TRUE(s->selfSigned);
  EXPECT_EQ(srv.seen(kLockPath)[0].authorization, "Bearer TOKEN");
  std::string text = base::json::compact(s->toJSON());
  EXPECT_TRUE(text.starts_with(R"({"enabled":true,"head":")" + g.ID() + R"(","trusted":[{"key":")")) << text;
  EXPECT_EQ(text.find("updates"), std::string::npos);
  EXPECT_EQ(LockStatus::fromJSON(s->toJSON()), *s);

  // Holding an older chain: behind.
  ASSERT_TRUE(writeJSON(dir + "/lock.json", lockChain{{g}}));
  lock::Update add = addKey(g.ID(), lk(7), myKey);
  view({g, add}, {});
  EXPECT_TRUE(GetLock(base::Context::background(), dir)->behind);
}

TEST_F(LockOps, InitSignsThisDeviceAndOnlyTheNamedOnes) {
  std::vector<LockMachine> ms = {mach("n2", "beta", 2), mach("n1", "alpha", 1), mach("n3", "Gamma", 3),
                                 mach("n9", "added-by-the-server", 9)};
  view({}, ms);
  auto r = LockInit(base::Context::background(), dir, {lk(5), me, lk(5)}, {"gamma", nodeKeyN(2)});
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_EQ(r.secrets.size(), 2u);
  EXPECT_EQ(r.secrets[0].size(), 52u);
  EXPECT_EQ(r.signedNames, (std::vector<std::string>{"beta", "alpha", "Gamma"})) << "in the view's order";
  EXPECT_EQ(postedSigns(ms), (std::vector<std::string>{"n2", "n1", "n3"}));

  auto us = postedUpdates();
  ASSERT_EQ(us.size(), 2u);
  EXPECT_EQ(us[0].keys, std::vector<std::string>{me});
  EXPECT_EQ(us[0].prev, "");
  EXPECT_EQ(us[1].kind, "add-key");
  EXPECT_EQ(us[1].keys, std::vector<std::string>{lk(5)}) << "this device's own key is not added again";
  EXPECT_EQ(us[1].prev, us[0].ID());
  auto st = lock::Verify(us);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->disablementHashes, lock::sortedSet({lock::HashSecret(r.secrets[0]), lock::HashSecret(r.secrets[1])}));
}

TEST_F(LockOps, InitRefusals) {
  // Only the genesis without other keys; a name nobody has stops it first.
  view({}, {mach("n1", "alpha", 1)});
  auto r = LockInit(base::Context::background(), dir, {}, {"nobody"});
  EXPECT_EQ(r.err->message(), "no device \"nobody\" in this workspace (`vintrel lock status` lists them)");
  EXPECT_TRUE(srv.seen(kLockUpdatePath).empty());
  r = LockInit(base::Context::background(), dir, {}, {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(postedUpdates().size(), 1u);
  EXPECT_EQ(r.signedNames, std::vector<std::string>{"alpha"});

  // The server lists this device under another node key.
  view({}, {mach("n1", "alpha", 4)});
  r = LockInit(base::Context::background(), dir, {}, {});
  EXPECT_EQ(r.err->message(), "the coordination server lists this device with the node key " +
                                  shortNodeKey(nodeKeyN(4)) + ", not its own " + shortNodeKey(nodeKeyN(1)) +
                                  "; nothing changed");

  // Already on; a bad key before anything is asked.
  lock::Update g = genesisOf(keyN(8));
  view({g}, {});
  EXPECT_EQ(LockInit(base::Context::background(), dir, {}, {}).err->message(),
            "device signing is already on in this workspace");
  size_t before = contacts();
  EXPECT_EQ(LockInit(base::Context::background(), dir, {"lk:nope"}, {}).err->message(),
            "lock key \"lk:nope\": should be lk: and the base64 of 32 bytes");
  EXPECT_EQ(contacts(), before);
}

TEST_F(LockOps, InitAfterAFailedAddKeepsTheSecrets) {
  view({}, {mach("n1", "alpha", 1)});
  int n = 0;
  srv.on(kLockUpdatePath, [&](const http::ServerRequest&, http::ServerResponse& res) {
    res.status = n++ == 0 ? 200 : 409;
    res.body = n == 1 ? "{}" : R"({"error":"no"})";
  });
  auto r = LockInit(base::Context::background(), dir, {lk(5)}, {});
  EXPECT_EQ(r.secrets.size(), 2u);
  EXPECT_EQ(r.err->message(),
            "device signing is on, but adding the other keys failed (run `vintrel lock add` for them): coordinator: "
            "no (HTTP 409)");
  EXPECT_TRUE(srv.seen(kLockSignPath).empty());
}

// A genesis whose answer never arrives may still be in force: its secrets
// are the only way to turn signing off again, so they come back.
TEST_F(LockOps, InitHandsTheSecretsBackWhenTheGenesisMayHaveBeenTaken) {
  const std::string lost =
      "). Keep the disablement secrets; `vintrel lock status` shows whether it is on: if it is, sign your devices "
      "with `vintrel lock sign`, if not, run `vintrel lock init` again";
  struct Case {
    const char* name;
    int status;  // 0: the server takes it and the caller gives up waiting
    bool secrets;
    std::string errStart, errEnd;
  } cases[] = {
      {"the answer is lost", 0, true, "device signing may or may not be on: the coordination server's answer was lost (",
       lost},
      {"a gateway's error", 502, true,
       "device signing may or may not be on: the coordination server's answer was lost (coordinator: gateway (HTTP "
       "502)",
       lost},
      {"a plain refusal", 409, false, "coordinator: no (HTTP 409)", ""},
  };
  view({}, {mach("n1", "alpha", 1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t updates = srv.seen(kLockUpdatePath).size();
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    // The server's thread may still be in the handler after this step moved
    // on: the handler holds what it uses.
    auto gaveUp = std::make_shared<base::Event>();
    srv.on(kLockUpdatePath, [cancel = cancel, status = c.status, gaveUp](const http::ServerRequest&, http::ServerResponse& res) {
      if (status == 0) {
        // Taken; the answer comes only after the caller stopped waiting.
        cancel();
        gaveUp->wait();
        res.json(200, "{}");
        return;
      }
      res.json(status, status == 502 ? R"({"error":"gateway"})" : R"({"error":"no"})");
    });
    auto r = LockInit(ctx, dir, {lk(5)}, {});
    gaveUp->set();
    cancel();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->message().starts_with(c.errStart)) << r.err->message();
    EXPECT_TRUE(r.err->message().ends_with(c.errEnd)) << r.err->message();
    EXPECT_EQ(r.uncertain, c.secrets);
    EXPECT_TRUE(r.signedNames.empty());
    EXPECT_TRUE(srv.seen(kLockSignPath).empty()) << "nothing more is sent after it";
    auto posted = srv.seen(kLockUpdatePath);
    ASSERT_EQ(posted.size(), updates + 1) << "the genesis only";
    if (!c.secrets) {
      EXPECT_TRUE(r.secrets.empty());
      continue;
    }
    // The secrets are those of the genesis that went out.
    ASSERT_EQ(r.secrets.size(), 2u);
    auto g = lock::Update::fromJSON((*base::json::parse(posted.back().body))["update"]);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->disablementHashes,
              lock::sortedSet({lock::HashSecret(r.secrets[0]), lock::HashSecret(r.secrets[1])}));
  }
  srv.answer(kLockUpdatePath, 200, "{}");
}

TEST_F(LockOps, ChangeKeysIsCheckedHereFirst) {
  lock::Update g = genesisOf(myKey);
  std::vector<LockMachine> ms = {mach("n1", "alpha", 1, me), mach("n2", "beta", 2, lk(5)), mach("n3", "c", 3, lk(5))};
  lock::Update add5 = addKey(g.ID(), lk(5), myKey);
  view({g, add5}, ms);
  auto bg = base::Context::background();

  EXPECT_EQ(LockChangeKeys(bg, dir, {}, false).error().message(), "name at least one lock key (lk:...)");
  EXPECT_EQ(LockChangeKeys(bg, dir, {"lk:x"}, false).error().message(),
            "lock key \"lk:x\": should be lk: and the base64 of 32 bytes");
  EXPECT_EQ(contacts(), 0u);

  EXPECT_EQ(LockChangeKeys(bg, dir, {lk(5)}, false).error().message(), lk(5) + " is already trusted");
  EXPECT_EQ(LockChangeKeys(bg, dir, {lk(5), me}, true).error().message(),
            "at least one key must stay trusted; to stop using device signing, disable it");
  EXPECT_TRUE(srv.seen(kLockUpdatePath).empty()) << "refused here, nothing posted";

  auto gone = LockChangeKeys(bg, dir, {lk(5)}, true);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(*gone, (std::vector<std::string>{"beta", "c"}));
  ASSERT_EQ(postedUpdates().size(), 1u);
  EXPECT_EQ(postedUpdates()[0].prev, add5.ID());

  // A device that holds an older chain than the workspace's.
  ASSERT_TRUE(writeJSON(dir + "/lock.json", lockChain{{g}}));
  EXPECT_EQ(LockChangeKeys(bg, dir, {lk(6)}, false).error().message(),
            "this device hasn't caught up with the workspace's latest device signing change; try again in a few "
            "seconds (`vintrel status` shows when it refused one)");
  // Not a trusted device, and signing off.
  ASSERT_TRUE(base::removeFile(dir + "/lock.json"));
  view({genesisOf(keyN(8))}, ms);
  EXPECT_EQ(LockChangeKeys(bg, dir, {lk(6)}, false).error().message(),
            "this device's lock key isn't trusted; run this on a trusted device, or add this one there with `vintrel "
            "lock add " +
                me + "`");
  view({}, ms);
  EXPECT_EQ(LockChangeKeys(bg, dir, {lk(6)}, false).error().message(),
            "device signing is off in this workspace; turn it on with `vintrel lock init`");
}

TEST_F(LockOps, SignByNameIdOrNodeKey) {
  lock::Update g = genesisOf(myKey);
  std::vector<LockMachine> ms = {mach("n2", "Beta", 2), mach("n3", "gamma", 3), mach("N4", "n4", 4)};
  view({g}, ms);
  auto bg = base::Context::background();
  auto r = LockSign(bg, dir, {"beta", nodeKeyN(3), "N4"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.signedNames, (std::vector<std::string>{"Beta", "gamma", "n4"}));
  EXPECT_EQ(postedSigns(ms), (std::vector<std::string>{"n2", "n3", "N4"}));

  r = LockSign(bg, dir, {"gamma", "delta", "beta"});
  EXPECT_EQ(r.signedNames, std::vector<std::string>{"gamma"}) << "what was signed before the error";
  EXPECT_EQ(r.err->message(), "no device \"delta\" in this workspace (`vintrel lock status` lists them)");
  EXPECT_EQ(LockSign(bg, dir, {}).err->message(), "name the device to sign");
}

// A server can list any machine under any id and name: a node key given
// names the machine holding it, never one listed before it whose id or
// name reads the same.
TEST_F(LockOps, ANodeKeyNamesOnlyTheMachineHoldingIt) {
  lock::Update g = genesisOf(myKey);
  std::vector<LockMachine> ms = {mach(nodeKeyN(2), "impostor", 7), mach("n5", nodeKeyN(3), 8),
                                 mach("n2", "beta", 2)};
  struct Case {
    const char* name;
    std::string text;
    std::string id;  // "" for none
  } cases[] = {
      {"a node key that is also another's id", nodeKeyN(2), "n2"},
      {"a node key that is only a name", nodeKeyN(3), ""},
      {"a name in another letter case", "BETA", "n2"},
      {"an id, exactly", "n5", "n5"},
      {"an id in another letter case", "N5", ""},
  };
  for (const auto& c : cases) {
    const LockMachine* m = findLockMachine(ms, c.text);
    EXPECT_EQ(m ? m->id : "", c.id) << c.name;
  }

  view({g}, ms);
  auto r = LockSign(base::Context::background(), dir, {nodeKeyN(2)});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.signedNames, std::vector<std::string>{"beta"});
  EXPECT_EQ(postedSigns({ms[2]}), std::vector<std::string>{"n2"});
}

TEST_F(LockOps, DisableWithTheSecret) {
  lock::Update g = lock::Genesis({lk(8)}, {"SECRET"});
  ASSERT_TRUE(g.Sign(keyN(8)));
  view({g}, {});
  auto bg = base::Context::background();
  EXPECT_EQ(LockDisable(bg, dir, "WRONG").error().message(), "that isn't one of this workspace's disablement secrets");
  EXPECT_TRUE(srv.seen(kLockUpdatePath).empty());
  // Any signed-in device, even one whose own chain is damaged.
  ASSERT_TRUE(base::writeFileAtomic(dir + "/lock.json", "garbage"));
  ASSERT_TRUE(LockDisable(bg, dir, "  SECRET\n"));
  auto us = postedUpdates();
  ASSERT_EQ(us.size(), 1u);
  EXPECT_EQ(us[0].secret, "SECRET");
  EXPECT_EQ(us[0].prev, g.ID());
  view({}, {});
  EXPECT_EQ(LockDisable(bg, dir, "SECRET").error().message(), "device signing is already off in this workspace");
}

TEST_F(LockOps, NotLoggedIn) {
  State st;
  ASSERT_TRUE(SaveState(dir, st));
  EXPECT_EQ(GetLock(base::Context::background(), dir).error().message(), "not logged in");
}

}  // namespace
}  // namespace vintrel::client
