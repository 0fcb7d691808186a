// The trust state a chain yields: which update may follow which, and who
// may sign it.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/codec.h"
#include "lock/lock.h"

namespace vintrel::lock {

namespace {

bool contains(const std::vector<std::string>& l, std::string_view s) {
  return std::find(l.begin(), l.end(), s) != l.end();
}

// Checks every signature of u against its body; the keys that signed.
base::Result<std::vector<std::string>> verifySigs(const Update& u,
                                                  const std::function<bool(std::string_view)>& trusted) {
  const std::string body = u.Body();
  std::vector<std::string> seen;
  for (const auto& s : u.signatures) {
    if (contains(seen, s.key)) return base::failf("{} signed twice", s.key);
    if (!trusted(s.key)) return base::failf("signed by {}, which isn't trusted", s.key);
    VASSIGN(PublicKey pub, ParsePublic(s.key));
    auto sig = base::base64Decode(s.sig);
    if (!sig || !ed25519Verify(pub, body, *sig)) return base::failf("the signature by {} doesn't match", s.key);
    seen.push_back(s.key);
  }
  return seen;
}

}  // namespace

bool State::Trusts(std::string_view key) const { return Enabled() && contains(keys, key); }

base::Result<State> State::Apply(const Update& u) const {
  VTRY(u.Check());

  if (u.kind == kGenesis) {
    if (Enabled()) return base::failf("lock is already on: a new genesis needs a disable first");
    for (const auto& h : u.disablementHashes)
      if (contains(revealed, h))
        return base::failf(
            "a disablement secret of this genesis was already used to turn device signing off; make "
            "new ones");
    VASSIGN(auto signers, verifySigs(u, [&](std::string_view k) { return contains(u.keys, k); }));
    for (const auto& k : u.keys)
      if (!contains(signers, k)) return base::failf("genesis must be signed by every key it lists; {} didn't", k);
    State next;
    next.keys = u.keys;
    next.disablementHashes = u.disablementHashes;
    next.head = u.ID();
    next.revealed = revealed;
    return next;
  }

  if (!Enabled()) return base::failf("lock is off: the chain starts with a genesis");
  if (u.prev != head) return base::failf("this update doesn't follow the latest one (wrong prev)");

  if (u.kind == kDisable) {
    std::string h = HashSecret(u.secret);
    if (!contains(disablementHashes, h)) return base::failf("that isn't one of this workspace's disablement secrets");
    State next;
    next.disabled = true;
    next.head = u.ID();
    next.revealed = revealed;
    next.revealed.push_back(h);
    next.revealed = sortedSet(std::move(next.revealed));
    return next;
  }

  // add-key and remove-key
  VASSIGN(auto signers, verifySigs(u, [&](std::string_view k) { return Trusts(k); }));
  if (signers.empty()) return base::failf("{} must be signed by a trusted key", u.kind);
  State next = *this;
  if (u.kind == kAddKey) {
    for (const auto& k : u.keys)
      if (contains(keys, k)) return base::failf("{} is already trusted", k);
    std::vector<std::string> all = keys;
    all.insert(all.end(), u.keys.begin(), u.keys.end());
    next.keys = sortedSet(std::move(all));
    if (next.keys.size() > kMaxTrusted) return base::failf("at most {} trusted keys", kMaxTrusted);
  } else {
    for (const auto& k : u.keys)
      if (!contains(keys, k)) return base::failf("{} isn't trusted", k);
    std::erase_if(next.keys, [&](const std::string& k) { return contains(u.keys, k); });
    if (next.keys.empty())
      return base::failf("at least one key must stay trusted; to stop using device signing, disable it");
  }
  next.head = u.ID();
  return next;
}

bool State::VerifyNode(const std::optional<Signature>& sig, std::string_view nodeKey,
                       std::string_view machineId) const {
  return sig && Enabled() && Trusts(sig->key) && CheckNodeSig(*sig, nodeKey, machineId);
}

Value State::toJSON() const {
  Value v = Value::object();
  auto list = [](const std::vector<std::string>& l) {
    Value a = Value::array();
    for (const auto& s : l) a.push_back(s);
    return a;
  };
  if (!keys.empty()) v["keys"] = list(keys);
  if (!disablementHashes.empty()) v["disablementHashes"] = list(disablementHashes);
  if (!head.empty()) v["head"] = head;
  if (disabled) v["disabled"] = true;
  return v;
}

base::Result<State> Verify(const std::vector<Update>& updates) {
  if (updates.size() > kMaxChain) return base::failf("a chain holds at most {} updates", kMaxChain);
  if (!updates.empty() && updates.front().kind != kGenesis) return base::failf("a chain starts with a genesis");
  State st;
  for (size_t i = 0; i < updates.size(); ++i) {
    auto next = st.Apply(updates[i]);
    if (!next)
      return base::fail(
          next.error().withMessage(fmt::format("update {} ({}): {}", i + 1, updates[i].kind, next.error().message())));
    st = std::move(*next);
  }
  return st;
}

}  // namespace vintrel::lock
