// Jobs the coordination server hands this machine through "agent-job:"
// features: taken once each, fetched, checked against the agents switch and
// the workspace's agent level, run and reported.
#include "agentjob/runner.h"
#include "client/api.h"
#include "daemon/agents.h"

namespace vintrel::daemon {

namespace {

constexpr char kAgentsOffText[] = "agents are turned off on this machine";
constexpr char kNoLevelText[] = "the workspace doesn't let agents work on this machine (Settings → AI agents)";
constexpr char kOnlyLookText[] =
    "the workspace lets agents only look at this machine; an owner or admin can allow more in Settings → AI agents";

// A fetch the coordination server refused for good: the job is not handed
// out (again), so asking again at the next status would only repeat it.
bool refusedForGood(const base::Error& e) {
  const client::httpError* he = client::asHTTPError(e);
  return he && (he->status == 403 || he->status == 404 || he->status == 409);
}

}  // namespace

std::string agentLevel(const std::vector<std::string>& features) {
  for (const auto& f : features) {
    if (!std::string_view(f).starts_with(kAgentLevelFeature)) continue;
    std::string_view v = std::string_view(f).substr(kAgentLevelFeature.size());
    if (v == "look" || v == "ask") return std::string(v);
  }
  return "";
}

jobRunner::jobRunner(serviceHost& h, coordFunc coord) : h_(h), coord_(std::move(coord)) {
  h_.watchStatus([this](const client::Status& st) { take(st.features); });
  h_.addStatusPart([this](Snapshot& s, const client::Status&) { s.agentsOff = off_; });
}

std::string jobRunner::mayRunHere(const std::string& kind, const client::Status& status) const {
  if (off_) return kAgentsOffText;
  std::string level = agentLevel(status.features);
  if (level.empty()) return kNoLevelText;
  if (level == "ask") return "";
  if (kind == agentjob::kKindInfo) return "";
  return kOnlyLookText;
}

base::Status jobRunner::setOff(bool off) {
  // Off holds at once, saved or not; on only once a restart would find it.
  if (off) off_ = true;
  return h_.changePrefs([off](Prefs& p) { p.agentsOff = off; }, [this, off] { off_ = off; }, off);
}

agentjob::Result jobRunner::runHere(const base::Context& ctx, const agentjob::Job& job) {
  if (run) return run(ctx, job);
  return agentjob::runJob(ctx, job);
}

void jobRunner::take(const std::vector<std::string>& features) {
  std::vector<std::string> ids;
  for (const auto& f : features)
    if (std::string_view(f).starts_with(kAgentJobFeature) && f.size() > kAgentJobFeature.size())
      ids.push_back(f.substr(kAgentJobFeature.size()));
  if (ids.empty()) return;
  std::vector<std::string> fresh;
  {
    std::lock_guard l(mu_);
    auto now = h_.clock().monotonic();
    std::erase_if(seen_, [&](const auto& e) { return now - e.second > kSeenJobsFor; });
    for (const auto& id : ids)
      if (seen_.emplace(id, now).second) fresh.push_back(id);
  }
  for (const auto& id : fresh) h_.startDetached([this, id](const base::Context& ctx) { doJob(ctx, id); });
}

void jobRunner::doJob(const base::Context& ctx, const std::string& id) {
  auto coord = coord_();
  base::Result<agentjob::Job> job = [&] {
    auto [fctx, cancel] = base::withTimeout(ctx, kAgentCallTimeout);
    base::ScopedCancel c(cancel);
    return coord->Fetch(fctx, id, "");
  }();
  const base::Logger& logf = h_.logger();
  if (!job) {
    logf("agent job {}: {}", id, job.error());
    if (!refusedForGood(job.error())) {
      std::lock_guard l(mu_);
      seen_.erase(id);
    }
    return;
  }
  client::Status st = h_.status();
  agentjob::Result r;
  if (std::string refusal = mayRunHere(job->kind, st); !refusal.empty()) {
    r.exitCode = -1;
    r.error = refusal;
  } else {
    logf("agent job {}: {} {}{}", id, agentjob::logText(job->kind, 20),
         job->command.empty() ? "" : agentjob::logText(job->command), job->path.empty() ? "" : agentjob::logText(job->path));
    auto [rctx, cancel] = base::withTimeout(ctx, agentjob::timeLimit(*job));
    base::ScopedCancel c(cancel);
    r = runHere(rctx, *job);
  }
  auto [pctx, cancel] = base::withTimeout(ctx, kAgentCallTimeout);
  base::ScopedCancel c(cancel);
  if (auto ok = coord->Report(pctx, id, r); !ok) logf("agent job {}: report: {}", id, ok.error());
}

// The coordination client's calls, for the service's state folder.
base::Status nodeCoordinator::Cancel(const base::Context& ctx, const std::string& id, const std::string& reason) {
  return client::CancelLocalRequest(ctx, stateDir, id, reason);
}
base::Status nodeCoordinator::Decide(const base::Context& ctx, const std::string& id, bool allow,
                                     const std::optional<approver::Signature>& sig) {
  return client::DecideLocalRequest(ctx, stateDir, id, allow, sig);
}
base::Result<agentjob::Job> nodeCoordinator::Fetch(const base::Context& ctx, const std::string& id,
                                                   const std::string& from) {
  return client::FetchLocalJob(ctx, stateDir, id, from);
}
base::Result<client::LocalRequest> nodeCoordinator::Get(const base::Context& ctx, const std::string& id) {
  return client::GetLocalRequest(ctx, stateDir, id);
}
base::Status nodeCoordinator::Report(const base::Context& ctx, const std::string& id, const agentjob::Result& r) {
  return client::ReportJob(ctx, stateDir, id, r);
}
base::Result<client::LocalRequest> nodeCoordinator::Request(const base::Context& ctx,
                                                            const client::NewLocalRequest& r) {
  return client::RequestLocalJob(ctx, stateDir, r);
}

}  // namespace vintrel::daemon
