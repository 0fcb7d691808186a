#include "client/lock_ops.h"

#include <algorithm>
#include <memory>

#include "base/codec.h"
#include "base/text.h"
#include "client/api.h"
#include "client/json_util.h"
#include "client/lock_node.h"
#include "client/options.h"
#include "client/state.h"

namespace vintrel::client {

namespace json = base::json;
using json::Value;
using jsonutil::getStrings;
using jsonutil::strings;

// ---- records ----

Value LockKeyInfo::toJSON() const {
  Value v = Value::object();
  v["key"] = key;
  if (!machineId.empty()) v["machineId"] = machineId;
  if (!machine.empty()) v["machine"] = machine;
  return v;
}

LockKeyInfo LockKeyInfo::fromJSON(const Value& v) {
  return LockKeyInfo{json::stringOr(v, "key"), json::stringOr(v, "machineId"), json::stringOr(v, "machine")};
}

Value LockMachine::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["name"] = name;
  v["os"] = os;
  v["clientVersion"] = clientVersion;
  v["nodeKey"] = nodeKey;
  if (!signedBy.empty()) v["signedBy"] = signedBy;
  if (shared) v["shared"] = true;
  v["enforces"] = enforces;
  return v;
}

LockMachine LockMachine::fromJSON(const Value& v) {
  LockMachine m;
  m.id = json::stringOr(v, "id");
  m.name = json::stringOr(v, "name");
  m.os = json::stringOr(v, "os");
  m.clientVersion = json::stringOr(v, "clientVersion");
  m.nodeKey = json::stringOr(v, "nodeKey");
  m.signedBy = json::stringOr(v, "signedBy");
  m.shared = json::boolOr(v, "shared");
  m.enforces = json::boolOr(v, "enforces");
  return m;
}

LockView LockView::fromJSON(const Value& v) {
  LockView w;
  w.enabled = json::boolOr(v, "enabled");
  w.disabled = json::boolOr(v, "disabled");
  w.head = json::stringOr(v, "head");
  if (const Value* a = json::getArray(v, "updates")) w.updates.assign(a->begin(), a->end());
  w.trusted = jsonutil::getOptList<LockKeyInfo>(v, "trusted");
  w.machines = jsonutil::getList<LockMachine>(v, "machines");
  w.waiting = getStrings(v, "waiting");
  w.minVersion = json::stringOr(v, "minVersion");
  return w;
}

Value LockStatus::toJSON() const {
  Value v = Value::object();
  v["enabled"] = enabled;
  if (disabled) v["disabled"] = true;
  if (!head.empty()) v["head"] = head;
  v["trusted"] = trusted ? jsonutil::list(*trusted, true) : Value(nullptr);
  v["machines"] = jsonutil::list(machines);
  v["waiting"] = strings(waiting);
  v["minVersion"] = minVersion;
  v["key"] = key;
  v["keyTrusted"] = keyTrusted;
  v["selfId"] = selfId;
  v["selfName"] = selfName;
  v["selfSigned"] = selfSigned;
  if (behind) v["behind"] = true;
  return v;
}

LockStatus LockStatus::fromJSON(const Value& v) {
  LockStatus s;
  LockView w = LockView::fromJSON(v);
  s.enabled = w.enabled;
  s.disabled = w.disabled;
  s.head = w.head;
  s.trusted = std::move(w.trusted);
  s.machines = std::move(w.machines);
  s.waiting = std::move(w.waiting);
  s.minVersion = std::move(w.minVersion);
  s.key = json::stringOr(v, "key");
  s.keyTrusted = json::boolOr(v, "keyTrusted");
  s.selfId = json::stringOr(v, "selfId");
  s.selfName = json::stringOr(v, "selfName");
  s.selfSigned = json::boolOr(v, "selfSigned");
  s.behind = json::boolOr(v, "behind");
  return s;
}

std::string shortNodeKey(const std::string& nodeKey) {
  auto b = base::base64Decode(nodeKey);
  if (!b || b->size() != 32) return nodeKey;
  return base::hexEncode(std::span<const uint8_t>(b->data(), 4));
}

bool isNodeKeyText(const std::string& text) {
  auto b = base::base64Decode(text);
  return b && b->size() == 32;
}

const LockMachine* findLockMachine(const std::vector<LockMachine>& ms, const std::string& text) {
  // A node key names exactly one device: a machine whose id or name merely
  // reads like it must not stand in for the one that holds it.
  if (isNodeKeyText(text)) {
    for (const auto& m : ms)
      if (m.nodeKey == text) return &m;
    return nullptr;
  }
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  };
  for (const auto& m : ms)
    if (m.id == text || lower(m.name) == lower(text)) return &m;
  return nullptr;
}

// ---- talking to the coordination server ----

namespace {

// The node's credentials for one call: its server, read afresh.
struct nodeConn {
  std::shared_ptr<api> a;
  std::string token;
  State st;
};

base::Result<nodeConn> nodeAPI(const std::string& stateDir) {
  VASSIGN(auto l, LoadState(stateDir));
  if (!l.exists || l.value.nodeToken.empty()) return base::failf("not logged in");
  return nodeConn{std::make_shared<api>(l.value.serverUrl), l.value.nodeToken, l.value};
}

struct viewed {
  nodeConn conn;
  LockView view;
};

base::Result<viewed> getLock(const base::Context& ctx, const std::string& stateDir) {
  VASSIGN(nodeConn c, nodeAPI(stateDir));
  Value v;
  VTRY(c.a->get(ctx, kLockPath, c.token, &v));
  return viewed{std::move(c), LockView::fromJSON(v)};
}

base::Result<std::vector<lock::Update>> viewUpdates(const LockView& w) {
  std::vector<lock::Update> out;
  for (const auto& v : w.updates) {
    VASSIGN(lock::Update u, lock::Update::fromJSON(v));
    out.push_back(std::move(u));
  }
  return out;
}

// The trust state this device builds on: its own chain, or the workspace's
// verified afresh while it holds none.
base::Result<lock::State> lockBase(const std::string& stateDir, const LockView& w) {
  VASSIGN(loadedChain saved, loadLockChain(stateDir));
  if (!saved.st.head.empty() || w.updates.empty()) return saved.st;
  VASSIGN(auto us, viewUpdates(w));
  return lock::Verify(us);
}

struct trusted {
  lock::State base;
  viewed v;
  lock::PrivateKey key;
};

// Makes sure this device may change the chain.
base::Result<trusted> trustedHere(const base::Context& ctx, const std::string& stateDir) {
  VASSIGN(viewed v, getLock(ctx, stateDir));
  if (!v.view.enabled)
    return base::failf("device signing is off in this workspace; turn it on with `{} lock init`", programName);
  VASSIGN(lock::State base, lockBase(stateDir, v.view));
  if (base.head != v.view.head)
    return base::failf(
        "this device hasn't caught up with the workspace's latest device signing change; try again in a few "
        "seconds (`{} status` shows when it refused one)",
        programName);
  VASSIGN(lock::PrivateKey k, LockKey(stateDir));
  std::string mine = lock::KeyOf(k);
  if (!base.Trusts(mine))
    return base::failf(
        "this device's lock key isn't trusted; run this on a trusted device, or add this one there with `{} lock "
        "add {}`",
        programName, mine);
  return trusted{std::move(base), std::move(v), k};
}

base::Status postUpdate(const base::Context& ctx, const nodeConn& c, const lock::Update& u) {
  Value body = Value::object();
  body["update"] = u.toJSON();
  return c.a->post(ctx, kLockUpdatePath, c.token, body, nullptr);
}

base::Status postSign(const base::Context& ctx, const nodeConn& c, const lock::PrivateKey& k, const LockMachine& m) {
  VASSIGN(lock::Signature s, lock::SignNode(k, m.nodeKey, m.id));
  Value body = Value::object();
  body["nodeId"] = m.id;
  body["sig"] = s.toJSON();
  return c.a->post(ctx, kLockSignPath, c.token, body, nullptr);
}

base::Status parseKeys(const std::vector<std::string>& keys) {
  for (const auto& k : keys) VTRY(lock::ParsePublic(k));
  return {};
}

// Whether a post that failed may still have been taken: only a connection
// that was never made, or an answer that refused it, says it wasn't.
bool mayHaveTaken(const base::Error& e) {
  if (e.is(http::ErrConnect)) return false;
  if (const httpError* h = asHTTPError(e)) return h->status >= 500;
  return true;
}

base::Error noDevice(const std::string& text) {
  return base::errorf("no device {} in this workspace (`{} lock status` lists them)", base::quote(text), programName);
}

}  // namespace

// ---- operations ----

base::Result<LockStatus> GetLock(const base::Context& ctx, const std::string& stateDir) {
  VASSIGN(viewed v, getLock(ctx, stateDir));
  LockStatus s;
  s.enabled = v.view.enabled;
  s.disabled = v.view.disabled;
  s.head = v.view.head;
  s.trusted = v.view.trusted;
  s.machines = v.view.machines;
  s.waiting = v.view.waiting;
  s.minVersion = v.view.minVersion;
  VASSIGN(lock::PrivateKey k, LockKey(stateDir));
  s.key = lock::KeyOf(k);
  VASSIGN(lock::State base, lockBase(stateDir, v.view));
  s.keyTrusted = base.Trusts(s.key);
  s.behind = base.head != v.view.head;
  if (auto l = LoadState(stateDir); l && l->exists) {
    s.selfId = l->value.nodeId;
    s.selfName = l->value.name;
  }
  for (const auto& m : s.machines)
    if (!s.selfId.empty() && m.id == s.selfId) s.selfSigned = !m.signedBy.empty() && base.Trusts(m.signedBy);
  return s;
}

LockInitResult LockInit(const base::Context& ctx, const std::string& stateDir, const std::vector<std::string>& keys,
                        const std::vector<std::string>& machines) {
  LockInitResult out;
  auto fail = [&](base::Error e) {
    out.err = std::move(e);
    return out;
  };
  if (auto r = parseKeys(keys); !r) return fail(r.error());
  auto v = getLock(ctx, stateDir);
  if (!v) return fail(v.error());
  if (v->view.enabled) return fail(base::Error("device signing is already on in this workspace"));
  auto k = LockKey(stateDir);
  if (!k) return fail(k.error());
  const std::string mine = lock::KeyOf(*k);

  // What gets signed is settled before anything is sent: this device as
  // its own state knows it, and the machines the admin named.
  std::vector<std::string> ids;
  for (const auto& m : v->view.machines) {
    if (m.id != v->conn.st.nodeId) continue;
    if (m.nodeKey != v->conn.st.publicKey)
      return fail(base::errorf(
          "the coordination server lists this device with the node key {}, not its own {}; nothing changed",
          shortNodeKey(m.nodeKey), shortNodeKey(v->conn.st.publicKey)));
    ids.push_back(m.id);
  }
  for (const auto& name : machines) {
    const LockMachine* m = findLockMachine(v->view.machines, name);
    if (!m) return fail(noDevice(name));
    ids.push_back(m->id);
  }

  std::vector<std::string> secrets;
  for (int i = 0; i < 2; ++i) {
    auto s = lock::NewSecret();
    if (!s) return fail(s.error());
    secrets.push_back(std::move(*s));
  }
  lock::Update g = lock::Genesis({mine}, secrets);
  if (auto r = g.Sign(*k); !r) return fail(r.error());
  if (auto r = postUpdate(ctx, v->conn, g); !r) {
    if (!mayHaveTaken(r.error())) return fail(r.error());
    // The server may have committed it before the answer was lost: signing
    // would then be on with secrets nobody holds. Hand them over all the
    // same and stop here; the admin finds out which it was.
    out.secrets = std::move(secrets);
    out.uncertain = true;
    return fail(r.error().withMessage(fmt::format(
        "device signing may or may not be on: the coordination server's answer was lost ({}). Keep the "
        "disablement secrets; `{} lock status` shows whether it is on: if it is, sign your devices with `{} lock "
        "sign`, if not, run `{} lock init` again",
        r.error().message(), programName, programName, programName)));
  }
  out.secrets = std::move(secrets);

  std::vector<std::string> others = lock::sortedSet(keys);
  std::erase(others, mine);
  if (!others.empty()) {
    lock::Update add;
    add.kind = lock::kAddKey;
    add.keys = std::move(others);
    add.prev = g.ID();
    auto r = add.Sign(*k);
    if (r) r = postUpdate(ctx, v->conn, add);
    if (!r)
      return fail(r.error().withMessage(
          fmt::format("device signing is on, but adding the other keys failed (run `{} lock add` for them): {}",
                      programName, r.error().message())));
  }

  for (const auto& m : v->view.machines) {
    if (std::find(ids.begin(), ids.end(), m.id) == ids.end()) continue;
    if (auto r = postSign(ctx, v->conn, *k, m); !r)
      return fail(r.error().withMessage(fmt::format("signing {}: {}", m.name, r.error().message())));
    out.signedNames.push_back(m.name);
  }
  return out;
}

base::Result<std::vector<std::string>> LockChangeKeys(const base::Context& ctx, const std::string& stateDir,
                                                      const std::vector<std::string>& keys, bool remove) {
  if (keys.empty()) return base::failf("name at least one lock key (lk:...)");
  VTRY(parseKeys(keys));
  VASSIGN(trusted t, trustedHere(ctx, stateDir));
  lock::Update u;
  u.kind = remove ? lock::kRemoveKey : lock::kAddKey;
  u.keys = lock::sortedSet(keys);
  u.prev = t.base.head;
  VTRY(u.Sign(t.key));
  VTRY(t.base.Apply(u));
  VTRY(postUpdate(ctx, t.v.conn, u));
  std::vector<std::string> unsigned_;
  if (remove)
    for (const auto& m : t.v.view.machines)
      if (std::find(keys.begin(), keys.end(), m.signedBy) != keys.end()) unsigned_.push_back(m.name);
  return unsigned_;
}

LockSignResult LockSign(const base::Context& ctx, const std::string& stateDir, const std::vector<std::string>& names) {
  LockSignResult out;
  if (names.empty()) {
    out.err = base::Error("name the device to sign");
    return out;
  }
  auto t = trustedHere(ctx, stateDir);
  if (!t) {
    out.err = t.error();
    return out;
  }
  for (const auto& name : names) {
    const LockMachine* m = findLockMachine(t->v.view.machines, name);
    if (!m) {
      out.err = noDevice(name);
      return out;
    }
    if (auto r = postSign(ctx, t->v.conn, t->key, *m); !r) {
      out.err = r.error().withMessage(fmt::format("signing {}: {}", m->name, r.error().message()));
      return out;
    }
    out.signedNames.push_back(m->name);
  }
  return out;
}

base::Status LockDisable(const base::Context& ctx, const std::string& stateDir, const std::string& secret) {
  std::string s(base::trimSpace(secret));
  VASSIGN(viewed v, getLock(ctx, stateDir));
  if (!v.view.enabled) return base::failf("device signing is already off in this workspace");
  VASSIGN(auto us, viewUpdates(v.view));
  VASSIGN(lock::State st, lock::Verify(us));
  lock::Update u;
  u.kind = lock::kDisable;
  u.prev = st.head;
  u.secret = s;
  VTRY(st.Apply(u));
  return postUpdate(ctx, v.conn, u);
}

}  // namespace vintrel::client
