#include "devserver/lock_chain.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/codec.h"

namespace vintrel::devserver {

namespace json = base::json;

namespace {

constexpr size_t kMaxUpdates = 1000;
constexpr size_t kMaxKeys = 32;
constexpr size_t kMaxHashes = 8;
constexpr size_t kMaxSecret = 128;

std::string sha256Text(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexEncode(std::span<const uint8_t>(md, n));
}

bool hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The 32 key bytes of "lk:" + canonical base64, or none.
std::optional<base::Bytes> lockKeyBytes(const std::string& k) {
  if (k.rfind("lk:", 0) != 0) return std::nullopt;
  auto b = base::base64Decode(std::string_view(k).substr(3));
  if (!b || b->size() != 32) return std::nullopt;
  return *b;
}

bool ed25519Ok(const base::Bytes& pub, const std::string& sigText, std::string_view msg) {
  auto sig = base::base64Decode(sigText);
  if (!sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!p || !c || EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, p.get()) != 1) return false;
  return EVP_DigestVerify(c.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

// An update read from JSON, fields typed.
struct upd {
  std::string kind, prev, secret;
  std::vector<std::string> keys, hashes;
  std::vector<std::pair<std::string, std::string>> sigs;  // key, sig
};

std::optional<std::string> read(const Json& j, upd& u) {
  if (!j.is_object()) return "the update should be a JSON object";
  auto text = [&](const char* k, std::string& out) -> bool {
    const Json* m = json::getMember(j, k);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
  };
  auto list = [&](const char* k, std::vector<std::string>& out) -> bool {
    const Json* m = json::getMember(j, k);
    if (!m || m->is_null()) return true;
    if (!m->is_array()) return false;
    for (const auto& e : *m) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  if (!text("kind", u.kind) || !text("prev", u.prev) || !text("secret", u.secret) || !list("keys", u.keys) ||
      !list("disablementHashes", u.hashes))
    return "the update has a field of the wrong type";
  if (const Json* s = json::getMember(j, "signatures"); s && !s->is_null()) {
    if (!s->is_array()) return "signatures should be a list";
    for (const auto& e : *s) {
      if (!e.is_object() || !e.contains("key") || !e.contains("sig") || !e["key"].is_string() || !e["sig"].is_string())
        return "each signature should be {key, sig}";
      u.sigs.emplace_back(e["key"].get<std::string>(), e["sig"].get<std::string>());
    }
  }
  return std::nullopt;
}

std::string body(const upd& u) {
  std::string b = "velmora-lock-update:v1\nkind:" + u.kind + "\nprev:" + u.prev + "\n";
  for (const auto& k : u.keys) b += "key:" + k + "\n";
  for (const auto& h : u.hashes) b += "disablement:" + h + "\n";
  if (u.kind == "disable") b += "secret:" + u.secret + "\n";
  return b;
}

bool sortedUnique(const std::vector<std::string>& l) {
  return std::adjacent_find(l.begin(), l.end(), std::greater_equal<>()) == l.end();
}

}  // namespace

std::string LockChain::idOf(const Json& update) {
  upd u;
  if (read(update, u)) return {};
  auto sigs = u.sigs;
  std::stable_sort(sigs.begin(), sigs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string t = body(u);
  for (const auto& [k, s] : sigs) t += "sig:" + k + " " + s + "\n";
  return sha256Text(t);
}

std::optional<std::string> LockChain::append(const Json& update) {
  upd u;
  if (auto e = read(update, u)) return e;
  if (updates_.size() >= kMaxUpdates) return fmt::format("the chain already holds {} updates", kMaxUpdates);

  // The update on its own.
  if (!u.prev.empty() && !hex64(u.prev)) return "prev should be 64 hex digits";
  if (!sortedUnique(u.keys)) return "keys should be sorted, without repeats";
  if (!sortedUnique(u.hashes)) return "disablement hashes should be sorted, without repeats";
  for (const auto& k : u.keys)
    if (!lockKeyBytes(k)) return fmt::format("{} is not a lock key", k);
  for (const auto& h : u.hashes)
    if (!hex64(h)) return "disablement hashes should be 64 hex digits";
  if (u.keys.size() > kMaxKeys || u.sigs.size() > kMaxKeys) return fmt::format("at most {} keys", kMaxKeys);
  bool genesis = u.kind == "genesis", disable = u.kind == "disable";
  bool change = u.kind == "add-key" || u.kind == "remove-key";
  if (!genesis && !disable && !change) return fmt::format("unknown kind \"{}\"", u.kind);
  if (genesis &&
      (!u.prev.empty() || u.keys.empty() || u.hashes.empty() || u.hashes.size() > kMaxHashes || !u.secret.empty()))
    return "a genesis has no prev and no secret, 1 or more keys and 1 to 8 disablement hashes";
  if (change && (u.prev.empty() || u.keys.empty() || !u.hashes.empty() || !u.secret.empty()))
    return u.kind + " needs prev and keys, and nothing else";
  if (disable && (u.prev.empty() || !u.keys.empty() || !u.hashes.empty() || !u.sigs.empty() || u.secret.empty() ||
                  u.secret.size() > kMaxSecret || u.secret.find_first_of("\r\n") != std::string::npos))
    return "disable needs prev and the secret, and nothing else";

  // Against the chain.
  const bool on = enabled();
  if (genesis && on) return "lock is already on: a new genesis needs a disable first";
  if (!genesis && !on) return "lock is off: the chain starts with a genesis";
  if (!genesis && u.prev != head_) return "this update doesn't follow the latest one (wrong prev)";
  if (genesis)
    for (const auto& h : u.hashes)
      if (spent_.contains(h)) return "a disablement secret of this genesis was already used";

  std::set<std::string> signers;
  const std::string b = body(u);
  for (const auto& [k, s] : u.sigs) {
    if (signers.contains(k)) return k + " signed twice";
    bool may = genesis ? std::find(u.keys.begin(), u.keys.end(), k) != u.keys.end() : keys_.contains(k);
    if (!may) return "signed by " + k + ", which isn't trusted";
    auto pub = lockKeyBytes(k);
    if (!pub || !ed25519Ok(*pub, s, b)) return "the signature by " + k + " doesn't match";
    signers.insert(k);
  }

  std::set<std::string> keys = keys_, hashes = hashes_, spent = spent_;
  bool off = false;
  if (genesis) {
    for (const auto& k : u.keys)
      if (!signers.contains(k)) return "genesis must be signed by every key it lists; " + k + " didn't";
    keys = {u.keys.begin(), u.keys.end()};
    hashes = {u.hashes.begin(), u.hashes.end()};
  } else if (change) {
    if (signers.empty()) return u.kind + " must be signed by a trusted key";
    for (const auto& k : u.keys) {
      bool has = keys.contains(k);
      if (u.kind == "add-key" && has) return k + " is already trusted";
      if (u.kind == "remove-key" && !has) return k + " isn't trusted";
      if (u.kind == "add-key")
        keys.insert(k);
      else
        keys.erase(k);
    }
    if (keys.size() > kMaxKeys) return fmt::format("at most {} trusted keys", kMaxKeys);
    if (keys.empty()) return "at least one key must stay trusted; to stop using device signing, disable it";
  } else {
    std::string h = sha256Text(u.secret);
    if (!hashes.contains(h)) return "that isn't one of this workspace's disablement secrets";
    spent.insert(h);
    keys.clear();
    hashes.clear();
    off = true;
  }
  keys_ = std::move(keys);
  hashes_ = std::move(hashes);
  spent_ = std::move(spent);
  disabled_ = off;
  head_ = idOf(update);
  updates_.push_back(update);
  ids_.push_back(head_);
  return std::nullopt;
}

void LockChain::load(const Json& updates) {
  *this = LockChain{};
  if (!updates.is_array()) return;
  for (const auto& u : updates)
    if (append(u)) return;
}

Json LockChain::news(const std::string& nodeHead) const {
  Json out = Json::object();
  out["head"] = head_;
  size_t from = 0;
  if (!nodeHead.empty())
    if (auto it = std::find(ids_.begin(), ids_.end(), nodeHead); it != ids_.end()) from = size_t(it - ids_.begin()) + 1;
  if (from < updates_.size()) {
    Json a = Json::array();
    for (size_t i = from; i < updates_.size(); ++i) a.push_back(updates_[i]);
    out["updates"] = a;
  }
  return out;
}

std::optional<std::string> LockChain::checkNodeSig(const Json& sig, const std::string& nodeKey,
                                                   const std::string& id) const {
  if (!enabled()) return "device signing is off in this workspace";
  std::string key = json::stringOr(sig, "key"), s = json::stringOr(sig, "sig");
  if (!keys_.contains(key)) return "signed by " + key + ", which isn't trusted";
  auto nk = base::base64Decode(nodeKey);
  auto pub = lockKeyBytes(key);
  if (!nk || nk->size() != 32 || !pub || !ed25519Ok(*pub, s, "velmora-lock-node:v1:" + nodeKey + id))
    return "the signature by " + key + " doesn't match";
  return std::nullopt;
}

bool versionAtLeast(const std::string& v, const std::string& min) {
  auto parts = [](const std::string& s) {
    std::vector<long> out;
    size_t i = 0;
    while (i <= s.size()) {
      size_t dot = s.find('.', i);
      if (dot == std::string::npos) dot = s.size();
      out.push_back(std::strtol(s.substr(i, dot - i).c_str(), nullptr, 10));
      i = dot + 1;
    }
    return out;
  };
  auto a = parts(v), b = parts(min);
  size_t n = std::max(a.size(), b.size());
  a.resize(n);
  b.resize(n);
  return a >= b;
}

}  // namespace vintrel::devserver
