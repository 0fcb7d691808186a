// One step of the chain: its signed text, identifier, signatures, the rules
// it must keep on its own, and its JSON.
#include <fmt/format.h>

#include <algorithm>

#include "base/codec.h"
#include "base/text.h"
#include "lock/lock.h"

namespace vintrel::lock {

namespace json = base::json;

namespace {

bool strictlyAscending(const std::vector<std::string>& l) {
  for (size_t i = 1; i < l.size(); ++i)
    if (!(l[i - 1] < l[i])) return false;
  return true;
}

Value stringList(const std::vector<std::string>& l) {
  Value a = Value::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

// A member that must be text when present; null counts as absent.
base::Status getText(const Value& v, const char* key, std::string& out) {
  const Value* m = json::getMember(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return base::failf("update: {} should be text", key);
  out = m->get<std::string>();
  return {};
}

base::Status getTexts(const Value& v, const char* key, std::vector<std::string>& out) {
  const Value* m = json::getMember(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_array()) return base::failf("update: {} should be a list of texts", key);
  for (const auto& e : *m) {
    if (!e.is_string()) return base::failf("update: {} should be a list of texts", key);
    out.push_back(e.get<std::string>());
  }
  return {};
}

}  // namespace

// ---- Signature ----

Value Signature::toJSON() const {
  Value v = Value::object();
  v["key"] = key;
  v["sig"] = sig;
  return v;
}

Signature Signature::fromJSON(const Value& v) { return Signature{json::stringOr(v, "key"), json::stringOr(v, "sig")}; }

// ---- Update ----

std::string Update::Body() const {
  std::string b = fmt::format("{}\nkind:{}\nprev:{}\n", kUpdateTag, kind, prev);
  for (const auto& k : keys) b += fmt::format("key:{}\n", k);
  for (const auto& h : disablementHashes) b += fmt::format("disablement:{}\n", h);
  if (kind == kDisable) b += fmt::format("secret:{}\n", secret);
  return b;
}

std::string Update::ID() const {
  std::string t = Body();
  std::vector<const Signature*> sigs;
  for (const auto& s : signatures) sigs.push_back(&s);
  std::stable_sort(sigs.begin(), sigs.end(), [](const Signature* a, const Signature* b) { return a->key < b->key; });
  for (const Signature* s : sigs) t += fmt::format("sig:{} {}\n", s->key, s->sig);
  return HashSecret(t);
}

base::Status Update::Sign(const PrivateKey& k) {
  std::string me = KeyOf(k);
  VASSIGN(auto sig, ed25519Sign(k, Body()));
  std::erase_if(signatures, [&](const Signature& s) { return s.key == me; });
  signatures.push_back(Signature{me, base::base64Encode(sig)});
  std::stable_sort(signatures.begin(), signatures.end(),
                   [](const Signature& a, const Signature& b) { return a.key < b.key; });
  return {};
}

base::Status Update::Check() const {
  if (!prev.empty() && !isHex64(prev)) return base::failf("prev should be 64 hex digits");
  if (!strictlyAscending(keys)) return base::failf("keys should be sorted, without repeats");
  if (!strictlyAscending(disablementHashes)) return base::failf("disablement hashes should be sorted, without repeats");
  for (const auto& k : keys) VTRY(ParsePublic(k));
  for (const auto& h : disablementHashes)
    if (!isHex64(h)) return base::failf("disablement hashes should be 64 hex digits");
  if (keys.size() > kMaxKeys || signatures.size() > kMaxKeys) return base::failf("at most {} keys", kMaxKeys);

  if (kind == kAddKey || kind == kRemoveKey) {
    if (prev.empty()) return base::failf("{} needs prev", kind);
    if (keys.empty()) return base::failf("{} needs at least one key", kind);
    if (!disablementHashes.empty()) return base::failf("only genesis holds disablement hashes");
    if (!secret.empty()) return base::failf("only disable holds a secret");
    return {};
  }
  if (kind == kDisable) {
    if (prev.empty()) return base::failf("disable needs prev");
    if (!keys.empty() || !disablementHashes.empty() || !signatures.empty())
      return base::failf("disable holds only its secret");
    if (secret.empty() || secret.size() > kMaxSecretBytes || secret.find_first_of("\r\n") != std::string::npos)
      return base::failf("disable needs the secret");
    return {};
  }
  if (kind == kGenesis) {
    if (!prev.empty()) return base::failf("genesis comes first: it has no prev");
    if (keys.empty()) return base::failf("genesis needs at least one key");
    if (disablementHashes.empty() || disablementHashes.size() > kMaxDisablementHashes)
      return base::failf("genesis needs 1 to {} disablement hashes", kMaxDisablementHashes);
    if (!secret.empty()) return base::failf("only disable holds a secret");
    return {};
  }
  return base::failf("unknown kind {}", base::quote(kind));
}

Value Update::toJSON() const {
  Value v = Value::object();
  v["kind"] = kind;
  if (!keys.empty()) v["keys"] = stringList(keys);
  if (!disablementHashes.empty()) v["disablementHashes"] = stringList(disablementHashes);
  if (!prev.empty()) v["prev"] = prev;
  if (!secret.empty()) v["secret"] = secret;
  if (!signatures.empty()) {
    Value a = Value::array();
    for (const auto& s : signatures) a.push_back(s.toJSON());
    v["signatures"] = a;
  }
  return v;
}

base::Result<Update> Update::fromJSON(const Value& v) {
  if (!v.is_object()) return base::failf("update: should be a JSON object");
  Update u;
  VTRY(getText(v, "kind", u.kind));
  VTRY(getTexts(v, "keys", u.keys));
  VTRY(getTexts(v, "disablementHashes", u.disablementHashes));
  VTRY(getText(v, "prev", u.prev));
  VTRY(getText(v, "secret", u.secret));
  if (const Value* m = json::getMember(v, "signatures"); m && !m->is_null()) {
    if (!m->is_array()) return base::failf("update: signatures should be a list");
    for (const auto& e : *m) {
      if (!e.is_object()) return base::failf("update: each signature should be an object");
      Signature s;
      VTRY(getText(e, "key", s.key));
      VTRY(getText(e, "sig", s.sig));
      u.signatures.push_back(std::move(s));
    }
  }
  return u;
}

Update Genesis(const std::vector<std::string>& keys, const std::vector<std::string>& secrets) {
  Update u;
  u.kind = kGenesis;
  u.keys = sortedSet(keys);
  std::vector<std::string> hashes;
  for (const auto& s : secrets) hashes.push_back(HashSecret(s));
  u.disablementHashes = sortedSet(std::move(hashes));
  return u;
}

}  // namespace vintrel::lock
