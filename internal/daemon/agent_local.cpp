// Jobs that agents on this computer ask for: a request at the coordination
// server, a person's decision, the job run here or handed to another of the
// owner's machines, and one audit line. Also the requests this machine's
// owner is asked to decide.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "agentjob/runner.h"
#include "base/text.h"
#include "client/json_util.h"
#include "client/options.h"
#include "client/map_records.h"
#include "client/server_url.h"
#include "daemon/agents.h"
#include "http/client.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr char kNotYours[] = "agents work only on your own machines here; use the dashboard's agent connection for others";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string dropDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

bool knownKind(const std::string& k) {
  return k == agentjob::kKindInfo || k == agentjob::kKindRun || k == agentjob::kKindRead || k == agentjob::kKindWrite;
}

agentjob::Result failed(std::string text) {
  agentjob::Result r;
  r.exitCode = -1;
  r.error = std::move(text);
  return r;
}

std::string deniedBy(const client::LocalRequest& r) {
  return "Denied by " + (r.decidedBy.empty() ? std::string("the workspace") : r.decidedBy) + ".";
}

}  // namespace

base::Result<ownMachine> findOwn(const std::string& machine, const client::Status& status) {
  std::string name = lower(dropDot(base::trimSpace(machine)));
  if (name.empty() || name == "localhost" || name == "this") return ownMachine{true, status.self};
  auto matches = [&](const client::Peer& p) {
    return name == p.ipv4 || name == lower(p.name) || name == lower(dropDot(p.fqdn)) || name == lower(p.hostname);
  };
  if (matches(status.self)) return ownMachine{true, status.self};
  for (const auto& p : status.peers) {
    if (!matches(p)) continue;
    if (status.self.user.empty() || lower(status.self.user) != lower(p.user)) return base::failf("{}", kNotYours);
    return ownMachine{false, p};
  }
  return base::failf("no machine called {}; list_machines shows yours", base::quote(machine));
}

base::Result<agentjob::Result> sendPeerJob(const base::Context& ctx, const std::string& addr, const std::string& id,
                                           uint16_t port) {
  http::Request rq;
  rq.method = "POST";
  std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  rq.url = fmt::format("http://{}:{}/agent/v0/job", host, port);
  rq.headers.set("Content-Type", "application/json");
  rq.body = json::compact(Value{{"id", id}});
  // No limit beyond the caller's: a job may run for minutes.
  rq.timeout = 24h;
  if (auto d = ctx.deadline()) rq.timeout = std::max<base::Duration>(*d - std::chrono::steady_clock::now(), 1ms);
  rq.maxBodyBytes = 4 << 20;
  // Straight over the tunnel: a proxy of the service's environment must
  // never learn the request id.
  rq.noProxy = true;
  auto res = http::request(ctx, rq);
  if (!res) {
    const base::Error& e = res.error();
    // Nothing accepted the connection: its listener isn't open.
    if (e.is(http::ErrConnect))
      return base::fail(e.withMessage(fmt::format(
          "couldn't reach its Velmora service (on {} or later? agents allowed there?): {}", kPeerVersion, e)));
    if (e.is(http::ErrTimeout) || e.is(base::ErrDeadlineExceeded))
      return base::fail(
          e.withMessage(fmt::format("couldn't reach its Velmora service: no answer in time (is it on and connected?): {}", e)));
    return base::fail(e.withMessage(fmt::format("couldn't reach its Velmora service: {}", e)));
  }
  if (res->status == 200) {
    VASSIGN(Value v, json::parse(res->body));
    if (!v.is_object()) return base::failf("its answer isn't a job result");
    return agentjob::Result::fromJSON(v);
  }
  std::string_view body = std::string_view(res->body).substr(0, kPeerBodyLimit);
  return base::failf("{}", base::trimSpace(body));
}

agentLocal::agentLocal(serviceHost& h, jobRunner& jobs) : h_(h), jobs_(jobs) {
  h_.watchStatus([this](const client::Status& st) {
    syncAsks(st.features);
    syncListener(st);
  });
  h_.atWorkStop([this] { closeListener(); });
  h_.addRoutes([this](apiRouter& r) { routes(r); });
  h_.addStatusPart([this](Snapshot& s, const client::Status&) { s.agentRequests = requests(false); });
}

std::shared_ptr<agentCoordinator> agentLocal::coordinator() {
  std::lock_guard l(mu_);
  if (!coord) coord = std::make_shared<nodeCoordinator>(h_.stateDir());
  return coord;
}

base::Result<LocalJobResponse> agentLocal::localJob(const base::Context& ctx, const LocalJobRequest& in) {
  bool running = false;
  client::Status st = h_.status(&running);
  if (!running) return base::failf("not connected: run `{} up` first", client::programName);
  if (!knownKind(in.job.kind)) return base::failf("unknown kind {}", base::quote(in.job.kind));
  VASSIGN(ownMachine target, findOwn(in.machine, st));
  if (target.self) {
    if (std::string refusal = jobs_.mayRunHere(in.job.kind, st); !refusal.empty()) return base::failf("{}", refusal);
  } else if (!target.peer.online) {
    return base::failf("{} is offline", target.peer.name);
  }
  LocalJobRequest req = in;
  if (req.agent.empty()) req.agent = "An agent";
  auto coord = coordinator();

  client::NewLocalRequest nr;
  nr.job = req.job;
  nr.job.id.clear();
  nr.job.from.clear();
  nr.machineId = target.self ? st.self.id : target.peer.id;
  nr.reason = req.reason;
  nr.agent = req.agent;
  nr.uid = req.uid;
  base::Result<client::LocalRequest> created = [&] {
    auto [c, cancel] = base::withTimeout(ctx, kRequestTimeout);
    base::ScopedCancel done(cancel);
    return coord->Request(c, nr);
  }();
  if (!created) return base::fail(created.error());
  const std::string id = created->job.id;

  LocalJobResponse resp;
  resp.machine = target.peer.name;
  std::string decision;
  client::LocalRequest answer = *created;
  if (created->state == "pending") {
    addMine(*created, req);
    auto waited = waitAnswer(ctx, *coord, id);
    dropMine(id);
    if (!waited) {
      bool lapsed = waited.error().is(ErrNobodyAnswered);
      withdraw(*coord, id, lapsed ? "nobody allowed it in time" : "the agent stopped waiting");
      if (!lapsed) return base::fail(waited.error());
      resp.denied = fmt::format(
          "Nobody allowed it within {}. Ask again when an owner or admin can allow it in the dashboard.",
          base::formatDuration(kDecisionWait));
      logLocal(resp.machine, "unanswered", req, {});
      return resp;
    }
    answer = *waited;
    if (answer.state == "approved") {
      decision = "allowed by " + answer.decidedBy;
      if (!answer.decidedOn.empty()) decision += " on " + answer.decidedOn;
    }
    // After a wait only an approval runs it.
    if (answer.state == "denied") {
      resp.denied = deniedBy(answer);
      logLocal(resp.machine, "denied", req, {});
      return resp;
    }
    if (answer.state != "approved") {
      resp.denied = "The request lapsed (" + answer.state + ").";
      logLocal(resp.machine, answer.state, req, {});
      return resp;
    }
  } else {
    // Created as anything but pending, the workspace let it through at
    // once. Nothing runs unless the coordination server hands the job out
    // (here, or to the peer): that fetch refuses a job it didn't let through.
    decision = "look";
  }

  auto [rctx, cancel] = base::withTimeout(ctx, agentjob::timeLimit(req.job) + kRunSlack);
  base::ScopedCancel done(cancel);
  agentjob::Result r;
  if (target.self) {
    const std::string own = st.self.ipv4;
    base::Result<agentjob::Job> job = [&] {
      auto [fctx, fcancel] = base::withTimeout(rctx, kAgentCallTimeout);
      base::ScopedCancel fdone(fcancel);
      return coord->Fetch(fctx, id, own);
    }();
    if (!job) {
      r = failed(job.error().message());
      withdraw(*coord, id, r.error);
    } else {
      r = runLocal(rctx, own, *job).result;
      reportLocal(id, r);
    }
  } else {
    auto sent = sendPeerJob(rctx, target.peer.ipv4, id, peerPort.value_or(kAgentPort));
    if (!sent) {
      r = failed(sent.error().message());
      // Where this machine's map grants agents no level either, that is
      // the likely cause, not the peer's version.
      if (sent.error().is(http::ErrConnect) && agentLevel(st.features).empty())
        r.error = fmt::format(
            "couldn't reach its Velmora service: nothing takes agent jobs on {}, and the workspace doesn't let agents "
            "work on this machine either (an owner or admin can allow them in Settings → AI agents)",
            target.peer.name);
      withdraw(*coord, id, r.error);
    } else {
      r = *sent;
    }
  }
  logLocal(resp.machine, decision, req, r);
  resp.result = r;
  return resp;
}

base::Result<client::LocalRequest> agentLocal::waitAnswer(const base::Context& ctx, agentCoordinator& coord,
                                                      const std::string& id) {
  base::Clock& clock = h_.clock();
  auto deadline = clock.monotonic() + kDecisionWait;
  for (;;) {
    if (!clock.sleep(ctx, kPollEvery)) return base::fail(ctx.err());
    {
      auto [pctx, cancel] = base::withTimeout(ctx, kPollTimeout);
      base::ScopedCancel done(cancel);
      auto r = coord.Get(pctx, id);
      if (r && r->state != "pending") return *r;
      if (!r) h_.logger()("agents: request {}: {}", id, r.error());
    }
    if (ctx.done()) return base::fail(ctx.err());
    if (clock.monotonic() >= deadline) return base::fail(ErrNobodyAnswered);
  }
}

void agentLocal::withdraw(agentCoordinator& coord, const std::string& id, const std::string& reason) {
  auto [ctx, cancel] = base::withTimeout(h_.life(), kWithdrawTimeout);
  base::ScopedCancel done(cancel);
  (void)coord.Cancel(ctx, id, reason);
}

agentLocal::localRun agentLocal::runLocal(const base::Context& ctx, const std::string& caller, const agentjob::Job& job) {
  if (job.from.empty() || job.from != caller) return {failed("this job was asked for from another machine"), 403};
  client::Status st = h_.status();
  if (std::string refusal = jobs_.mayRunHere(job.kind, st); !refusal.empty()) return {failed(refusal), 403};
  h_.logger()("agents: local {} job {} for {}", agentjob::logText(job.kind, 20), job.id, caller);
  auto [rctx, cancel] = base::withTimeout(ctx, agentjob::timeLimit(job));
  base::ScopedCancel done(cancel);
  return {jobs_.runHere(rctx, job), 200};
}

void agentLocal::reportLocal(const std::string& id, agentjob::Result r) {
  // The output is the asking agent's alone; the coordination server learns
  // how it ended, never what it printed.
  r.output.clear();
  r.errors.clear();
  r.truncated = false;
  auto [ctx, cancel] = base::withTimeout(h_.life(), kAgentCallTimeout);
  base::ScopedCancel done(cancel);
  if (auto ok = coordinator()->Report(ctx, id, r); !ok) h_.logger()("agents: report {}: {}", id, ok.error());
}

void agentLocal::addMine(const client::LocalRequest& r, const LocalJobRequest& req) {
  AgentRequest a;
  a.id = r.job.id;
  a.agent = req.agent;
  a.machine = r.machine;
  a.kind = req.job.kind;
  a.command = req.job.command;
  a.path = req.job.path;
  a.content = req.job.content;
  a.reason = req.reason;
  a.at = h_.clock().now();
  std::lock_guard l(mu_);
  mine_[a.id] = std::move(a);
}

void agentLocal::dropMine(const std::string& id) {
  std::lock_guard l(mu_);
  mine_.erase(id);
}

void agentLocal::syncAsks(const std::vector<std::string>& features) {
  std::set<std::string> ids;
  for (const auto& f : features)
    if (std::string_view(f).starts_with(kAgentAskFeature) && f.size() > kAgentAskFeature.size())
      ids.insert(f.substr(kAgentAskFeature.size()));
  std::vector<std::string> fresh;
  {
    std::lock_guard l(mu_);
    std::erase_if(asks_, [&](const auto& e) { return !ids.count(e.first); });
    for (const auto& id : ids) {
      if (asks_.count(id)) continue;
      asks_[id] = AgentRequest{.id = id};
      fresh.push_back(id);
    }
  }
  for (const auto& id : fresh) h_.startDetached([this, id](const base::Context& ctx) { fetchAsk(ctx, id); });
}

void agentLocal::fetchAsk(const base::Context& ctx, const std::string& id) {
  auto coord = coordinator();
  auto [c, cancel] = base::withTimeout(ctx, kAgentCallTimeout);
  base::ScopedCancel done(cancel);
  auto r = coord->Get(c, id);
  std::lock_guard l(mu_);
  auto it = asks_.find(id);
  if (it == asks_.end()) return;
  if (r && r->state == "pending") {
    AgentRequest& a = it->second;
    a.agent = r->agent;
    a.machine = r->machine;
    a.from = r->via;
    a.kind = r->job.kind;
    a.command = r->job.command;
    a.path = r->job.path;
    a.content = r->job.content;
    a.reason = r->reason;
    a.at = r->createdAt;
    a.canDecide = !r->challenge.empty();
    a.requester = r->requester;
    a.dashboard = !r->local;
    a.challenge = r->challenge;
    return;
  }
  if (!r) h_.logger()("agents: request {}: {}", id, r.error());
  asks_.erase(it);
}

std::vector<AgentRequest> agentLocal::requests(bool withChallenges) {
  std::vector<AgentRequest> out;
  {
    std::lock_guard l(mu_);
    for (const auto* m : {&asks_, &mine_})
      for (const auto& [id, a] : *m)
        if (!a.kind.empty()) out.push_back(a);
  }
  for (auto& a : out) {
    if (a.content.size() > kListedContent) {
      size_t keep = base::cutUTF8(a.content, kListedContent).size();
      size_t more = a.content.size() - keep;
      a.content.resize(keep);
      a.content += fmt::format("\n… ({} more bytes)", more);
    }
    if (!withChallenges) a.challenge.clear();
  }
  std::sort(out.begin(), out.end(), [](const AgentRequest& a, const AgentRequest& b) { return a.at < b.at; });
  return out;
}

base::Status agentLocal::decide(const std::string& id, bool allow, const std::optional<approver::Signature>& sig) {
  bool mine = false, canDecide = false;
  {
    std::lock_guard l(mu_);
    mine = mine_.count(id) > 0;
    auto it = asks_.find(id);
    canDecide = it != asks_.end() && !it->second.kind.empty() && it->second.canDecide;
  }
  if (mine)
    return base::failf(
        "an agent on this computer asked for this, so it can't be allowed here (the agent could answer for you): an "
        "owner or admin allows it in the dashboard");
  if (!canDecide) return base::failf("no such request (it may have been answered or lapsed)");
  if (allow && !sig) return base::failf("allowing takes the authenticator: allow it in the Velmora app");
  auto [ctx, cancel] = base::withTimeout(h_.life(), kAgentCallTimeout);
  base::ScopedCancel done(cancel);
  VTRY(coordinator()->Decide(ctx, id, allow, sig));
  std::lock_guard l(mu_);
  asks_.erase(id);
  return {};
}

void agentLocal::logLocal(const std::string& machine, const std::string& decision, const LocalJobRequest& req,
                      const agentjob::Result& r) {
  // Keys in alphabetical order; the content and the output stay out.
  Value v = Value::object();
  v["agent"] = req.agent;
  v["at"] = base::formatRFC3339(h_.clock().now(), true);
  v["command"] = req.job.command;
  v["decision"] = decision;
  v["durationMs"] = r.durationMs;
  v["error"] = r.error;
  v["exitCode"] = r.exitCode;
  v["kind"] = req.job.kind;
  v["machine"] = machine;
  v["path"] = req.job.path;
  v["reason"] = req.reason;
  v["uid"] = req.uid ? Value(*req.uid) : Value(nullptr);
  std::string line = json::compact(v) + "\n";
  std::string path = client::joinPath(h_.stateDir(), kAuditLog);

  // Rotation and the append go together, or a second writer could append
  // to the file that is being moved away.
  std::lock_guard l(logMu_);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_size > kAuditRotateAbove) (void)::rename(path.c_str(), (path + ".1").c_str());
  int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f < 0) return;
  [[maybe_unused]] auto n = ::write(f, line.data(), line.size());
  ::close(f);
}

}  // namespace vintrel::daemon
