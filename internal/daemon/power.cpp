// Remote restarts: a "restart:<id>" feature names a power task that the
// service fetches, optionally choosing the firmware's next boot entry,
// reports on, and then restarts the computer.
#include "base/text.h"
#include "boot/boot.h"
#include "client/engine/node_table.h"
#include "client/service_calls.h"
#include "daemon/daemon.h"

namespace vintrel::daemon {

namespace {

constexpr std::string_view kRestartFeature = "restart:";
// One limit for a restart's fetch and report.
constexpr auto kRestartTaskTimeout = 30s;
// The pause between the report and the restart, so the report gets out.
constexpr auto kRestartPause = 2s;
// A task whose fetch failed is tried again from this long after.
constexpr auto kRestartRetry = 60s;
constexpr char kSystemctl[] = "/usr/bin/systemctl";

}  // namespace

std::function<base::Status(const std::string&)> setNextBoot = boot::SetNext;

std::function<base::Status(const std::string&)> restartMachine = [](const std::string& why) -> base::Status {
  VTRY(base::run(base::Context::background(), kSystemctl, {"reboot", "--message=" + why}));
  return {};
};

std::function<hostfw::State(const std::string&)> detectFirewall = [](const std::string& ownTable) {
  return hostfw::Detect({ownTable, client::kNodeTable});
};

void Daemon::startDetached(std::function<void(const base::Context&)> fn) {
  auto [ctx, cancel] = base::withCancel(life);
  auto finished = std::make_shared<base::Event>();
  {
    std::lock_guard l(tasksMu_);
    std::erase_if(detached_, [](const auto& d) { return d.second->isSet(); });
    if (detachStopped_) cancel();
    detached_.emplace_back(cancel, finished);
  }
  startTask(
      [fn = std::move(fn), ctx = ctx, cancel = cancel, finished] {
        fn(ctx);
        cancel();
        finished->set();
      },
      finished);
}

void Daemon::takeRestarts(const std::vector<std::string>& features) {
  for (const auto& f : features) {
    if (!std::string_view(f).starts_with(kRestartFeature) || f.size() == kRestartFeature.size()) continue;
    std::string id = f.substr(kRestartFeature.size());
    bool start = false;
    {
      std::lock_guard l(mu_);
      auto [it, fresh] = restarted_.try_emplace(id);
      if (fresh || (it->second && clock->monotonic() >= *it->second)) {
        it->second.reset();
        start = true;
      }
    }
    if (start) startDetached([this, id](const base::Context& ctx) { restart(ctx, id); });
  }
}

void Daemon::restart(const base::Context& parent, const std::string& id) {
  auto [ctx, cancel] = base::withTimeout(parent, kRestartTaskTimeout);
  base::ScopedCancel done(cancel);
  auto task = client::FetchPowerTask(ctx, opts.StateDir, id);
  if (!task) {
    logf("restart: {}", task.error());
    // Not lost for good: a later map that still lists it tries again.
    std::lock_guard l(mu_);
    restarted_[id] = clock->monotonic() + kRestartRetry;
    return;
  }
  std::string problem;
  if (!task->entry.empty()) {
    if (auto r = setNextBoot(task->entry); !r)
      problem = fmt::format("couldn't choose {} for the next start: {}", task->entryName, r.error());
  }
  if (auto r = client::ReportPowerTask(ctx, opts.StateDir, id, problem); !r) logf("restart: report: {}", r.error());
  if (!problem.empty()) {
    logf("restart: {}", problem);
    return;
  }
  std::string why;
  if (!task->entryName.empty()) {
    logf("restarting into {}, as asked in the dashboard", task->entryName);
    // Quoted: the name comes from the server and the reason reaches terminals.
    why = fmt::format("Velmora: restart into {} asked by a workspace admin from the dashboard",
                      base::quote(task->entryName));
  } else {
    logf("restarting, as asked in the dashboard");
    why = "Velmora: restart asked by a workspace admin from the dashboard";
  }
  if (!clock->sleep(parent, kRestartPause)) return;
  if (auto r = restartMachine(why); !r) logf("restart: {}", r.error());
}

void Daemon::restartAfter(base::Duration wait, const std::string& why) {
  startDetached([this, wait, why](const base::Context& ctx) {
    if (!clock->sleep(ctx, wait)) return;
    if (auto r = restartMachine(why); !r) logf("restart: {}", r.error());
  });
}

}  // namespace vintrel::daemon
