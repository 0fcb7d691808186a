// Wake tasks and the boot-entry report of one control-loop run: the waker
// starts one runner per new "wake:<id>" feature, which fetches the task,
// sends the magic packets on the matching LAN and reports the outcome; the
// boot reporter puts the firmware's boot entries into a map request at most
// every 6 hours.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "boot/boot.h"
#include "wol/wol.h"

namespace vintrel::client {

using namespace std::chrono_literals;

inline constexpr char kWakeFeature[] = "wake:";
// Wake task ids remembered per loop; past this the oldest is forgotten.
inline constexpr size_t kWakeIdsKept = 200;
// One limit for a wake runner's fetch, packets and report.
inline constexpr auto kWakeTaskTimeout = 30s;
inline constexpr auto kBootReportEvery = 6h;
inline constexpr size_t kBootErrorMax = 300;

using lanSource = std::function<std::vector<wol::Iface>()>;

// Fetches wake task id, wakes, reports; every outcome is logged.
void runWakeTask(const base::Context& ctx, const std::string& stateDir, const std::string& id, const lanSource& lan,
                 const base::Logger& log);

// This machine's LANs, as a map request lists them.
std::vector<base::json::Value> lanList();

class waker {
 public:
  waker() = default;
  // Ends the runners still going and waits for them.
  ~waker();
  waker(const waker&) = delete;
  waker& operator=(const waker&) = delete;

  // Starts a runner for every wake id among the features that this waker
  // hasn't started before; returns at once.
  void take(const base::Context& ctx, const std::string& stateDir, const std::vector<std::string>& features,
            const lanSource& lan, const base::Logger& log);
  // Waits for the runners started so far (tests).
  void wait();

 private:
  struct runner {
    std::thread thread;
    base::CancelFn cancel;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // True when the id is new; remembers it, forgetting the oldest past the cap.
  bool remember(const std::string& id);

  std::mutex mu_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> seen_;
  std::vector<runner> runners_;
};

class bootReporter {
 public:
  // {entries, error}, or nullopt when the last report is less than 6 hours old.
  std::optional<base::json::Value> next(base::Clock& clock);

  // The boot-entry reader; tests put a fake here.
  std::function<base::Result<std::vector<boot::Entry>>()> list = boot::List;

 private:
  std::mutex mu_;
  std::optional<base::SteadyTime> last_;
};

}  // namespace vintrel::client
