// The control loop: builds the tunnel, long-polls the network map, applies
// each map, keeps the offline copy and writes the node's status. A watcher
// cuts a waiting poll short when local facts change, and the stale guard
// repairs a silent tunnel or a hanging poll.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "client/api.h"
#include "client/lock_node.h"
#include "client/map_records.h"
#include "client/offline_map.h"
#include "client/options.h"
#include "client/routing.h"
#include "client/stale_guard.h"
#include "client/state.h"
#include "client/status.h"
#include "client/tunnel.h"
#include "client/wake.h"
#include "disco/disco.h"

namespace vintrel::client {

using namespace std::chrono_literals;

inline constexpr char kMapPath[] = "/machine/map";
// Until the first map (or the offline copy) a poll gets this long.
inline constexpr auto kFirstPollTimeout = 15s;
// Every later poll: the transport's own limit.
inline constexpr auto kPollTimeout = kAPITimeout;
inline constexpr auto kBackoffStart = 1s;
inline constexpr auto kBackoffMax = 30s;
inline constexpr auto kWatchPeriod = 2s;
// Connection changes cut a poll short at most this often.
inline constexpr auto kConnsKickSpacing = 5s;
inline constexpr char kSystemEngine[] = "system";

// The map poll was answered with HTTP 401. The error's text names the
// program: use machineRemovedError().
inline const base::Sentinel ErrMachineRemoved{
    "this machine was removed from the network; run `vintrel up --auth-key ...` to join again"};
// The map poll was answered with HTTP 403 "key expired".
inline const base::Sentinel ErrKeyExpired{"this machine's key expired; log in again to reconnect"};
// A loop asks Run for a new tunnel; never leaves Run.
inline const base::Sentinel errRebuildTunnel{"rebuild the tunnel"};

base::Error machineRemovedError();

// Runs the node until ctx ends (no error), the machine is removed
// (ErrMachineRemoved) or its key expires (ErrKeyExpired).
base::Status Run(const base::Context& ctx, const Options& opts);
// The same, with every wait of the loop on the given clock.
base::Status runWithClock(const base::Context& ctx, const Options& opts, base::Clock& clock);

// Takes a system or configuration-only tunnel down without running.
base::Status Down(const Options& opts);

// The own address and each peer's node key and address: what a log line
// about the tunnel's peers reflects.
std::string mapSignature(const mapResponse& m);

// One run of the control loop over one tunnel. Fields are public for the
// package's tests; other code uses Run.
struct loop {
  loop(Options opts, State st, std::string discoPub, std::shared_ptr<tunnel> tun, std::shared_ptr<staleCheck> stale,
       base::Clock& clock);
  ~loop();
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;

  // After a rebuild: keeps the node state, the last map and where it came
  // from; the offline copy is not tried again.
  void takeOver(const loop& old);

  // The cycles of this loop: no error when ctx ends, ErrMachineRemoved,
  // ErrKeyExpired or errRebuildTunnel. Every task it starts has ended and
  // the tunnel is closed when it returns.
  base::Status run(const base::Context& ctx);

  // A consistent copy of the node state.
  State state() const;

  // Status file and OnStatus hook; nothing until a map is held.
  void saveStatus();

  // Applies the offline copy once, when it can be used.
  void useCachedMap();

  // Tasks beside the poll.
  void watch(const base::Context& ctx);
  // Repairs a silent tunnel or a hanging poll.
  void guard(const base::Context& ctx);

  // Routing preferences, read afresh; read errors are logged once per text.
  Prefs prefs();
  // Names of the hosted services this node offers.
  std::vector<std::string> advertised();

  // Cuts the poll in flight short.
  void kick();
  // Logs and shows the repair, then has the tunnel rebuilt: the poll in
  // flight or the wait before the next one ends at once.
  void repair(base::SysTime now, const std::string& reason);
  // Rebuilds a tunnel that lost its interface.
  void checkTunnel();

  Options opts;
  base::Logger log;
  base::Clock& clock;
  std::string discoPub;
  std::shared_ptr<tunnel> tun;
  std::shared_ptr<staleCheck> stale;

  mutable std::mutex mu;  // guards the fields up to apiClient
  State st;
  // Shared, never changed: readers take it under mu and use it without,
  // and a map of thousands of peers is held once.
  std::shared_ptr<const mapResponse> latest;
  bool haveMap = false;
  std::optional<base::SysTime> offlineFrom;
  base::CancelFn cancelPoll;
  // Ends the loop's wait between polls; only a rebuild uses it.
  base::CancelFn cancelWait;
  // Replaced on a reconnect, so the next poll opens a new connection.
  std::shared_ptr<client::api> apiClient;

  std::atomic<bool> prefsChanged{false};
  std::atomic<bool> rebuild{false};

  // Parts of this run with locks of their own, never taken under mu (nor
  // mu under theirs): device signing, which filters maps and adds to the
  // status; the offline copy of the map; the wake tasks started and the
  // boot reports sent.
  nodeLock lock;
  offlineCopy cache;
  waker wakes;
  bootReporter bootReports;

  // Loop task only.
  // The flow report, listening ports and app addresses of a request that
  // got no answer: the tunnel handed them over once, so the next request
  // carries them.
  std::optional<FlowReport> unsentFlows;
  std::vector<Listening> unsentListening, unsentListeningLocal;
  AppAddrs unsentAppAddrs;

 private:
  base::Status cycles(const base::Context& ctx);
  mapRequest gather(uint64_t since, const Prefs& p);
  // Waits d between polls; false when ctx ended first. A rebuild request
  // ends the wait early (true).
  bool pause(const base::Context& ctx, base::Duration d);
  void reapply();
  // Ends the tasks, waits for them, then closes the tunnel (once).
  void finish(bool takeDown);
  std::shared_ptr<client::api> currentAPI();

  std::mutex statusMu_;  // one status build and write at a time
  base::ChangeLogger prefsErrLog_;
  base::CancelFn cancelTasks_;
  std::vector<std::jthread> tasks_;
  bool closed_ = false;
};

}  // namespace vintrel::client
