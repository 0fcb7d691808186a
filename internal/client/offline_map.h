// The offline copy of the last network map ("lastmap.json"): written after
// live maps, applied once when the node starts while the coordinator can't
// be reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "client/map_records.h"
#include "client/state.h"

namespace vintrel::client {

// A copy older than this is ignored (but kept).
inline constexpr auto kMapCacheMaxAge = std::chrono::hours(24 * 30);
inline constexpr int kMapCacheMaxAgeDays = 30;
// A map of an unchanged version is written again after this long.
inline constexpr auto kMapCacheRefresh = std::chrono::hours(1);

// Every key is always written; the map never carries its relay.
struct cachedMap {
  base::SysTime savedAt{};
  // The zone offset savedAt was written with, in seconds east of UTC.
  int savedOffset = 0;
  std::string serverUrl;
  std::string nodeId;
  std::string nodeKey;
  mapResponse map;

  base::json::Value toJSON() const;
  static base::Result<cachedMap> fromJSON(const base::json::Value& v);
};

base::Status saveMapCache(const std::string& stateDir, base::SysTime now, const State& st, const mapResponse& map);

struct loadedMapCache {
  bool usable = false;
  mapResponse map;
  base::SysTime savedAt{};
  int savedOffset = 0;
  // Why a copy on disk was not used; empty when there was none to use.
  std::string reason;
};
loadedMapCache loadMapCache(const std::string& stateDir, base::SysTime now, const State& st);

// savedAt in the zone it was saved in, as "2025-03-01 14:05:09".
std::string savedAtText(base::SysTime t, int offsetSeconds);

// The copy as one run of the control loop sees it: tried once, before the
// first live map, and written again as live maps come. Safe from any
// thread.
class offlineCopy {
 public:
  offlineCopy(std::string stateDir, base::Clock& clock, base::Logger log);

  // The copy on disk when it can be used now (why not is logged); from
  // then on the copy counts as tried.
  std::optional<loadedMapCache> take(const State& st);
  // The copy taken is in use: a live map of its version is written again
  // only after kMapCacheRefresh.
  void inUse(const loadedMapCache& c);
  // Writes the map unless its version was written within kMapCacheRefresh;
  // a failed write is logged and tried again with the next map.
  void save(const State& st, const mapResponse& map);

  // Tried, or no longer needed: a live map came, or the run follows a rebuild.
  bool tried() const;
  void setTried();
  // The version last written and when.
  uint64_t version() const;
  base::SysTime savedAt() const;

 private:
  const std::string stateDir_;
  base::Clock& clock_;
  const base::Logger log_;
  mutable std::mutex mu_;
  bool cacheTried_ = false;
  uint64_t cacheVersion_ = 0;
  base::SysTime cacheSaved_{};
};

}  // namespace vintrel::client
