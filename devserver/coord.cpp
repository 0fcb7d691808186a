#include "devserver/coord.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "devserver/relay/relay_server.h"
#include "http/headers.h"

namespace vintrel::devserver {

namespace json = base::json;

namespace {

// Key orders of the records as the node's protocol lists them.
const std::vector<std::string> kPeerOrder = {"id",       "name",     "fqdn",     "hostname",  "os",      "nodeKey",
                                             "discoKey", "ipv4",     "endpoints", "online",   "lastSeen", "keyExpiry",
                                             "pending",  "routes",   "remoteId",  "user",     "lockSig"};
const std::vector<std::string> kMapOrder = {"domain",  "self",      "peers",  "relay",    "stun",     "services",
                                            "hosting", "apps",      "connector", "filter", "flowLogs", "dns",
                                            "features", "lanPeers", "lock"};

// base's keys in `order`, each replaced by the override of the same name
// (a null override removes it), then any other keys of either.
Json ordered(const Json& base, const Json& over, const std::vector<std::string>& order) {
  Json out = Json::object();
  auto pick = [&](const std::string& k) {
    if (over.is_object() && over.contains(k)) {
      if (!over[k].is_null()) out[k] = over[k];
    } else if (base.contains(k)) {
      out[k] = base[k];
    }
  };
  for (const auto& k : order) pick(k);
  for (auto it = base.begin(); it != base.end(); ++it)
    if (!out.contains(it.key()) && std::find(order.begin(), order.end(), it.key()) == order.end()) pick(it.key());
  if (over.is_object())
    for (auto it = over.begin(); it != over.end(); ++it)
      if (!out.contains(it.key()) && std::find(order.begin(), order.end(), it.key()) == order.end()) pick(it.key());
  return out;
}

// Applies a partial update to a settings object: null removes a key.
void mergeInto(Json& target, const Json& changes) {
  if (!changes.is_object()) return;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it.value().is_null())
      target.erase(it.key());
    else
      target[it.key()] = it.value();
  }
}

bool emptyValue(const Json& v) {
  return v.is_null() || (v.is_array() && v.empty()) || (v.is_object() && v.empty()) || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_string() && v.get<std::string>().empty()) || (v.is_number() && v == 0);
}

std::string timeText(base::SysTime t) { return base::formatRFC3339(t, true); }

std::optional<base::SysTime> parseTime(const Json& obj, std::string_view key) {
  auto s = json::getString(obj, key);
  if (!s) return std::nullopt;
  auto t = base::parseRFC3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

Reply error(int status, std::string msg) { return Reply{status, Json{{"error", std::move(msg)}}}; }

bool validKey(const std::string& k) {
  if (k.size() != 44) return false;
  auto b = base::base64Decode(k);
  return b && b->size() == 32;
}

uint64_t unixMs(base::SysTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? uint64_t(ms) : 1;
}

std::string nameFrom(const std::string& hostname) {
  std::string out;
  for (char c : hostname) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok)
      out.push_back(c);
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
    if (c == '.') break;  // first label of a dotted host name
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 63) out.resize(63);
  return out.empty() ? "machine" : out;
}

}  // namespace

std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexEncode(std::span<const uint8_t>(md, n));
}

std::string randomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  RAND_bytes(b.data(), int(b.size()));
  return base::hexEncode(b);
}

Coordinator::Coordinator(Config cfg, std::string statePath, base::Clock& clock)
    : cfg_(std::move(cfg)), statePath_(std::move(statePath)), clock_(clock) {}

// ---- lookups ----

Coordinator::Machine* Coordinator::find(const std::string& ref) {
  return const_cast<Machine*>(std::as_const(*this).find(ref));
}

const Coordinator::Machine* Coordinator::find(const std::string& ref) const {
  if (auto it = machines_.find(ref); it != machines_.end()) return &it->second;
  for (const auto& [id, m] : machines_)
    if (m.name == ref || (!ref.empty() && m.nodeKey == ref)) return &m;
  return nullptr;
}

Coordinator::Machine* Coordinator::byToken(const std::string& bearer) {
  if (bearer.empty()) return nullptr;
  std::string h = sha256Hex(bearer);
  for (auto& [id, m] : machines_)
    if (!m.tokenHash.empty() && m.tokenHash == h) return &m;
  return nullptr;
}

bool Coordinator::knowsToken(const std::string& bearer) {
  std::lock_guard l(mu_);
  return byToken(bearer) != nullptr;
}

std::string Coordinator::uniqueName(const std::string& hostname, const std::string& selfId) const {
  std::string base = nameFrom(hostname);
  auto taken = [&](const std::string& n) {
    for (const auto& [id, m] : machines_)
      if (id != selfId && m.name == n) return true;
    return false;
  };
  if (!taken(base)) return base;
  for (int i = 1;; ++i) {
    std::string n = base + "-" + std::to_string(i);
    if (!taken(n)) return n;
  }
}

std::string Coordinator::nextAddress() {
  std::set<std::string> used;
  for (const auto& [id, m] : machines_) used.insert(m.ipv4);
  // 100.64.0.0/10: 2^22 addresses; skip network-looking .0 and .255 hosts.
  for (uint32_t tries = 0; tries < (1u << 22); ++tries) {
    uint32_t n = nextHost_++;
    if (nextHost_ >= (1u << 22)) nextHost_ = 1;
    if ((n & 0xff) == 0 || (n & 0xff) == 0xff) continue;
    uint32_t a = (100u << 24) | (64u << 16) | n;
    std::string ip = fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    if (!used.contains(ip)) return ip;
  }
  return "100.64.0.1";
}

// ---- records ----

Json Coordinator::peerRecord(const Machine& m) const {
  Json p = Json::object();
  p["id"] = m.id;
  p["name"] = m.name;
  p["fqdn"] = m.name + "." + cfg_.domain;
  p["hostname"] = m.hostname;
  p["os"] = m.os;
  p["nodeKey"] = m.nodeKey;
  p["discoKey"] = m.discoKey;
  p["ipv4"] = m.ipv4;
  p["endpoints"] = m.endpoints;
  p["online"] = m.online;
  p["lastSeen"] = timeText(m.lastSeen);
  if (m.keyExpiry) p["keyExpiry"] = timeText(*m.keyExpiry);
  if (m.pending) p["pending"] = true;
  if (!m.user.empty()) p["user"] = m.user;
  if (!m.lockSig.is_null()) p["lockSig"] = m.lockSig;
  return ordered(p, m.peerFields, kPeerOrder);
}

Json Coordinator::mapFor(const Machine& m) const {
  Json base = Json::object();
  base["domain"] = cfg_.domain;
  base["self"] = peerRecord(m);
  Json peers = Json::array();
  if (!m.pending) {
    for (const auto& [id, o] : machines_) {
      if (id == m.id || o.pending || o.tokenHash.empty()) continue;
      peers.push_back(peerRecord(o));
    }
  }
  base["peers"] = peers;
  Json fields = globalMap_;
  appFields(m, fields);
  serviceFields(m, fields);
  mergeInto(fields, m.mapFields);
  // Features add up: the network's, then the machine's own.
  Json features = Json::array();
  for (const Json* src : {json::getArray(globalMap_, "features"), json::getArray(m.mapFields, "features")}) {
    if (!src) continue;
    for (const auto& f : *src)
      if (std::find(features.begin(), features.end(), f) == features.end()) features.push_back(f);
  }
  fields["features"] = features;
  // A relay given with its secret gets a ticket for this machine's key; the
  // secret itself never goes out.
  if (const Json* relay = json::getObject(fields, "relay"); relay && json::getString(*relay, "secret")) {
    std::string ticket;
    auto key = base::base64Decode(m.nodeKey);
    if (key && key->size() == 32) {
      NodeKey nk;
      std::copy(key->begin(), key->end(), nk.begin());
      ticket = makeRelayTicket(json::stringOr(*relay, "secret"), nk);
    }
    fields["relay"] = Json{{"url", json::stringOr(*relay, "url")}, {"ticket", ticket}};
  }
  // Chain news after the head this machine last said it holds.
  if (!lock_.empty() && !fields.contains("lock"))
    fields["lock"] = lock_.news(json::stringOr(m.lastRequest, "lockHead"));
  for (auto it = fields.begin(); it != fields.end(); ++it)
    if (!emptyValue(it.value()) && it.key() != "domain" && it.key() != "self" && it.key() != "peers" &&
        it.key() != "version")
      base[it.key()] = it.value();
  return ordered(base, Json::object(), kMapOrder);
}

void Coordinator::appFields(const Machine& m, Json& fields) const {
  if (apps_.empty()) return;
  Json apps = Json::array(), duty = Json::array();
  for (const auto& a : apps_) {
    std::string id = json::stringOr(a, "id");
    Json keys = Json::array();
    Json addrs = Json::object();
    bool mine = false;
    if (const Json* cs = json::getArray(a, "connectors")) {
      for (const auto& ref : *cs) {
        const Machine* c = ref.is_string() ? find(ref.get<std::string>()) : nullptr;
        if (!c) continue;
        keys.push_back(c->nodeKey);
        if (c->id == m.id) mine = true;
        // The connectors' reports in their order; a name the first one
        // reported keeps its list.
        if (const Json* rep = json::getObject(c->appAddrs, id))
          for (auto it = rep->begin(); it != rep->end(); ++it)
            if (!addrs.contains(it.key())) addrs[it.key()] = it.value();
      }
    }
    Json domains = a.contains("domains") ? a["domains"] : Json::array();
    Json info = Json::object();
    info["id"] = id;
    info["name"] = json::stringOr(a, "name");
    info["domains"] = domains;
    info["addrs"] = addrs;
    info["connectors"] = keys;
    apps.push_back(info);
    if (mine) duty.push_back(Json{{"id", id}, {"name", json::stringOr(a, "name")}, {"domains", domains}});
  }
  fields["apps"] = apps;
  fields["connector"] = duty;
}

Reply Coordinator::setApps(const Json& apps) {
  if (!apps.is_array()) return error(400, "want {\"apps\": [{id, name, domains, connectors}]}");
  for (const auto& a : apps)
    if (!a.is_object() || !json::getString(a, "id")) return error(400, "every app needs an id");
  std::lock_guard l(mu_);
  apps_ = apps;
  changed();
  return Reply{200, apps_};
}

Json Coordinator::apps() const {
  std::lock_guard l(mu_);
  return apps_;
}

Json Coordinator::machineView(const Machine& m) const {
  Json v = Json::object();
  v["id"] = m.id;
  v["name"] = m.name;
  v["hostname"] = m.hostname;
  v["os"] = m.os;
  v["user"] = m.user;
  v["ipv4"] = m.ipv4;
  v["nodeKey"] = m.nodeKey;
  v["discoKey"] = m.discoKey;
  v["endpoints"] = m.endpoints;
  v["clientVersion"] = m.clientVersion;
  v["online"] = m.online;
  v["inflight"] = m.inflight;
  v["lastSeen"] = timeText(m.lastSeen);
  v["lastContact"] = timeText(m.lastContact);
  v["pending"] = m.pending;
  v["expired"] = m.expired;
  v["signedOut"] = m.tokenHash.empty();
  v["keyExpiry"] = m.keyExpiry ? Json(timeText(*m.keyExpiry)) : Json();
  v["version"] = m.version;
  v["map"] = m.mapFields;
  v["peer"] = m.peerFields;
  v["hostile"] = m.hostile;
  v["lastRequest"] = m.lastRequest;
  v["flows"] = m.flows;
  v["listening"] = m.listening;
  v["appAddrs"] = m.appAddrs;
  v["emergency"] = m.emergency;
  return v;
}

// ---- state ----

void Coordinator::changed() {
  ++generation_;
  cv_.notify_all();
  save();
}

void Coordinator::save() {
  if (statePath_.empty()) return;
  Json s = Json::object();
  s["nextHost"] = nextHost_;
  s["map"] = globalMap_;
  s["services"] = services_;
  Json keys = Json::array();
  for (const auto& [h, k] : keys_) {
    keys.push_back({{"hash", k.hash},
                    {"prefix", k.prefix},
                    {"user", k.user},
                    {"reusable", k.reusable},
                    {"approved", k.approved},
                    {"expires", k.expires ? Json(timeText(*k.expires)) : Json()},
                    {"used", k.used}});
  }
  s["authKeys"] = keys;
  Json ms = Json::array();
  for (const auto& [id, m] : machines_) {
    Json j = machineView(m);
    j.erase("online");
    j.erase("inflight");
    j.erase("signedOut");
    j["tokenHash"] = m.tokenHash;
    j["created"] = timeText(m.created);
    j["lockSig"] = m.lockSig;
    ms.push_back(j);
  }
  s["machines"] = ms;
  s["lock"] = Json(lock_.updates());
  if (auto st = base::writeFileAtomic(statePath_, json::indented(s)); !st) cfg_.log("save state: {}", st.error().message());
}

base::Status Coordinator::load() {
  if (statePath_.empty()) return {};
  auto text = base::readFile(statePath_);
  if (!text) {
    if (text.error().is(base::ErrNotFound)) return {};
    return base::fail(text.error().wrap("read state"));
  }
  auto doc = json::parse(*text);
  if (!doc) return base::fail(doc.error().wrap("read state " + statePath_));
  std::lock_guard l(mu_);
  nextHost_ = uint32_t(json::getUint(*doc, "nextHost").value_or(1));
  if (auto* c = json::getArray(*doc, "lock")) lock_.load(*c);
  if (auto* m = json::getObject(*doc, "map")) globalMap_ = *m;
  if (auto* sv = json::getArray(*doc, "services")) services_ = *sv;
  if (auto* ks = json::getArray(*doc, "authKeys")) {
    for (const auto& j : *ks) {
      AuthKey k;
      k.hash = json::stringOr(j, "hash");
      if (k.hash.empty()) continue;
      k.prefix = json::stringOr(j, "prefix");
      k.user = json::stringOr(j, "user");
      k.reusable = json::boolOr(j, "reusable", true);
      k.approved = json::boolOr(j, "approved", true);
      k.expires = parseTime(j, "expires");
      k.used = json::boolOr(j, "used");
      keys_[k.hash] = k;
    }
  }
  if (auto* ms = json::getArray(*doc, "machines")) {
    for (const auto& j : *ms) {
      Machine m;
      m.id = json::stringOr(j, "id");
      if (m.id.empty()) continue;
      m.name = json::stringOr(j, "name");
      m.hostname = json::stringOr(j, "hostname");
      m.os = json::stringOr(j, "os");
      m.user = json::stringOr(j, "user");
      m.ipv4 = json::stringOr(j, "ipv4");
      m.nodeKey = json::stringOr(j, "nodeKey");
      m.discoKey = json::stringOr(j, "discoKey");
      m.clientVersion = json::stringOr(j, "clientVersion");
      m.tokenHash = json::stringOr(j, "tokenHash");
      if (auto* e = json::getMember(j, "endpoints")) m.endpoints = *e;
      if (auto* r = json::getMember(j, "lastRequest")) m.lastRequest = *r;
      m.pending = json::boolOr(j, "pending");
      m.expired = json::boolOr(j, "expired");
      m.keyExpiry = parseTime(j, "keyExpiry");
      m.created = parseTime(j, "created").value_or(base::SysTime{});
      m.lastContact = parseTime(j, "lastContact").value_or(base::SysTime{});
      m.lastSeen = parseTime(j, "lastSeen").value_or(base::SysTime{});
      if (auto* f = json::getObject(j, "map")) m.mapFields = *f;
      if (auto* f = json::getObject(j, "peer")) m.peerFields = *f;
      if (auto* f = json::getObject(j, "lockSig")) m.lockSig = *f;
      // The version saved may trail the last one handed out (a bump is not
      // saved by itself), and one handed out in this very millisecond
      // equals the clock: start past both, so no machine waits out a hold
      // for a map it has not seen.
      m.version = std::max(json::getUint(j, "version").value_or(0), unixMs(clock_.now())) + 1;
      machines_[m.id] = std::move(m);
    }
  }
  return {};
}

// ---- registration and sign-in ----

Json Coordinator::admit(const Json& req, const std::string& user, bool approved) {
  std::string nodeKey = json::stringOr(req, "nodeKey");
  std::string hostname = json::stringOr(req, "hostname");
  Machine* m = byToken(json::stringOr(req, "nodeToken"));
  if (!m) {
    for (auto& [id, o] : machines_)
      if (o.nodeKey == nodeKey) m = &o;
  }
  auto now = clock_.now();
  if (!m) {
    Machine fresh;
    fresh.id = "n" + randomHex(6);
    fresh.name = uniqueName(hostname, fresh.id);
    fresh.ipv4 = nextAddress();
    fresh.created = now;
    fresh.user = user;
    fresh.pending = !approved;
    auto [it, ok] = machines_.emplace(fresh.id, std::move(fresh));
    m = &it->second;
  } else {
    if (approved) m->pending = false;
    if (m->user.empty()) m->user = user;
  }
  m->hostname = hostname;
  m->nodeKey = nodeKey;
  m->os = json::stringOr(req, "os");
  m->clientVersion = json::stringOr(req, "clientVersion");
  if (auto dk = json::getString(req, "discoKey"); dk && !dk->empty()) m->discoKey = *dk;
  if (auto* e = json::getMember(req, "endpoints")) m->endpoints = *e;
  m->expired = false;
  m->keyExpiry.reset();
  std::string token = "vnt-" + randomHex(24);
  m->tokenHash = sha256Hex(token);
  Json answer = Json::object();
  answer["token"] = token;
  answer["node"] = peerRecord(*m);
  answer["domain"] = cfg_.domain;
  return answer;
}

Reply Coordinator::registerMachine(const Json& req) {
  std::string key = json::stringOr(req, "authKey");
  if (key.empty()) return error(400, "an auth key is required");
  if (!validKey(json::stringOr(req, "nodeKey"))) return error(400, "invalid node key");
  std::lock_guard l(mu_);
  auto it = keys_.find(sha256Hex(key));
  if (it == keys_.end()) return error(401, "invalid auth key");
  AuthKey& k = it->second;
  if (k.expires && clock_.now() >= *k.expires) return error(401, "auth key expired");
  if (k.used) return error(401, "auth key already used");
  Json answer = admit(req, k.user, k.approved);
  if (!k.reusable) k.used = true;
  changed();
  return Reply{200, std::move(answer)};
}

Reply Coordinator::loginStart(const Json& req) {
  if (!validKey(json::stringOr(req, "nodeKey"))) return error(400, "invalid node key");
  std::lock_guard l(mu_);
  Login lg;
  lg.id = randomHex(8);
  lg.pollToken = randomHex(16);
  lg.request = req;
  lg.created = clock_.now();
  lg.expires = lg.created + cfg_.loginTTL;
  Json answer = Json::object();
  answer["authUrl"] = cfg_.baseURL + "/login/" + lg.id;
  answer["pollToken"] = lg.pollToken;
  answer["expiresAt"] = timeText(lg.expires);
  logins_[lg.id] = std::move(lg);
  changed();
  return Reply{200, std::move(answer)};
}

bool Coordinator::loginExpired(const Login& lg) const { return lg.expired || (!lg.approved && clock_.now() >= lg.expires); }

Reply Coordinator::loginWait(const base::Context& ctx, const Json& req) {
  std::string token = json::stringOr(req, "pollToken");
  auto reg = ctx.onCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  auto deadline = std::chrono::steady_clock::now() + cfg_.loginHold;
  for (;;) {
    const Login* lg = nullptr;
    for (const auto& [id, x] : logins_)
      if (!token.empty() && x.pollToken == token) lg = &x;
    if (!lg) return error(410, "login link expired or unknown");
    if (loginExpired(*lg)) return error(410, "login link expired");
    if (lg->approved) return Reply{200, lg->result};
    if (shutdown_ || ctx.done() || std::chrono::steady_clock::now() >= deadline) return Reply{200, Json::object()};
    // Wake when the link runs out as well.
    auto until = std::min(deadline, std::chrono::steady_clock::now() + (lg->expires - clock_.now()) + 1ms);
    uint64_t gen = generation_;
    cv_.wait_until(l, until, [&] { return generation_ != gen || shutdown_ || ctx.done(); });
  }
}

Reply Coordinator::logout(const std::string& bearer) {
  std::lock_guard l(mu_);
  Machine* m = byToken(bearer);
  if (!m) return error(401, "unauthorized");
  m->tokenHash.clear();
  changed();
  return Reply{200, Json::object()};
}

// ---- the map ----

bool Coordinator::onlineNow(const Machine& m) const {
  if (m.inflight > 0) return true;
  if (m.lastContact == base::SysTime{}) return false;
  if (m.hungUpAt != base::SysTime{}) return clock_.now() - m.hungUpAt < cfg_.hangUpGrace;
  return clock_.now() - m.lastContact < cfg_.onlineWindow;
}

Reply Coordinator::map(const base::Context& ctx, const std::string& bearer, const Json& req) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  Machine* m = byToken(bearer);
  if (!m) return error(401, "unauthorized");
  if (m->expired) return error(403, "key expired");
  std::string id = m->id;
  auto now = clock_.now();
  bool visible = false;
  if (auto* e = json::getMember(req, "endpoints"); e && *e != m->endpoints) {
    m->endpoints = *e;
    visible = true;
  }
  if (auto dk = json::getString(req, "discoKey"); dk && !dk->empty() && *dk != m->discoKey) {
    m->discoKey = *dk;
    visible = true;
  }
  if (auto cv = json::getString(req, "clientVersion")) m->clientVersion = *cv;
  m->lastRequest = req;
  // Reports that a request carries only now and then are kept apart.
  if (auto* f = json::getMember(req, "flows"); f && f->is_object()) {
    m->flows.push_back(*f);
    if (m->flows.size() > kKeptFlowReports) m->flows.erase(m->flows.begin());
  }
  const Json* open = json::getMember(req, "listening");
  const Json* local = json::getMember(req, "listeningLocal");
  if (open || local)
    m->listening = Json{{"listening", open ? *open : Json::array()}, {"listeningLocal", local ? *local : Json::array()}};
  // The connector's report changes other machines' maps.
  if (auto* a = json::getObject(req, "appAddrs"); a && *a != m->appAddrs) {
    m->appAddrs = *a;
    visible = true;
  }
  m->lastContact = now;
  m->hungUpAt = {};
  m->inflight++;
  if (!m->online) {
    m->online = true;
    m->lastSeen = now;
    visible = true;
  }
  if (visible) changed();

  uint64_t since = json::getUint(req, "since").value_or(0);
  auto deadline = std::chrono::steady_clock::now() + cfg_.mapHold;
  Reply r;
  for (;;) {
    m = find(id);
    if (!m || m->tokenHash.empty()) {
      r = error(401, "unauthorized");
      break;
    }
    if (m->expired) {
      r = error(403, "key expired");
      break;
    }
    Json content = mapFor(*m);
    std::string text = content.dump() + m->hostile.dump();
    if (text != m->lastMap) {
      m->version = std::max(m->version + 1, unixMs(clock_.now()));
      m->lastMap = std::move(text);
    }
    if (since != m->version || shutdown_ || ctx.done() || std::chrono::steady_clock::now() >= deadline) {
      Json out = Json::object();
      out["version"] = m->version;
      for (auto it = content.begin(); it != content.end(); ++it) out[it.key()] = it.value();
      for (auto it = m->hostile.begin(); it != m->hostile.end(); ++it) {
        if (it.key() == "self" && it.value().is_object() && out["self"].is_object()) {
          mergeInto(out["self"], it.value());
        } else {
          out[it.key()] = it.value();
        }
      }
      r = Reply{200, std::move(out)};
      break;
    }
    uint64_t gen = generation_;
    cv_.wait_until(l, deadline, [&] { return generation_ != gen || shutdown_ || ctx.done(); });
  }
  if (Machine* left = find(id)) {
    left->inflight--;
    left->lastContact = clock_.now();
    // The node closed the connection before its answer: it stopped polling,
    // unless a new request follows at once (a poll cut short for fresh facts).
    if (ctx.done() && !shutdown_ && left->inflight == 0) left->hungUpAt = left->lastContact;
  }
  return r;
}

// ---- control ----

void Coordinator::setBaseURL(std::string url) {
  std::lock_guard l(mu_);
  cfg_.baseURL = std::move(url);
}

Json Coordinator::config() const {
  std::lock_guard l(mu_);
  auto ms = [](base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  return Json{{"domain", cfg_.domain},
              {"baseUrl", cfg_.baseURL},
              {"mapHoldMs", ms(cfg_.mapHold)},
              {"loginHoldMs", ms(cfg_.loginHold)},
              {"loginTtlMs", ms(cfg_.loginTTL)},
              {"onlineWindowMs", ms(cfg_.onlineWindow)}};
}

void Coordinator::setConfig(const Json& c) {
  std::lock_guard l(mu_);
  auto ms = [&](std::string_view k, base::Duration& d) {
    if (auto v = json::getInt(c, k); v && *v >= 0) d = std::chrono::milliseconds(*v);
  };
  ms("mapHoldMs", cfg_.mapHold);
  ms("loginHoldMs", cfg_.loginHold);
  ms("loginTtlMs", cfg_.loginTTL);
  ms("onlineWindowMs", cfg_.onlineWindow);
  if (auto d = json::getString(c, "domain"); d && !d->empty()) cfg_.domain = *d;
  changed();
}

Reply Coordinator::addAuthKey(const Json& spec) {
  std::string key = json::stringOr(spec, "key");
  if (key.empty()) key = "vak-" + randomHex(16);
  AuthKey k;
  k.hash = sha256Hex(key);
  // Enough to tell keys apart in a listing, never the whole key.
  k.prefix = key.size() > 12 ? key.substr(0, 8) : "";
  k.user = json::stringOr(spec, "user", "owner@example.com");
  k.reusable = json::boolOr(spec, "reusable", true);
  k.approved = json::boolOr(spec, "approved", true);
  std::lock_guard l(mu_);
  if (auto ms = json::getInt(spec, "expiresInMs")) k.expires = clock_.now() + std::chrono::milliseconds(*ms);
  Json out{{"key", key}, {"user", k.user}, {"reusable", k.reusable}, {"approved", k.approved}};
  out["expiresAt"] = k.expires ? Json(timeText(*k.expires)) : Json();
  keys_[k.hash] = k;
  changed();
  return Reply{200, out};
}

Json Coordinator::logins() const {
  std::lock_guard l(mu_);
  Json out = Json::array();
  for (const auto& [id, lg] : logins_) {
    out.push_back({{"id", id},
                   {"authUrl", cfg_.baseURL + "/login/" + id},
                   {"hostname", json::stringOr(lg.request, "hostname")},
                   {"nodeKey", json::stringOr(lg.request, "nodeKey")},
                   {"created", timeText(lg.created)},
                   {"expiresAt", timeText(lg.expires)},
                   {"expired", loginExpired(lg)},
                   {"approved", lg.approved},
                   {"user", lg.user},
                   {"machine", lg.approved ? json::stringOr(lg.result["node"], "name") : ""}});
  }
  return out;
}

Reply Coordinator::approveLogin(const std::string& ref, const Json& opts) {
  std::lock_guard l(mu_);
  Login* lg = nullptr;
  for (auto& [id, x] : logins_)
    if (id == ref || cfg_.baseURL + "/login/" + id == ref) lg = &x;
  if (!lg) return error(404, "no sign-in " + ref);
  if (loginExpired(*lg)) return error(410, "login link expired");
  if (!lg->approved) {
    lg->user = json::stringOr(opts, "user", "owner@example.com");
    lg->result = admit(lg->request, lg->user, true);
    lg->approved = true;
    changed();
  }
  return Reply{200, Json{{"id", lg->id}, {"machine", lg->result["node"]}}};
}

Reply Coordinator::expireLogin(const std::string& ref) {
  std::lock_guard l(mu_);
  auto it = logins_.find(ref);
  if (it == logins_.end()) return error(404, "no sign-in " + ref);
  it->second.expired = true;
  changed();
  return Reply{200, Json::object()};
}

Json Coordinator::machines() const {
  std::lock_guard l(mu_);
  Json out = Json::array();
  for (const auto& [id, m] : machines_) out.push_back(machineView(m));
  return out;
}

Json Coordinator::person(const std::string& user) const {
  Json machines = Json::array(), logins = Json::array();
  for (auto& m : this->machines())
    if (http::equalFold(json::stringOr(m, "user"), user)) machines.push_back(std::move(m));
  for (auto& lg : this->logins())
    if (http::equalFold(json::stringOr(lg, "user"), user)) logins.push_back(std::move(lg));
  return Json{{"user", user}, {"machines", machines}, {"logins", logins}};
}

Reply Coordinator::machine(const std::string& ref) const {
  std::lock_guard l(mu_);
  const Machine* m = find(ref);
  if (!m) return error(404, "no machine " + ref);
  return Reply{200, machineView(*m)};
}

Reply Coordinator::approveMachine(const std::string& ref) {
  std::lock_guard l(mu_);
  Machine* m = find(ref);
  if (!m) return error(404, "no machine " + ref);
  m->pending = false;
  changed();
  return Reply{200, machineView(*m)};
}

Reply Coordinator::removeMachine(const std::string& ref) {
  std::lock_guard l(mu_);
  Machine* m = find(ref);
  if (!m) return error(404, "no machine " + ref);
  machines_.erase(m->id);
  changed();
  return Reply{200, Json::object()};
}

Reply Coordinator::expireMachine(const std::string& ref) {
  std::lock_guard l(mu_);
  Machine* m = find(ref);
  if (!m) return error(404, "no machine " + ref);
  m->expired = true;
  m->keyExpiry = clock_.now();
  changed();
  return Reply{200, machineView(*m)};
}

Reply Coordinator::setMachineMap(const std::string& ref, const Json& fields) {
  if (!fields.is_object()) return error(400, "want a JSON object of map fields");
  std::lock_guard l(mu_);
  Machine* m = find(ref);
  if (!m) return error(404, "no machine " + ref);
  mergeInto(m->mapFields, fields);
  changed();
  return Reply{200, machineView(*m)};
}

Reply Coordinator::addMachineFeature(const std::string& ref, const std::string& feature) {
  std::lock_guard l(mu_);
  Machine* m = find(ref);
  if (!m) return error(404, "no machine " + ref);
  Json& f = m->mapFields["features"];
  if (!f.is_array()) f = Json::array();
  if (std::find(f.begin(), f.end(), Json(feature)) == f.end()) f.push_back(feature);
  changed();
  return Reply{200, machineView(*m)};
}

Reply Coordinator::removeMachineFeature(const std::string& ref, const std::string& feature) {
  std::lock_guard l(mu_);
  Machine* m = find(ref);
  if (!m) return error(404, "no machine " + ref);
  Json& f = m->mapFields["features"];
  if (f.is_array()) {
    auto it = std::find(f.begin(), f.end(), Json(feature));
    if (it != f.end()) f.erase(it);
  }
  changed();
  return Reply{200, machineView(*m)};
}

Json Coordinator::machineByToken(const std::string& bearer) {
  std::lock_guard l(mu_);
  Machine* m = byToken(bearer);
  if (!m) return nullptr;
  Json v = machineView(*m);
  v["fqdn"] = m->name + "." + cfg_.domain;
  return v;
}

Reply Coordinator::reportEmergency(const std::string& bearer, const Json& req) {
  std::lock_guard l(mu_);
  Machine* m = byToken(bearer);
  if (!m) return error(401, "unauthorized");
  std::string ip = json::stringOr(req, "ip"), at = json::stringOr(req, "at");
  unsigned char addr[16];
  if (inet_pton(AF_INET, ip.c_str(), addr) != 1 && inet_pton(AF_INET6, ip.c_str(), addr) != 1)
    return error(400, "want {\"ip\": the knocking address, \"at\": an RFC 3339 time}; ip " + base::quote(ip) +
                          " isn't an IP address");
  if (!base::parseRFC3339(at))
    return error(400, "want {\"ip\": the knocking address, \"at\": an RFC 3339 time}; at " + base::quote(at) +
                          " isn't an RFC 3339 time");
  m->emergency.push_back(Json{{"ip", ip}, {"at", at}, {"received", timeText(clock_.now())}});
  if (m->emergency.size() > kKeptEmergencyReports) m->emergency.erase(m->emergency.begin());
  return Reply{200, Json::object()};
}

Reply Coordinator::setMachinePeer(const std::string& ref, const Json& fields) {
  if (!fields.is_object()) return error(400, "want a JSON object of machine fields");
  std::lock_guard l(mu_);
  Machine* m = find(ref);
  if (!m) return error(404, "no machine " + ref);
  mergeInto(m->peerFields, fields);
  if (auto t = parseTime(fields, "keyExpiry")) {
    // A key expiry set here also takes effect when it passes.
    m->keyExpiry = *t;
    m->peerFields.erase("keyExpiry");
  }
  changed();
  return Reply{200, machineView(*m)};
}

Reply Coordinator::setMachineHostile(const std::string& ref, const Json& fields, bool clear) {
  if (!fields.is_object()) return error(400, "want a JSON object of map fields");
  std::lock_guard l(mu_);
  Machine* m = find(ref);
  if (!m) return error(404, "no machine " + ref);
  if (clear) m->hostile = Json::object();
  mergeInto(m->hostile, fields);
  changed();
  return Reply{200, machineView(*m)};
}

void Coordinator::setGlobalMap(const Json& fields) {
  std::lock_guard l(mu_);
  mergeInto(globalMap_, fields);
  changed();
}

Json Coordinator::globalMap() const {
  std::lock_guard l(mu_);
  return globalMap_;
}

Json Coordinator::state() const {
  Json s = Json::object();
  s["config"] = config();
  s["map"] = globalMap();
  s["services"] = services();
  std::lock_guard l(mu_);
  Json keys = Json::array();
  for (const auto& [h, k] : keys_)
    keys.push_back({{"prefix", k.prefix},
                    {"user", k.user},
                    {"reusable", k.reusable},
                    {"approved", k.approved},
                    {"expiresAt", k.expires ? Json(timeText(*k.expires)) : Json()},
                    {"used", k.used}});
  s["authKeys"] = keys;
  Json ms = Json::array();
  for (const auto& [id, m] : machines_) ms.push_back(machineView(m));
  s["machines"] = ms;
  return s;
}

void Coordinator::tick() {
  std::lock_guard l(mu_);
  auto now = clock_.now();
  bool any = false;
  for (auto& [id, m] : machines_) {
    bool on = onlineNow(m);
    if (on != m.online) {
      m.online = on;
      m.lastSeen = on ? now : m.lastContact;
      any = true;
    }
    if (m.keyExpiry && !m.expired && now >= *m.keyExpiry) {
      m.expired = true;
      any = true;
    }
  }
  for (auto it = logins_.begin(); it != logins_.end();) {
    if (now >= it->second.expires + 2 * cfg_.loginTTL)
      it = logins_.erase(it);
    else
      ++it;
  }
  if (any) changed();
}

void Coordinator::shutdown() {
  std::lock_guard l(mu_);
  shutdown_ = true;
  cv_.notify_all();
}

}  // namespace vintrel::devserver
