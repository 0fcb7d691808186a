#include "devserver/lock_chain.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>

#include "base/codec.h"
#include "base/files.h"
#include "devserver/coord.h"

namespace vintrel::devserver {
namespace {

// An Ed25519 key of a fixed seed, for signing test updates.
struct edKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p{nullptr, EVP_PKEY_free};
  std::string text;  // "lk:" + base64 public key

  explicit edKey(uint8_t n) {
    std::array<uint8_t, 32> seed{};
    seed.fill(n);
    p.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::array<uint8_t, 32> pub{};
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &len);
    text = "lk:" + base::base64Encode(pub);
  }
  std::string sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<uint8_t, 64> sig{};
    size_t n = sig.size();
    EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, p.get());
    EVP_DigestSign(c.get(), sig.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    return base::base64Encode(sig);
  }
};

// The signed text, written out by hand for these tests.
std::string bodyOf(const Json& u) {
  std::string b = "velmora-lock-update:v1\nkind:" + u.value("kind", "") + "\nprev:" + u.value("prev", "") + "\n";
  for (const auto& k : u.value("keys", Json::array())) b += "key:" + k.get<std::string>() + "\n";
  for (const auto& h : u.value("disablementHashes", Json::array())) b += "disablement:" + h.get<std::string>() + "\n";
  if (u.value("kind", "") == "disable") b += "secret:" + u.value("secret", "") + "\n";
  return b;
}

Json signedBy(Json u, std::initializer_list<const edKey*> ks) {
  Json sigs = Json::array();
  for (const edKey* k : ks) sigs.push_back(Json{{"key", k->text}, {"sig", k->sign(bodyOf(u))}});
  if (!sigs.empty()) u["signatures"] = sigs;
  return u;
}

Json keyList(std::vector<std::string> ks) {
  std::sort(ks.begin(), ks.end());
  Json a = Json::array();
  for (auto& k : ks) a.push_back(k);
  return a;
}

const std::string kSecret(52, 'A');

const edKey k1(1), k2(2), k3(3);

Json genesis(const std::vector<const edKey*>& ks, const std::string& secret = kSecret) {
  std::vector<std::string> texts;
  for (auto* k : ks) texts.push_back(k->text);
  Json g = {{"kind", "genesis"}, {"keys", keyList(texts)}, {"disablementHashes", Json::array({sha256Hex(secret)})}};
  Json sigs = Json::array();
  for (auto* k : ks) sigs.push_back(Json{{"key", k->text}, {"sig", k->sign(bodyOf(g))}});
  g["signatures"] = sigs;
  return g;
}

Json change(const char* kind, const std::string& prev, const edKey& key, const edKey& signer) {
  return signedBy(Json{{"kind", kind}, {"keys", Json::array({key.text})}, {"prev", prev}}, {&signer});
}

Json disable(const std::string& prev, const std::string& secret = kSecret) {
  return Json{{"kind", "disable"}, {"prev", prev}, {"secret", secret}};
}

TEST(DevLockChain, RefusesBadUpdatesWithTheirReason) {
  LockChain on;
  Json g = genesis({&k1});
  ASSERT_FALSE(on.append(g));
  std::string h = LockChain::idOf(g);
  LockChain off = on;
  ASSERT_FALSE(off.append(disable(h)));

  Json tampered = change("add-key", h, k2, k1);
  tampered["keys"] = Json::array({k3.text});
  struct Case {
    const char* name;
    const LockChain& chain;
    Json u;
    std::string err;
  } cases[] = {
      {"wrong prev", on, change("add-key", std::string(64, 'a'), k2, k1),
       "this update doesn't follow the latest one (wrong prev)"},
      {"bad signature", on, tampered, "the signature by " + k1.text + " doesn't match"},
      {"untrusted signer", on, change("add-key", h, k2, k3), "signed by " + k3.text + ", which isn't trusted"},
      {"already trusted", on, change("add-key", h, k1, k1), k1.text + " is already trusted"},
      {"last key removed", on, change("remove-key", h, k1, k1),
       "at least one key must stay trusted; to stop using device signing, disable it"},
      {"second genesis", on, genesis({&k2}, std::string(52, 'B')),
       "lock is already on: a new genesis needs a disable first"},
      {"wrong secret", on, disable(h, std::string(52, 'Z')), "that isn't one of this workspace's disablement secrets"},
      {"disable with a line feed", on, disable(h, "A\nB"), "disable needs prev and the secret, and nothing else"},
      {"reused disablement", off, genesis({&k2}), "a disablement secret of this genesis was already used"},
      {"add-key while off", off, change("add-key", off.head(), k2, k1), "lock is off: the chain starts with a genesis"},
      {"keys of the wrong type", on, Json{{"kind", "add-key"}, {"keys", "x"}},
       "the update has a field of the wrong type"},
      {"unknown kind", on, Json{{"kind", "Genesis"}}, "unknown kind \"Genesis\""},
  };
  for (const auto& c : cases) {
    LockChain copy = c.chain;
    auto why = copy.append(c.u);
    EXPECT_EQ(why.value_or(""), c.err) << c.name;
    EXPECT_EQ(copy.head(), c.chain.head()) << c.name;
  }
  EXPECT_FALSE(LockChain(off).append(genesis({&k2}, std::string(52, 'B'))));
}

TEST(DevLockChain, NewsNodeSignaturesAndLength) {
  LockChain c;
  Json g = genesis({&k1});
  ASSERT_FALSE(c.append(g));
  Json add = change("add-key", c.head(), k2, k1);
  ASSERT_FALSE(c.append(add));
  EXPECT_EQ(c.news("").value("updates", Json::array()).size(), 2u);
  EXPECT_EQ(c.news(LockChain::idOf(g))["updates"], Json::array({add}));
  EXPECT_FALSE(c.news(c.head()).contains("updates"));
  EXPECT_EQ(c.news("unknown").value("updates", Json::array()).size(), 2u);

  std::string nk = base::base64Encode(std::string(32, 'n'));
  Json sig = {{"key", k2.text}, {"sig", k2.sign("velmora-lock-node:v1:" + nk + "m1")}};
  EXPECT_FALSE(c.checkNodeSig(sig, nk, "m1"));
  EXPECT_TRUE(c.checkNodeSig(sig, nk, "m2"));
  EXPECT_TRUE(c.checkNodeSig(Json{{"key", k3.text}, {"sig", sig["sig"]}}, nk, "m1"));

  // Key 3 goes in and out until the chain is full.
  while (c.updates().size() < 1000)
    ASSERT_FALSE(c.append(change(c.updates().size() % 2 ? "remove-key" : "add-key", c.head(), k3, k1)));
  EXPECT_EQ(c.append(change("add-key", c.head(), k3, k1)).value_or(""), "the chain already holds 1000 updates");

  EXPECT_TRUE(versionAtLeast("0.8.23", "0.8.0"));
  EXPECT_TRUE(versionAtLeast("0.8", "0.8.0"));
  EXPECT_FALSE(versionAtLeast("0.7.9", "0.8.0"));
}

TEST(DevLockCoord, ChainReachesMapsAndTheView) {
  char dir[] = "/tmp/vintrel-devlock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string state = std::string(dir) + "/state.json";
  base::FakeClock clock;
  Coordinator coord(Config{.mapHold = 10ms}, state, clock);
  std::string auth = coord.addAuthKey(Json::object()).body["key"];
  auto join = [&](const char* host, char n) {
    Json req = {{"authKey", auth},
                {"nodeKey", base::base64Encode(std::string(32, n))},
                {"hostname", host},
                {"os", "linux"},
                {"clientVersion", "0.8.23"}};
    return coord.registerMachine(req).body;
  };
  Json a = join("alpha", 'a'), b = join("beta", 'b');
  std::string ta = a["token"], tb = b["token"];
  auto poll = [&](const std::string& token, const std::string& head) {
    return coord.map(base::Context::background(), token, Json{{"lockHead", head}, {"lockKey", k1.text}}).body;
  };

  EXPECT_FALSE(poll(ta, "").contains("lock"));
  EXPECT_EQ(coord.lockView("nobody").status, 401);
  EXPECT_EQ(coord.lockUpdate(ta, Json{{"update", change("add-key", "", k2, k1)}}).status, 409);
  Json g = genesis({&k1});
  ASSERT_EQ(coord.lockUpdate(ta, Json{{"update", g}}).status, 200);
  Json m = poll(ta, "");
  EXPECT_EQ(m["lock"]["updates"], Json::array({g}));
  EXPECT_FALSE(poll(ta, LockChain::idOf(g))["lock"].contains("updates"));

  // Beta signed by key 1: its record carries the signature in every map.
  std::string idB = b["node"]["id"], nkB = b["node"]["nodeKey"];
  Json sig = {{"key", k1.text}, {"sig", k1.sign("velmora-lock-node:v1:" + nkB + idB)}};
  EXPECT_EQ(coord.lockSign(ta, Json{{"nodeId", idB}, {"sig", Json{{"key", k2.text}, {"sig", sig["sig"]}}}}).status,
            409);
  ASSERT_EQ(coord.lockSign(ta, Json{{"nodeId", idB}, {"sig", sig}}).status, 200);
  Json peers = poll(ta, LockChain::idOf(g))["peers"];
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["lockSig"], sig);

  Json v = coord.lockView(tb).body;
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["head"], LockChain::idOf(g));
  EXPECT_EQ(v["trusted"], Json::array({Json{{"key", k1.text}, {"machineId", a["node"]["id"]}, {"machine", "alpha"}}}));
  EXPECT_EQ(v["waiting"], Json::array({"alpha"}));
  EXPECT_EQ(v["minVersion"], "0.8.0");
  for (const auto& e : v["machines"]) {
    if (e["id"] == idB) {
      EXPECT_EQ(e["signedBy"], k1.text);
    }
  }

  // The chain and the signatures outlive a restart.
  Coordinator again(Config{}, state, clock);
  ASSERT_TRUE(again.load());
  Json v2 = again.lockView(tb).body;
  EXPECT_EQ(v2["head"], v["head"]);
  EXPECT_EQ(v2["waiting"], v["waiting"]);

  // Off: signatures are dropped, every machine is left alone.
  ASSERT_EQ(coord.lockUpdate(tb, Json{{"update", disable(LockChain::idOf(g))}}).status, 200);
  Json off = coord.lockView(ta).body;
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["disabled"], true);
  EXPECT_EQ(off["waiting"], Json::array());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vintrel::devserver
