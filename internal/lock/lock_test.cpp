#include "lock/lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/codec.h"
#include "base/files.h"
#include "base/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vintrel::lock {
namespace {

namespace fs = std::filesystem;

// Fixed seeds give the same keys in every run, so a failure repeats.
PrivateKey keyN(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return *KeyFromSeed(seed);
}

std::string secretN(char c) { return std::string(52, c); }

Update signedBy(Update u, std::initializer_list<uint8_t> signers) {
  for (uint8_t n : signers) EXPECT_TRUE(u.Sign(keyN(n)));
  return u;
}

Update genesisOf(std::initializer_list<uint8_t> ks, std::vector<std::string> secrets = {secretN('A'), secretN('B')}) {
  std::vector<std::string> keys;
  for (uint8_t n : ks) keys.push_back(KeyOf(keyN(n)));
  return signedBy(Genesis(keys, secrets), ks);
}

Update change(const char* kind, const std::string& prev, std::vector<std::string> keys,
              std::initializer_list<uint8_t> signers) {
  Update u;
  u.kind = kind;
  u.prev = prev;
  u.keys = sortedSet(std::move(keys));
  return signedBy(u, signers);
}

Update disable(const std::string& prev, const std::string& secret) {
  Update u;
  u.kind = kDisable;
  u.prev = prev;
  u.secret = secret;
  return u;
}

// A public key text that is not a real curve point but parses.
std::string fakeKey(uint8_t fill) { return kKeyPrefix + base::base64Encode(std::string(32, char(fill))); }

std::string message(const base::Status& s) { return s ? std::string() : s.error().message(); }
template <class T>
std::string message(const base::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// ---- keys and secrets ----

TEST(LockKeys, TextIsPrefixAndCanonicalBase64) {
  std::string good = KeyOf(keyN(1));
  ASSERT_EQ(good.size(), 47u);
  std::string b64 = good.substr(3);
  std::string urlSafe = kKeyPrefix + base::base64Encode(std::string(32, char(0xfb)), base::Base64::Url);
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  } cases[] = {
      {"canonical", good, ""},
      {"no prefix", b64, "lock key \"" + b64 + "\": should start with lk:"},
      {"upper-case prefix", "LK:" + b64, "lock key \"LK:" + b64 + "\": should start with lk:"},
      {"no padding", good.substr(0, 46),
       "lock key \"" + good.substr(0, 46) + "\": should be lk: and the base64 of 32 bytes"},
      {"url-safe alphabet", urlSafe, "lock key \"" + urlSafe + "\": should be lk: and the base64 of 32 bytes"},
      {"31 bytes", kKeyPrefix + base::base64Encode(std::string(31, 'x')),
       "lock key \"lk:" + base::base64Encode(std::string(31, 'x')) + "\": should be lk: and the base64 of 32 bytes"},
      {"blank inside", "lk: " + b64, "lock key \"lk: " + b64 + "\": should be lk: and the base64 of 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ParsePublic(c.text);
    EXPECT_EQ(message(r), c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(kKeyPrefix + base::base64Encode(*r), c.text) << c.name;
    }
  }
}

TEST(LockKeys, PairMustMatchItsSeed) {
  PrivateKey k = keyN(3);
  EXPECT_TRUE(PrivateFromBytes(k.bytes));
  auto bad = k.bytes;
  bad[40] ^= 1;
  EXPECT_FALSE(PrivateFromBytes(bad));
  EXPECT_FALSE(PrivateFromBytes(std::span<const uint8_t>(k.bytes.data(), 63)));
}

TEST(LockKeys, Rfc8032FirstVector) {
  auto seed = base::hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::array<uint8_t, 32> s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  PrivateKey k = *KeyFromSeed(s);
  EXPECT_EQ(base::hexEncode(k.pub()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = ed25519Sign(k, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::hexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
}

TEST(LockSecrets, FiftyTwoBase32CharactersEachTimeNew) {
  auto a = NewSecret();
  auto b = NewSecret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 52u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(isHex64(HashSecret(*a)));
}

// ---- the signed text and the identifier ----

TEST(LockUpdate, GenesisBodyLineByLine) {
  Update g = Genesis({fakeKey(2), fakeKey(1), fakeKey(2)}, {"S1", "S2"});
  std::vector<std::string> hashes = sortedSet({HashSecret("S1"), HashSecret("S2")});
  EXPECT_EQ(g.Body(), "velmora-lock-update:v1\nkind:genesis\nprev:\nkey:" + fakeKey(1) + "\nkey:" + fakeKey(2) +
                          "\ndisablement:" + hashes[0] + "\ndisablement:" + hashes[1] + "\n");
  Update d = disable(std::string(64, 'a'), "S1");
  EXPECT_EQ(d.Body(), "velmora-lock-update:v1\nkind:disable\nprev:" + std::string(64, 'a') + "\nsecret:S1\n");
}

TEST(LockUpdate, SignaturesChangeTheIdButNotTheirOrder) {
  Update g = Genesis({KeyOf(keyN(1)), KeyOf(keyN(2))}, {"S"});
  std::string bare = g.ID();
  ASSERT_TRUE(g.Sign(keyN(1)));
  std::string one = g.ID();
  EXPECT_NE(one, bare);
  ASSERT_TRUE(g.Sign(keyN(1)));
  EXPECT_EQ(g.signatures.size(), 1u) << "signing again replaces the key's own signature";
  EXPECT_EQ(g.ID(), one) << "Ed25519 is deterministic: the same signature again";
  ASSERT_TRUE(g.Sign(keyN(2)));
  EXPECT_NE(g.ID(), one);
  std::string two = g.ID();
  std::swap(g.signatures[0], g.signatures[1]);
  EXPECT_EQ(g.ID(), two);
}

TEST(LockUpdate, JsonRoundTripAndStrictTypes) {
  Update g = genesisOf({1});
  auto back = Update::fromJSON(g.toJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
  EXPECT_EQ(base::json::compact(disable(std::string(64, 'b'), "S").toJSON()),
            R"({"kind":"disable","prev":")" + std::string(64, 'b') + R"(","secret":"S"})");

  struct Case {
    const char* name;
    const char* json;
    const char* err;
  } cases[] = {
      {"not an object", "[]", "update: should be a JSON object"},
      {"kind a number", R"({"kind":1})", "update: kind should be text"},
      {"keys a text", R"({"kind":"add-key","keys":"lk:x"})", "update: keys should be a list of texts"},
      {"key a number", R"({"kind":"add-key","keys":[1]})", "update: keys should be a list of texts"},
      {"signature a text", R"({"kind":"genesis","signatures":["x"]})", "update: each signature should be an object"},
      {"sig a number", R"({"kind":"genesis","signatures":[{"key":"k","sig":5}]})", "update: sig should be text"},
      {"null members read as absent", R"({"kind":"genesis","keys":null,"prev":null,"extra":1})", ""},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.json);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(message(Update::fromJSON(*v)), c.err) << c.name;
  }
}

// ---- rules of one update ----

TEST(LockCheck, EachRuleWithItsSentence) {
  std::string head(64, 'c');
  auto g = [] { return genesisOf({1}); };
  auto with = [](Update u, const std::function<void(Update&)>& f) {
    f(u);
    return u;
  };
  std::vector<std::string> nine;
  for (char c = 'a'; c < 'a' + 9; ++c) nine.push_back(HashSecret(std::string(1, c)));
  std::vector<std::string> keys33;
  for (int i = 0; i < 33; ++i) keys33.push_back(fakeKey(uint8_t(i)));
  struct Case {
    const char* name;
    Update u;
    std::string err;
  } cases[] = {
      {"good genesis", g(), ""},
      {"prev in upper case", change(kAddKey, std::string(64, 'C'), {fakeKey(9)}, {1}), "prev should be 64 hex digits"},
      {"keys unsorted",
       with(g(),
            [](Update& u) {
              u.keys = {fakeKey(2), fakeKey(1)};
            }),
       "keys should be sorted, without repeats"},
      {"keys repeated",
       with(g(),
            [](Update& u) {
              u.keys = {fakeKey(1), fakeKey(1)};
            }),
       "keys should be sorted, without repeats"},
      {"hashes unsorted", with(g(), [](Update& u) { std::swap(u.disablementHashes[0], u.disablementHashes[1]); }),
       "disablement hashes should be sorted, without repeats"},
      {"key without padding", with(g(), [](Update& u) { u.keys = {u.keys[0].substr(0, 46)}; }),
       "lock key \"" + KeyOf(keyN(1)).substr(0, 46) + "\": should be lk: and the base64 of 32 bytes"},
      {"hash in upper case", with(g(), [](Update& u) { u.disablementHashes = {std::string(64, 'A')}; }),
       "disablement hashes should be 64 hex digits"},
      {"33 keys", with(g(), [&](Update& u) { u.keys = sortedSet(keys33); }), "at most 32 keys"},
      {"33 signatures", with(g(), [](Update& u) { u.signatures.resize(33, u.signatures[0]); }), "at most 32 keys"},
      {"add-key without prev", change(kAddKey, "", {fakeKey(9)}, {}), "add-key needs prev"},
      {"remove-key without keys", change(kRemoveKey, head, {}, {}), "remove-key needs at least one key"},
      {"add-key with a hash",
       with(change(kAddKey, head, {fakeKey(9)}, {}), [&](Update& u) { u.disablementHashes = {head}; }),
       "only genesis holds disablement hashes"},
      {"add-key with a secret", with(change(kAddKey, head, {fakeKey(9)}, {}), [](Update& u) { u.secret = "S"; }),
       "only disable holds a secret"},
      {"disable without prev", disable("", "S"), "disable needs prev"},
      {"disable signed",
       with(disable(head, "S"),
            [](Update& u) {
              u.signatures = {Signature{"k", "s"}};
            }),
       "disable holds only its secret"},
      {"disable without secret", disable(head, ""), "disable needs the secret"},
      {"disable secret of 129 bytes", disable(head, std::string(129, 'A')), "disable needs the secret"},
      {"disable secret of 128 bytes", disable(head, std::string(128, 'A')), ""},
      {"disable secret with a line feed", disable(head, "AB\nkey:x"), "disable needs the secret"},
      {"genesis with prev", with(g(), [&](Update& u) { u.prev = head; }), "genesis comes first: it has no prev"},
      {"genesis without keys", with(g(), [](Update& u) { u.keys.clear(); }), "genesis needs at least one key"},
      {"genesis without hashes", with(g(), [](Update& u) { u.disablementHashes.clear(); }),
       "genesis needs 1 to 8 disablement hashes"},
      {"genesis with 9 hashes", with(g(), [&](Update& u) { u.disablementHashes = sortedSet(nine); }),
       "genesis needs 1 to 8 disablement hashes"},
      {"genesis with a secret", with(g(), [](Update& u) { u.secret = "S"; }), "only disable holds a secret"},
      {"unknown kind", with(g(), [](Update& u) { u.kind = "Genesis"; }), "unknown kind \"Genesis\""},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.u.Check()), c.err) << c.name;
}

// ---- chains ----

TEST(LockChain, BadChainsAreRefusedWithTheirReason) {
  Update g = genesisOf({1, 2});
  std::string h1 = g.ID();
  State on = *State{}.Apply(g);
  Update added = change(kAddKey, h1, {KeyOf(keyN(3))}, {1});
  State three = *on.Apply(added);
  State off = *on.Apply(disable(h1, secretN('A')));

  std::vector<std::string> many;
  for (int i = 10; i < 42; ++i) many.push_back(KeyOf(keyN(uint8_t(i))));
  State full = *on.Apply(change(kAddKey, h1, std::vector<std::string>(many.begin(), many.begin() + 30), {1}));

  Update tampered = change(kAddKey, h1, {KeyOf(keyN(4))}, {1});
  tampered.keys = {KeyOf(keyN(5))};
  Update badBase64 = change(kAddKey, h1, {KeyOf(keyN(4))}, {1});
  badBase64.signatures[0].sig = "not base64";
  Update twice = change(kAddKey, h1, {KeyOf(keyN(4))}, {1});
  twice.signatures.push_back(twice.signatures[0]);

  struct Case {
    const char* name;
    State st;
    Update u;
    std::string err;
  } cases[] = {
      {"wrong prev", three, change(kAddKey, h1, {KeyOf(keyN(4))}, {1}),
       "this update doesn't follow the latest one (wrong prev)"},
      {"tampered after signing", on, tampered, "the signature by " + KeyOf(keyN(1)) + " doesn't match"},
      {"signature not base64", on, badBase64, "the signature by " + KeyOf(keyN(1)) + " doesn't match"},
      {"signed twice", on, twice, KeyOf(keyN(1)) + " signed twice"},
      {"signed by an untrusted key", on, change(kAddKey, h1, {KeyOf(keyN(4))}, {9}),
       "signed by " + KeyOf(keyN(9)) + ", which isn't trusted"},
      {"unsigned add-key", on, change(kAddKey, h1, {KeyOf(keyN(4))}, {}), "add-key must be signed by a trusted key"},
      {"add a trusted key", on, change(kAddKey, h1, {KeyOf(keyN(2))}, {1}), KeyOf(keyN(2)) + " is already trusted"},
      {"remove an untrusted key", on, change(kRemoveKey, h1, {KeyOf(keyN(7))}, {1}), KeyOf(keyN(7)) + " isn't trusted"},
      {"remove every key", on, change(kRemoveKey, h1, {KeyOf(keyN(1)), KeyOf(keyN(2))}, {1}),
       "at least one key must stay trusted; to stop using device signing, disable it"},
      {"beyond 32 trusted", full, change(kAddKey, full.head, {many[30], many[31]}, {1}), "at most 32 trusted keys"},
      {"second genesis while on", on, genesisOf({3}), "lock is already on: a new genesis needs a disable first"},
      {"genesis signed by a key it doesn't list", State{}, signedBy(Genesis({KeyOf(keyN(1))}, {"S"}), {1, 2}),
       "signed by " + KeyOf(keyN(2)) + ", which isn't trusted"},
      {"genesis missing a signature", State{}, signedBy(Genesis({KeyOf(keyN(1)), KeyOf(keyN(2))}, {"S"}), {2}),
       "genesis must be signed by every key it lists; " + KeyOf(keyN(1)) + " didn't"},
      {"wrong disablement secret", on, disable(h1, secretN('C')),
       "that isn't one of this workspace's disablement secrets"},
      {"add-key after disable", off, change(kAddKey, off.head, {KeyOf(keyN(4))}, {1}),
       "lock is off: the chain starts with a genesis"},
      {"genesis reusing a revealed secret", off, genesisOf({3}, {secretN('A'), secretN('D')}),
       "a disablement secret of this genesis was already used to turn device signing off; make new ones"},
      {"genesis after disable", off, genesisOf({3}, {secretN('D')}), ""},
      {"a signer removes its own key", on, change(kRemoveKey, h1, {KeyOf(keyN(1))}, {1}), ""},
  };
  for (const auto& c : cases) {
    State before = c.st;
    auto next = c.st.Apply(c.u);
    EXPECT_EQ(message(next), c.err) << c.name;
    EXPECT_EQ(c.st, before) << c.name << ": the state given stays as it was";
  }
}

TEST(LockChain, StatesAlongAChain) {
  Update g = genesisOf({1});
  Update add = change(kAddKey, g.ID(), {KeyOf(keyN(2))}, {1});
  Update rm = change(kRemoveKey, add.ID(), {KeyOf(keyN(1))}, {2});
  Update off = disable(rm.ID(), secretN('B'));
  Update g2 = genesisOf({3}, {secretN('E')});

  auto st = Verify({g, add, rm});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->keys, std::vector<std::string>{KeyOf(keyN(2))});
  EXPECT_EQ(st->head, rm.ID());
  EXPECT_TRUE(st->Trusts(KeyOf(keyN(2))));
  EXPECT_FALSE(st->Trusts(KeyOf(keyN(1))));

  st = Verify({g, add, rm, off, g2});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->keys, std::vector<std::string>{KeyOf(keyN(3))});
  EXPECT_FALSE(st->disabled);

  auto offSt = Verify({g, add, rm, off});
  ASSERT_TRUE(offSt);
  EXPECT_TRUE(offSt->disabled);
  EXPECT_FALSE(offSt->Enabled());
  EXPECT_EQ(base::json::compact(offSt->toJSON()), R"({"head":")" + off.ID() + R"(","disabled":true})");

  EXPECT_EQ(*Verify({}), State{});
  EXPECT_EQ(message(Verify({add})), "a chain starts with a genesis");
  Update bad = change(kAddKey, add.ID(), {KeyOf(keyN(4))}, {9});
  EXPECT_EQ(message(Verify({g, add, bad})),
            "update 3 (add-key): signed by " + KeyOf(keyN(9)) + ", which isn't trusted");
  // The length is checked before anything else: not even the first update
  // is looked at.
  EXPECT_EQ(message(Verify(std::vector<Update>(kMaxChain + 1, add))), "a chain holds at most 1000 updates");
}

// ---- node signatures ----

TEST(LockNode, OnlyTrustedSignaturesOverThisKeyAndIdPass) {
  const std::string nodeKey = base::base64Encode(std::string(32, '\x11'));
  const std::string other = base::base64Encode(std::string(32, '\x22'));
  Update g = genesisOf({1});
  State on = *State{}.Apply(g);
  State off = *on.Apply(disable(g.ID(), secretN('A')));
  Signature s = *SignNode(keyN(1), nodeKey, "n1234");
  Signature untrusted = *SignNode(keyN(2), nodeKey, "n1234");
  // The same signed text split differently: the node key takes the id's
  // first character.
  Signature split = *SignNode(keyN(1), nodeKey, "xn1234");
  struct Case {
    const char* name;
    State st;
    std::optional<Signature> sig;
    std::string nodeKey, id;
    bool ok;
  } cases[] = {
      {"signed and trusted", on, s, nodeKey, "n1234", true},
      {"no signature", on, std::nullopt, nodeKey, "n1234", false},
      {"device signing off", off, s, nodeKey, "n1234", false},
      {"no chain", State{}, s, nodeKey, "n1234", false},
      {"key not trusted", on, untrusted, nodeKey, "n1234", false},
      {"another node key", on, s, other, "n1234", false},
      {"another machine id", on, s, nodeKey, "n1235", false},
      {"text split at another place", on, split, nodeKey + "x", "n1234", false},
      {"sig not base64", on, Signature{s.key, "??"}, nodeKey, "n1234", false},
      {"key text damaged", on, Signature{"lk:damaged", s.sig}, nodeKey, "n1234", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.st.VerifyNode(c.sig, c.nodeKey, c.id), c.ok) << c.name;
  EXPECT_TRUE(CheckNodeSig(split, nodeKey, "xn1234"));
  EXPECT_FALSE(SignNode(keyN(1), nodeKey + "x", "n1"));
}

// ---- the same bytes through the openssl program ----

class OpensslCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kOpenssl, X_OK) != 0) GTEST_SKIP() << kOpenssl << " is not installed";
    char t[] = "/tmp/vintrel-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& n) const { return dir_ + "/" + n; }
  void write(const std::string& n, std::string_view data) const { ASSERT_TRUE(base::writeFileAtomic(path(n), data)); }
  std::string read(const std::string& n) const { return base::readFile(path(n)).value_or(""); }
  base::Result<std::string> openssl(std::vector<std::string> args) const {
    return base::run(base::Context::background(), kOpenssl, std::move(args));
  }
  // DER forms written by hand from the raw keys (RFC 8410).
  void writeKeys(const PrivateKey& k) const {
    auto prefix = *base::hexDecode("302e020100300506032b657004220420");
    std::string der(prefix.begin(), prefix.end());
    der.append(reinterpret_cast<const char*>(k.seed().data()), 32);
    write("key.der", der);
    auto pubPrefix = *base::hexDecode("302a300506032b6570032100");
    std::string pub(pubPrefix.begin(), pubPrefix.end());
    pub.append(reinterpret_cast<const char*>(k.pub().data()), 32);
    write("pub.der", pub);
  }

  static constexpr char kOpenssl[] = "/usr/bin/openssl";
  std::string dir_;
};

TEST_F(OpensslCrossCheck, UpdateSignatureIdAndNodeSignature) {
  PrivateKey k = keyN(5);
  writeKeys(k);
  Update g = Genesis({KeyOf(k)}, {secretN('Q')});
  ASSERT_TRUE(g.Sign(k));

  // The update's signature is the one openssl makes over the same body
  // (Ed25519 signatures are deterministic).
  write("body", g.Body());
  auto r = openssl({"pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", path("key.der"), "-in", path("body"),
                    "-out", path("body.sig")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::base64Encode(read("body.sig")), g.signatures[0].sig);

  // The ID is the SHA-256 of the body and the signature lines.
  write("idtext", g.Body() + "sig:" + g.signatures[0].key + " " + g.signatures[0].sig + "\n");
  auto dg = openssl({"dgst", "-sha256", "-r", path("idtext")});
  ASSERT_TRUE(dg) << dg.error().message();
  EXPECT_EQ(dg->substr(0, 64), g.ID());

  // The disablement hash is the SHA-256 of the secret's bytes.
  write("secret", secretN('Q'));
  auto sh = openssl({"dgst", "-sha256", "-r", path("secret")});
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->substr(0, 64), g.disablementHashes[0]);

  // openssl verifies a node signature over tag, node key and id.
  const std::string nodeKey = base::base64Encode(std::string(32, '\x33'));
  Signature ns = *SignNode(k, nodeKey, "nabc");
  write("node", "velmora-lock-node:v1:" + nodeKey + "nabc");
  auto raw = *base::base64Decode(ns.sig);
  write("node.sig", base::asText(raw));
  auto v = openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey", path("pub.der"), "-in",
                    path("node"), "-sigfile", path("node.sig")});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_NE(v->find("Signature Verified Successfully"), std::string::npos) << *v;

  // And a node signature made by openssl passes the node's own check.
  write("node2", "velmora-lock-node:v1:" + nodeKey + "nother");
  ASSERT_TRUE(openssl({"pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", path("key.der"), "-in", path("node2"),
                       "-out", path("node2.sig")}));
  Signature theirs{KeyOf(k), base::base64Encode(read("node2.sig"))};
  EXPECT_TRUE(CheckNodeSig(theirs, nodeKey, "nother"));
  EXPECT_FALSE(CheckNodeSig(theirs, nodeKey, "nothe"));
}

}  // namespace
}  // namespace vintrel::lock

namespace vintrel::lock {
namespace {

TEST(LockFuzzSeeds, RunWithoutFault) {
  Update g = genesisOf({1, 2});
  Update add = change(kAddKey, g.ID(), {KeyOf(keyN(3))}, {1});
  std::vector<std::string> seeds = {
      base::json::compact(g.toJSON()),
      base::json::compact(add.toJSON()),
      base::json::compact(disable(g.ID(), secretN('A')).toJSON()),
      R"({"kind":"genesis","keys":["lk:"],"disablementHashes":[""],"signatures":[{"key":"lk:","sig":""}]})",
      R"({"kind":"add-key","keys":[1,2]})",
      R"({"signatures":[{"key":null}],"kind":"remove-key","prev":"00"})",
      "[]",
      "",
      "{\"kind\":\"disable\",\"secret\":\"\\u0000\"}",
  };
  for (const auto& s : seeds)
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0) << s;
}

}  // namespace
}  // namespace vintrel::lock
