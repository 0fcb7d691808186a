#include "daemon/power.h"

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "boot/boot.h"
#include "client/service_calls.h"

namespace vintrel::daemon {

namespace {

using namespace std::chrono_literals;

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

restarter::restarter(serviceHost& h) : h_(h) {
  h_.watchStatus([this](const client::Status& st) { take(st.features); });
  h_.addRoutes([this](apiRouter& r) { routes(r); });
}

void restarter::take(const std::vector<std::string>& features) {
  for (const auto& f : features) {
    if (!std::string_view(f).starts_with(kRestartFeature) || f.size() == kRestartFeature.size()) continue;
    std::string id = f.substr(kRestartFeature.size());
    bool start = false;
    {
      std::lock_guard l(mu_);
      auto [it, fresh] = taken_.try_emplace(id);
      if (fresh || (it->second && h_.clock().monotonic() >= *it->second)) {
        it->second.reset();
        start = true;
      }
    }
    if (start) h_.startDetached([this, id](const base::Context& ctx) { restart(ctx, id); });
  }
}

void restarter::restart(const base::Context& parent, const std::string& id) {
  auto [ctx, cancel] = base::withTimeout(parent, kRestartTaskTimeout);
  base::ScopedCancel done(cancel);
  auto task = client::FetchPowerTask(ctx, h_.stateDir(), id);
  if (!task) {
    h_.logger()("restart: {}", task.error());
    // Not lost for good: a later map that still lists it tries again.
    std::lock_guard l(mu_);
    taken_[id] = h_.clock().monotonic() + kRestartRetry;
    return;
  }
  std::string problem;
  if (!task->entry.empty()) {
    if (auto r = setNextBoot(task->entry); !r)
      problem = fmt::format("couldn't choose {} for the next start: {}", task->entryName, r.error());
  }
  if (auto r = client::ReportPowerTask(ctx, h_.stateDir(), id, problem); !r) h_.logger()("restart: report: {}", r.error());
  if (!problem.empty()) {
    h_.logger()("restart: {}", problem);
    return;
  }
  std::string why;
  if (!task->entryName.empty()) {
    h_.logger()("restarting into {}, as asked in the dashboard", task->entryName);
    // Quoted: the name comes from the server and the reason reaches terminals.
    why = fmt::format("Velmora: restart into {} asked by a workspace admin from the dashboard",
                      base::quote(task->entryName));
  } else {
    h_.logger()("restarting, as asked in the dashboard");
    why = "Velmora: restart asked by a workspace admin from the dashboard";
  }
  if (!h_.clock().sleep(parent, kRestartPause)) return;
  if (auto r = restartMachine(why); !r) h_.logger()("restart: {}", r.error());
}

void restarter::after(base::Duration wait, const std::string& why) {
  h_.startDetached([this, wait, why](const base::Context& ctx) {
    if (!h_.clock().sleep(ctx, wait)) return;
    if (auto r = restartMachine(why); !r) h_.logger()("restart: {}", r.error());
  });
}

}  // namespace vintrel::daemon
