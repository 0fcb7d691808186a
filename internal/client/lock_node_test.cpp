#include "client/lock_node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "client/json_file.h"
#include "client/lock_test_util.h"
#include "client/test_util.h"

namespace vintrel::client {
namespace {

using testing::modeOf;
using testing::readAll;
using testing::TempDir;

using testing::keyN;
using testing::lk;
using testing::nodeKeyN;

lock::Update genesis(std::initializer_list<uint8_t> ks, const std::string& secret = std::string(52, 'A')) {
  std::vector<std::string> keys;
  for (uint8_t n : ks) keys.push_back(lk(n));
  lock::Update g = lock::Genesis(keys, {secret});
  for (uint8_t n : ks) EXPECT_TRUE(g.Sign(keyN(n)));
  return g;
}
lock::Update change(const char* kind, const std::string& prev, std::vector<std::string> keys, uint8_t signer) {
  lock::Update u;
  u.kind = kind;
  u.prev = prev;
  u.keys = lock::sortedSet(std::move(keys));
  EXPECT_TRUE(u.Sign(keyN(signer)));
  return u;
}
lock::Update disable(const std::string& prev, const std::string& secret = std::string(52, 'A')) {
  lock::Update u;
  u.kind = lock::kDisable;
  u.prev = prev;
  u.secret = secret;
  return u;
}

lockInfo info(const std::vector<lock::Update>& us, std::string head = {}) {
  lockInfo i;
  for (const auto& u : us) i.updates.push_back(u.toJSON());
  i.head = head.empty() && !us.empty() ? us.back().ID() : head;
  return i;
}

// A machine of the map, signed by the lock key signer (0: unsigned).
Peer machine(const std::string& name, uint8_t n, uint8_t signer) {
  Peer p;
  p.id = "n" + name;
  p.name = name;
  p.nodeKey = nodeKeyN(n);
  p.ipv4 = "100.64.0." + std::to_string(n);
  if (signer) p.lockSig = lock::SignNode(keyN(signer), p.nodeKey, p.id)->toJSON();
  return p;
}

std::vector<std::string> names(const std::vector<Peer>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

// ---- the key file ----

TEST(LockKeyFile, MadeOnceThenReadBack) {
  TempDir tmp;
  auto k = LockKey(tmp.path());
  ASSERT_TRUE(k) << k.error().message();
  std::string path = tmp / "lock-key";
  EXPECT_EQ(modeOf(path), 0600);
  std::string text = readAll(path);
  EXPECT_EQ(text.size(), 88u);
  EXPECT_EQ(text, base::base64Encode(k->bytes));
  EXPECT_EQ(LockKey(tmp.path())->bytes, k->bytes);
  // White space around the content is ignored.
  ASSERT_TRUE(base::writeFileAtomic(path, "\n  " + text + "\r\n"));
  EXPECT_EQ(LockKey(tmp.path())->bytes, k->bytes);
}

TEST(LockKeyFile, RacingCallersShareTheStoredKey) {
  TempDir tmp;
  constexpr int kCallers = 8;
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> ts;
  for (int i = 0; i < kCallers; ++i)
    ts.emplace_back([&, i] {
      auto k = LockKey(tmp.path());
      if (k) got[i] = lock::KeyOf(*k);
    });
  for (auto& t : ts) t.join();
  std::string stored = lock::KeyOf(*LockKey(tmp.path()));
  for (const auto& g : got) EXPECT_EQ(g, stored);
}

TEST(LockKeyFile, DamagedFileIsNamedAndLeftAlone) {
  const std::string good = base::base64Encode(keyN(1).bytes);
  auto mismatched = keyN(1).bytes;
  mismatched[63] ^= 1;
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"63 bytes", base::base64Encode(std::string(63, 'k'))},
      {"not base64", "not a key"},
      {"halves that don't match", base::base64Encode(mismatched)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string path = tmp / "lock-key";
    ASSERT_TRUE(base::writeFileAtomic(path, c.content));
    auto k = LockKey(tmp.path());
    EXPECT_EQ(k ? "" : k.error().message(), path + " is damaged") << c.name;
    EXPECT_EQ(readAll(path), c.content) << c.name;
  }
}

// ---- the saved chain ----

TEST(LockChainFile, SavedAndDamaged) {
  TempDir tmp;
  auto none = loadLockChain(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->updates.empty());
  EXPECT_FALSE(none->st.Enabled());

  lock::Update g = genesis({1});
  ASSERT_TRUE(writeJSON(tmp / "lock.json", lockChain{{g}}));
  std::string text = readAll(tmp / "lock.json");
  EXPECT_TRUE(text.starts_with("{\n  \"updates\": [\n    {\n      \"kind\": \"genesis\",")) << text;
  auto c = loadLockChain(tmp.path());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->st.head, g.ID());

  lock::Update bad = change(lock::kAddKey, g.ID(), {lk(2)}, 9);
  ASSERT_TRUE(writeJSON(tmp / "lock.json", lockChain{{g, bad}}));
  EXPECT_EQ(loadLockChain(tmp.path()).error().message(),
            "saved device signing chain: update 2 (add-key): signed by " + lk(9) + ", which isn't trusted");
  ASSERT_TRUE(base::writeFileAtomic(tmp / "lock.json", R"({"updates":[{"kind":7}]})"));
  EXPECT_FALSE(loadLockChain(tmp.path()));
}

// ---- advancing with a map ----

TEST(AdvanceLock, WhatEachMapDoes) {
  lock::Update g = genesis({1});
  lock::Update add = change(lock::kAddKey, g.ID(), {lk(2)}, 1);
  lock::Update bad = change(lock::kAddKey, add.ID(), {lk(3)}, 9);
  lock::Update after = change(lock::kAddKey, add.ID(), {lk(4)}, 1);
  lock::State empty;
  lock::State on = *lock::Verify({g});

  struct Case {
    const char* name;
    std::vector<lock::Update> saved;
    lock::State st;
    std::optional<lockInfo> map;
    std::string head;  // afterwards
    size_t chain;
    std::string err;
  } cases[] = {
      {"no lock record", {g}, on, std::nullopt, g.ID(), 1, ""},
      {"head already held", {g}, on, info({add}, g.ID()), g.ID(), 1, ""},
      {"no updates", {g}, on, info({}, add.ID()), g.ID(), 1, ""},
      {"fresh node takes the whole chain", {}, empty, info({g, add}), add.ID(), 2, ""},
      {"fresh node and no genesis", {}, empty, info({add}), "", 0, "lock is off: the chain starts with a genesis"},
      {"fresh node and a bad whole chain",
       {},
       empty,
       info({g, bad}),
       "",
       0,
       "update 2 (add-key): this update doesn't follow the latest one (wrong prev)"},
      {"second of three refused",
       {g},
       on,
       info({add, bad, after}),
       add.ID(),
       2,
       "signed by " + lk(9) + ", which isn't trusted"},
      {"update that doesn't read",
       {g},
       on,
       lockInfo{"x", {base::json::Value{{"kind", 5}}}},
       g.ID(),
       1,
       "update: kind should be text"},
      {"damaged chain refuses a genesis",
       {},
       damagedLockState(),
       info({g}),
       "",
       0,
       "lock is already on: a new genesis needs a disable first"},
  };
  for (const auto& c : cases) {
    advanced a = advanceLock(c.saved, c.map, c.st);
    EXPECT_EQ(a.st.head, c.head) << c.name;
    EXPECT_EQ(a.updates.size(), c.chain) << c.name;
    EXPECT_EQ(a.err ? a.err->message() : "", c.err) << c.name;
  }
}

TEST(AdvanceLock, SavedChainNeverGrowsPastTheWholeChainLimit) {
  // Key 1 and key 2 take turns being added and removed: an endless chain.
  std::vector<lock::Update> chain = {genesis({1})};
  for (size_t i = 1; i < lock::kMaxChain; ++i)
    chain.push_back(change(i % 2 ? lock::kAddKey : lock::kRemoveKey, chain.back().ID(), {lk(2)}, 1));
  auto st = lock::Verify(chain);
  ASSERT_TRUE(st) << st.error().message();
  lock::Update more = change(lock::kRemoveKey, chain.back().ID(), {lk(2)}, 1);
  advanced a = advanceLock(chain, info({more}), *st);
  EXPECT_EQ(a.err ? a.err->message() : "", "a chain holds at most 1000 updates");
  EXPECT_EQ(a.updates.size(), lock::kMaxChain);
  EXPECT_TRUE(lock::Verify(a.updates)) << "what the node keeps still loads at its next start";
}

// ---- the filter ----

TEST(LockFilter, KeepsOnlyWhatATrustedKeySigned) {
  lock::Update g = genesis({1, 2});
  lock::State on = *lock::Verify({g});
  Peer forged = machine("forged", 6, 1);
  forged.nodeKey = nodeKeyN(60);  // a signature over another key
  Peer garbled = machine("garbled", 7, 1);
  (*garbled.lockSig)["sig"] = 5;
  std::vector<Peer> peers = {
      machine("a", 1, 1), machine("b", 2, 0), machine("c", 3, 2), machine("d", 4, 9), forged, garbled};

  auto f = lockFilter(on, peers);
  EXPECT_EQ(names(f.keep), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(f.lockedOut, (std::vector<std::string>{"b", "d", "forged", "garbled"}));

  // With the cache of verified signatures: the same answer, the second
  // time too, and a cached signature doesn't carry over to another peer.
  nodeSigCache cache;
  for (int i = 0; i < 2; ++i) {
    auto c = lockFilter(on, peers, &cache);
    EXPECT_EQ(names(c.keep), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(c.lockedOut, f.lockedOut);
  }
  Peer moved = machine("a", 1, 1);
  moved.id = "nother";
  EXPECT_EQ(lockFilter(on, {moved}, &cache).lockedOut, std::vector<std::string>{"a"});
  lock::State keyGone = *lock::Verify({g, change(lock::kRemoveKey, g.ID(), {lk(1)}, 2)});
  EXPECT_EQ(names(lockFilter(keyGone, peers, &cache).keep), std::vector<std::string>{"c"});

  auto off = lockFilter(*lock::Verify({g, disable(g.ID())}), peers);
  EXPECT_EQ(off.keep.size(), peers.size());
  EXPECT_TRUE(off.lockedOut.empty());
  EXPECT_EQ(lockFilter(lock::State{}, peers).keep.size(), peers.size());
  EXPECT_TRUE(lockFilter(damagedLockState(), peers).keep.empty());
}

// ---- enforcement in a run of the loop ----

struct Enforce : ::testing::Test {
  TempDir tmp;
  std::vector<std::string> lines;
  std::unique_ptr<nodeLock> l;

  void SetUp() override { start(); }
  // A new run of the loop over the same folder.
  void start() {
    l = std::make_unique<nodeLock>(tmp.path(), base::Logger([this](std::string_view s) { lines.emplace_back(s); }));
  }
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }
  mapResponse map(std::optional<lockInfo> li, uint8_t selfSigner = 1) {
    mapResponse m;
    m.self = machine("me", 1, selfSigner);
    m.peers = {machine("b", 2, 1), machine("c", 3, 0), machine("d", 4, 2)};
    m.lock = std::move(li);
    return m;
  }
  std::vector<std::string> enforce(mapResponse m) {
    l->enforce(m);
    return names(m.peers);
  }
};

TEST_F(Enforce, SigningOnKeysChangeAndOff) {
  using V = std::vector<std::string>;
  // Off: every peer, no status record.
  EXPECT_EQ(enforce(map(std::nullopt)), (V{"b", "c", "d"}));
  EXPECT_FALSE(l->status());

  // On: the chain is saved, only signed peers stay.
  lock::Update g = genesis({1});
  EXPECT_EQ(enforce(map(info({g}))), (V{"b"}));
  auto saved = loadLockChain(tmp.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->st.head, g.ID());
  EXPECT_EQ(count("device signing is on: connecting only to machines a trusted device signed"), 1);
  EXPECT_EQ(count("device signing: not connecting to c, d: not signed yet (run `vintrel lock sign <name>` on a "
                  "trusted device)"),
            1);
  EXPECT_EQ(*l->status(), (LockInfo{true, true, {"c", "d"}, ""}));

  // The same names again: logged once.
  enforce(map(info({}, g.ID())));
  EXPECT_EQ(count("device signing: not connecting"), 1);

  // A refused update: named once, shown in the status, the state kept.
  lock::Update bad = change(lock::kAddKey, g.ID(), {lk(2)}, 9);
  EXPECT_EQ(enforce(map(info({bad}))), (V{"b"}));
  enforce(map(info({bad})));
  EXPECT_EQ(
      count("device signing: refused an update from the coordinator: signed by " + lk(9) + ", which isn't trusted"), 1);
  EXPECT_EQ(l->status()->refused, "signed by " + lk(9) + ", which isn't trusted");
  enforce(map(std::nullopt));
  EXPECT_EQ(l->status()->refused, "") << "a map without news clears the refusal";

  // Key 2 trusted: d joins. Key 1 removed: what it signed leaves, and this
  // machine (signed by key 1) is no longer signed.
  lock::Update add = change(lock::kAddKey, g.ID(), {lk(2)}, 1);
  EXPECT_EQ(enforce(map(info({add}))), (V{"b", "d"}));
  lock::Update rm = change(lock::kRemoveKey, add.ID(), {lk(1)}, 2);
  EXPECT_EQ(enforce(map(info({rm}))), (V{"d"}));
  EXPECT_FALSE(l->status()->selfSigned);
  EXPECT_EQ(loadLockChain(tmp.path())->updates.size(), 3u);

  // Off with the secret: every peer, logged once, no status record.
  EXPECT_EQ(enforce(map(info({disable(rm.ID())}))), (V{"b", "c", "d"}));
  enforce(map(info({}, disable(rm.ID()).ID())));
  EXPECT_EQ(count("device signing is off"), 1);
  EXPECT_FALSE(l->status());
}

TEST_F(Enforce, DamagedChainConnectsToNoOne) {
  lock::Update g = genesis({1});
  ASSERT_TRUE(base::writeFileAtomic(tmp / "lock.json", "{\"updates\": [ {\"kind\": \"genes"));
  EXPECT_TRUE(enforce(map(info({g}))).empty());
  std::string path = tmp / "lock.json";
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("device signing: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("; connecting to no one until it's fixed (delete " + path +
                                 " to take the workspace's chain again)"))
      << lines[0];
  EXPECT_EQ(l->status()->refused, "lock is already on: a new genesis needs a disable first");
  EXPECT_EQ(readAll(path), "{\"updates\": [ {\"kind\": \"genes") << "the damaged file stays for the admin";

  // Deleted and read again by a new run: the workspace's chain is taken.
  ASSERT_TRUE(base::removeFile(path));
  start();
  EXPECT_EQ(enforce(map(info({g}))), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace vintrel::client
