#include "client/offline_map.h"

#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "client/json_file.h"
#include "client/map_cache.h"

namespace vintrel::client {

namespace json = base::json;

namespace {

// The zone offset at the end of an RFC 3339 text, in seconds east of UTC.
int zoneOffset(std::string_view text) {
  if (text.empty() || text.back() == 'Z' || text.back() == 'z') return 0;
  if (text.size() < 6) return 0;
  auto z = text.substr(text.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return 0;
  auto digit = [&](size_t i) { return z[i] >= '0' && z[i] <= '9' ? z[i] - '0' : 0; };
  int secs = (digit(1) * 10 + digit(2)) * 3600 + (digit(4) * 10 + digit(5)) * 60;
  return z[0] == '-' ? -secs : secs;
}

// A member that is there but not text is a decode failure.
base::Status readText(const json::Value& v, std::string_view key, std::string& out) {
  const json::Value* m = json::getMember(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return base::failf("{}: want text, found a JSON {}", key, m->type_name());
  out = m->get<std::string>();
  return {};
}

}  // namespace

std::string savedAtText(base::SysTime t, int offsetSeconds) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count() + offsetSeconds;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

json::Value cachedMap::toJSON() const {
  json::Value v = json::Value::object();
  v["savedAt"] = base::formatRFC3339(savedAt);
  v["serverUrl"] = serverUrl;
  v["nodeId"] = nodeId;
  v["nodeKey"] = nodeKey;
  mapResponse m = map;
  m.relay.reset();
  v["map"] = m.toJSON();
  return v;
}

base::Result<cachedMap> cachedMap::fromJSON(const json::Value& v) {
  if (!v.is_object()) return base::failf("a JSON {} where an object belongs", v.type_name());
  cachedMap c;
  if (const json::Value* m = json::getMember(v, "savedAt"); m && !m->is_null()) {
    if (!m->is_string()) return base::failf("savedAt: want a time, found a JSON {}", m->type_name());
    auto t = base::parseRFC3339(m->get<std::string>());
    if (!t) return base::fail(std::move(t).error().wrap("savedAt"));
    c.savedAt = *t;
    c.savedOffset = zoneOffset(m->get<std::string>());
  }
  VTRY(readText(v, "serverUrl", c.serverUrl));
  VTRY(readText(v, "nodeId", c.nodeId));
  VTRY(readText(v, "nodeKey", c.nodeKey));
  if (const json::Value* m = json::getMember(v, "map"); m && !m->is_null()) {
    if (!m->is_object()) return base::failf("map: want an object, found a JSON {}", m->type_name());
    c.map = mapResponse::fromJSON(*m);
  }
  return c;
}

base::Status saveMapCache(const std::string& stateDir, base::SysTime now, const State& st, const mapResponse& map) {
  cachedMap c;
  c.savedAt = now;
  c.serverUrl = st.serverUrl;
  c.nodeId = st.nodeId;
  c.nodeKey = st.publicKey;
  c.map = map;
  return writeJSONValue(joinPath(stateDir, kMapCacheFile), c.toJSON());
}

loadedMapCache loadMapCache(const std::string& stateDir, base::SysTime now, const State& st) {
  loadedMapCache out;
  std::string path = joinPath(stateDir, kMapCacheFile);
  auto data = base::readFile(path);
  if (!data) return out;
  auto decoded = [&]() -> base::Result<cachedMap> {
    VASSIGN(json::Value v, json::parse(*data));
    return cachedMap::fromJSON(v);
  }();
  if (!decoded) {
    removeMapCache(stateDir);
    out.reason = fmt::format("unreadable ({}); removed it", decoded.error());
    return out;
  }
  const cachedMap& c = *decoded;
  bool ours = !st.nodeToken.empty() && c.serverUrl == st.serverUrl && c.nodeId == st.nodeId &&
              c.nodeKey == st.publicKey && c.map.self.nodeKey == st.publicKey && !c.map.self.ipv4.empty();
  if (!ours) {
    removeMapCache(stateDir);
    out.reason = "it belongs to another registration of this machine; removed it";
    return out;
  }
  if (now - c.savedAt > kMapCacheMaxAge) {
    out.reason = fmt::format("it is from {}, older than {} days; ignoring it", savedAtText(c.savedAt, c.savedOffset),
                             kMapCacheMaxAgeDays);
    return out;
  }
  out.usable = true;
  out.map = c.map;
  out.savedAt = c.savedAt;
  out.savedOffset = c.savedOffset;
  return out;
}

offlineCopy::offlineCopy(std::string stateDir, base::Clock& clock, base::Logger log)
    : stateDir_(std::move(stateDir)), clock_(clock), log_(std::move(log)) {}

std::optional<loadedMapCache> offlineCopy::take(const State& st) {
  setTried();
  loadedMapCache c = loadMapCache(stateDir_, clock_.now(), st);
  if (!c.usable) {
    if (!c.reason.empty()) log_("saved device list not used: {}", c.reason);
    return std::nullopt;
  }
  return c;
}

void offlineCopy::inUse(const loadedMapCache& c) {
  std::lock_guard l(mu_);
  cacheVersion_ = c.map.version;
  cacheSaved_ = c.savedAt;
}

void offlineCopy::save(const State& st, const mapResponse& map) {
  base::SysTime now = clock_.now();
  std::lock_guard l(mu_);
  if (map.version == cacheVersion_ && now - cacheSaved_ < kMapCacheRefresh) return;
  if (auto r = saveMapCache(stateDir_, now, st, map); !r) {
    log_("save device list: {}", r.error());
    return;
  }
  cacheVersion_ = map.version;
  cacheSaved_ = now;
}

bool offlineCopy::tried() const {
  std::lock_guard l(mu_);
  return cacheTried_;
}

void offlineCopy::setTried() {
  std::lock_guard l(mu_);
  cacheTried_ = true;
}

uint64_t offlineCopy::version() const {
  std::lock_guard l(mu_);
  return cacheVersion_;
}

base::SysTime offlineCopy::savedAt() const {
  std::lock_guard l(mu_);
  return cacheSaved_;
}

}  // namespace vintrel::client
