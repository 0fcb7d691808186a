#include "client/wake.h"

#include "client/service_calls.h"

namespace vintrel::client {

namespace json = base::json;

void runWakeTask(const base::Context& ctx, const std::string& stateDir, const std::string& id, const lanSource& lan,
                 const base::Logger& log) {
  auto task = FetchPowerTask(ctx, stateDir, id);
  if (!task) {
    log("wake: {}", task.error());
    return;
  }
  auto n = wol::Wake(ctx, task->macs, task->networks, lan());
  std::string problem;
  if (!n) {
    log("wake {}: {}", task->machine, n.error());
    problem = n.error().message();
  } else {
    log("woke {}: magic packet sent on {} network(s)", task->machine, *n);
  }
  if (auto r = ReportPowerTask(ctx, stateDir, id, problem); !r) log("wake: report: {}", r.error());
}

waker::~waker() {
  std::vector<runner> rs;
  {
    std::lock_guard l(mu_);
    rs = std::move(runners_);
  }
  for (auto& r : rs) r.cancel();
  for (auto& r : rs) r.thread.join();
}

void waker::wait() {
  std::vector<runner> rs;
  {
    std::lock_guard l(mu_);
    rs = std::move(runners_);
  }
  for (auto& r : rs) r.thread.join();
}

bool waker::remember(const std::string& id) {
  if (!seen_.insert(id).second) return false;
  order_.push_back(id);
  // Forgetting everything at once would run every task still listed again.
  if (order_.size() > kWakeIdsKept) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

void waker::take(const base::Context& ctx, const std::string& stateDir, const std::vector<std::string>& features,
                 const lanSource& lan, const base::Logger& log) {
  constexpr std::string_view prefix = kWakeFeature;
  std::vector<runner> finished;
  std::lock_guard l(mu_);
  for (auto it = runners_.begin(); it != runners_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& f : features) {
    if (!std::string_view(f).starts_with(prefix) || f.size() == prefix.size()) continue;
    std::string id = f.substr(prefix.size());
    if (!remember(id)) continue;
    auto [rctx, cancel] = base::withTimeout(ctx, kWakeTaskTimeout);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([rctx, cancel, done, stateDir, id, lan, log] {
      runWakeTask(rctx, stateDir, id, lan, log);
      cancel();
      done->store(true);
    });
    runners_.push_back(runner{std::move(t), cancel, done});
  }
  for (auto& r : finished) r.thread.join();
}

std::optional<json::Value> bootReporter::next(base::Clock& clock) {
  std::lock_guard l(mu_);
  auto now = clock.monotonic();
  if (last_ && now - *last_ < kBootReportEvery) return std::nullopt;
  last_ = now;
  auto entries = list();
  json::Value list = json::Value::array();
  std::string err;
  if (entries) {
    for (const auto& e : *entries) list.push_back(e.toJSON());
  } else {
    err = entries.error().is(boot::ErrNoUEFI) ? std::string(boot::ErrNoUEFI.text()) : entries.error().message();
    if (err.size() > kBootErrorMax) err.resize(kBootErrorMax);
  }
  json::Value v = json::Value::object();
  v["entries"] = std::move(list);
  v["error"] = err;
  return v;
}

std::vector<json::Value> lanList() {
  std::vector<json::Value> out;
  for (const auto& i : wol::Ifaces()) out.push_back(i.toJSON());
  return out;
}

}  // namespace vintrel::client
