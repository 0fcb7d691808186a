#include "client/lock_node.h"

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "client/json_file.h"
#include "client/options.h"
#include "client/state.h"

namespace vintrel::client {

namespace json = base::json;

// ---- files ----

base::Result<lock::PrivateKey> LockKey(const std::string& stateDir) {
  const std::string path = joinPath(stateDir, kLockKeyFile);
  auto text = base::readFile(path);
  if (!text && text.error().is(base::ErrNotFound)) {
    VASSIGN(lock::PrivateKey k, lock::GenerateKey());
    // Created only where no key is yet: a caller that loses the race reads
    // the winner's key below, so every caller signs with the stored one.
    VASSIGN(bool made, base::createFileAtomic(path, base::base64Encode(k.bytes), 0600));
    if (made) return k;
    text = base::readFile(path);
  }
  if (!text) return base::fail(std::move(text).error());
  auto raw = base::base64Decode(base::trimSpace(*text));
  if (!raw || raw->size() != 64) return base::failf("{} is damaged", path);
  auto k = lock::PrivateFromBytes(*raw);
  if (!k) return base::failf("{} is damaged", path);
  return *k;
}

json::Value lockChain::toJSON() const {
  json::Value a = json::Value::array();
  for (const auto& u : Updates) a.push_back(u.toJSON());
  json::Value v = json::Value::object();
  v["updates"] = a;
  return v;
}

base::Result<lockChain> lockChain::parse(const json::Value& v) {
  lockChain c;
  const json::Value* a = json::getMember(v, "updates");
  if (!a || a->is_null()) return c;
  if (!a->is_array()) return base::failf("updates should be a list");
  for (const auto& e : *a) {
    VASSIGN(lock::Update u, lock::Update::fromJSON(e));
    c.Updates.push_back(std::move(u));
  }
  return c;
}

base::Result<loadedChain> loadLockChain(const std::string& stateDir) {
  const std::string path = joinPath(stateDir, kLockChainFile);
  VASSIGN(auto v, readJSONValue(path));
  if (!v) return loadedChain{};
  auto c = lockChain::parse(*v);
  if (!c) return base::fail(c.error().wrap(path));
  auto st = lock::Verify(c->Updates);
  if (!st) return base::fail(st.error().withMessage("saved device signing chain: " + st.error().message()));
  return loadedChain{std::move(c->Updates), std::move(*st)};
}

lock::State damagedLockState() {
  lock::State st;
  st.keys = {kDamagedLockKey};
  return st;
}

// ---- the map's part ----

advanced advanceLock(const std::vector<lock::Update>& saved, const std::optional<lockInfo>& info,
                     const lock::State& st) {
  advanced out{saved, st, std::nullopt};
  if (!info || info->head == st.head || info->updates.empty()) return out;

  // A node that never accepted an update takes a whole chain at once.
  if (!st.Enabled() && st.head.empty() && json::stringOr(info->updates.front(), "kind") == lock::kGenesis) {
    std::vector<lock::Update> all;
    for (const auto& v : info->updates) {
      auto u = lock::Update::fromJSON(v);
      if (!u) {
        out.err = u.error();
        return out;
      }
      all.push_back(std::move(*u));
    }
    auto next = lock::Verify(all);
    if (!next) {
      out.err = next.error();
      return out;
    }
    return advanced{std::move(all), std::move(*next), std::nullopt};
  }

  for (const auto& v : info->updates) {
    auto u = lock::Update::fromJSON(v);
    if (!u) {
      out.err = u.error();
      return out;
    }
    // The saved chain must verify at the next start, so it never grows past
    // what a whole chain may hold.
    if (out.updates.size() >= lock::kMaxChain) {
      out.err = base::errorf("a chain holds at most {} updates", lock::kMaxChain);
      return out;
    }
    auto next = out.st.Apply(*u);
    if (!next) {
      out.err = next.error();
      return out;
    }
    out.st = std::move(*next);
    out.updates.push_back(std::move(*u));
  }
  return out;
}

std::optional<lock::Signature> peerLockSig(const Peer& p) {
  if (!p.lockSig || !p.lockSig->is_object()) return std::nullopt;
  return lock::Signature::fromJSON(*p.lockSig);
}

bool nodeSigCache::check(const lock::Signature& s, const std::string& nodeKey, const std::string& id) {
  // Each part with its length, so no two tuples share a text.
  std::string k = fmt::format("{}:{}{}:{}{}:{}{}:{}", s.key.size(), s.key, s.sig.size(), s.sig, nodeKey.size(), nodeKey,
                              id.size(), id);
  if (good_.contains(k)) return true;
  if (!lock::CheckNodeSig(s, nodeKey, id)) return false;
  if (good_.size() >= kMax) good_.clear();
  good_.insert(std::move(k));
  return true;
}

lockFiltered lockFilter(const lock::State& st, std::vector<Peer> peers, nodeSigCache* cache) {
  lockFiltered out;
  if (!st.Enabled()) {
    out.keep = std::move(peers);
    return out;
  }
  auto passes = [&](const Peer& p) {
    auto sig = peerLockSig(p);
    if (!cache) return st.VerifyNode(sig, p.nodeKey, p.id);
    return sig && st.Trusts(sig->key) && cache->check(*sig, p.nodeKey, p.id);
  };
  for (auto& p : peers) {
    if (passes(p)) {
      out.keep.push_back(std::move(p));
    } else {
      out.lockedOut.push_back(p.name);
    }
  }
  return out;
}

// ---- one run of the control loop ----

nodeLock::nodeLock(std::string stateDir, base::Logger log) : stateDir_(std::move(stateDir)), log_(std::move(log)) {}

void nodeLock::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (auto k = LockKey(stateDir_)) {
    key_ = lock::KeyOf(*k);
  } else {
    log_("device signing: lock key: {}", k.error());
    key_.clear();
  }
  if (auto c = loadLockChain(stateDir_)) {
    updates_ = std::move(c->updates);
    st_ = std::move(c->st);
  } else {
    log_("device signing: {}; connecting to no one until it's fixed (delete {} to take the workspace's chain again)",
         c.error(), joinPath(stateDir_, kLockChainFile));
    updates_.clear();
    st_ = damagedLockState();
  }
}

void nodeLock::load() {
  std::lock_guard l(mu_);
  loadLocked();
}

void nodeLock::enforce(mapResponse& map) {
  std::lock_guard l(mu_);
  loadLocked();

  advanced next = advanceLock(updates_, map.lock, st_);
  if (next.err) {
    if (next.err->message() != lastErr_) {
      lastErr_ = next.err->message();
      log_("device signing: refused an update from the coordinator: {}", lastErr_);
    }
  } else {
    lastErr_.clear();
  }

  if (next.st.head != st_.head) {
    bool wasOn = st_.Enabled();
    updates_ = std::move(next.updates);
    st_ = std::move(next.st);
    if (auto r = writeJSON(joinPath(stateDir_, kLockChainFile), lockChain{updates_}); !r)
      log_("device signing: save chain: {}", r.error());
    if (st_.Enabled() && !wasOn) log_("device signing is on: connecting only to machines a trusted device signed");
    if (!st_.Enabled() && wasOn) log_("device signing is off");
  }

  lockFiltered f = lockFilter(st_, std::move(map.peers), &sigs_);
  map.peers = std::move(f.keep);
  lockedOut_ = std::move(f.lockedOut);
  selfSigned_ = st_.VerifyNode(peerLockSig(map.self), map.self.nodeKey, map.self.id);

  std::string out;
  for (const auto& n : lockedOut_) out += (out.empty() ? "" : ", ") + n;
  if (out != lastOut_) {
    lastOut_ = out;
    if (!out.empty())
      log_("device signing: not connecting to {}: not signed yet (run `{} lock sign <name>` on a trusted device)", out,
           programName);
  }
}

std::optional<LockInfo> nodeLock::status() const {
  std::lock_guard l(mu_);
  if (!st_.Enabled()) return std::nullopt;
  return LockInfo{true, selfSigned_, lockedOut_, lastErr_};
}

std::pair<std::string, std::string> nodeLock::headAndKey() const {
  std::lock_guard l(mu_);
  return {st_.head, key_};
}

}  // namespace vintrel::client
