#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "base/files.h"
#include "daemon/access.h"
#include "daemon/daemon.h"
#include "inputhelper/inputhelper.h"

namespace vintrel::daemon {

namespace {

// Field 22 of /proc/PID/stat, which tells a process from a later one that
// got its id.
std::optional<uint64_t> processStart(pid_t pid) {
  auto stat = base::readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  size_t end = stat->rfind(')');
  if (end == std::string::npos || end + 2 > stat->size()) return std::nullopt;
  std::istringstream in(stat->substr(end + 2));
  std::string field;
  for (int i = 3; i <= 22 && in >> field; i++)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return std::nullopt;
}

constexpr std::string_view kAPITopic = "local API";
// Callers the connection table couldn't name, summed up together.
constexpr std::string_view kUntraced = "untraced callers";
// Callers refused by the process checks, whose own line came first.
constexpr std::string_view kNotApp = "callers that aren't the app";
// The most of a reason a log line carries: reasons name the caller's files.
constexpr size_t kReasonMax = 2 * base::kLogTextMax;

// Whose refusals are summed up together: one program asking one path.
std::string refusedSource(std::string_view exe, std::string_view path) { return fmt::format("{} for {}", exe, path); }

}  // namespace

base::Status Daemon::fromApp(const http::ServerRequest& req) {
  VTRY(appCaller(req));
  return {};
}

base::Result<callerInfo> Daemon::appCaller(const http::ServerRequest& req) {
  if (req.remote.ip.empty() || req.remote.port == 0) return base::fail(ErrNotApp);
  if (req.local.ip.empty() || req.local.port == 0) return base::fail(ErrNotApp);
  auto caller = findCaller(req.remote, req.local);
  if (!caller) {
    logRefusal(kAPITopic, kUntraced, fmt::format("who's calling from {}: {}", req.remote.str(), caller.error()));
    return base::fail(ErrNotApp);
  }
  // What the caller chose goes into the log cut short.
  const std::string path = base::cutForLog(req.path), exe = base::cutForLog(caller->exe);
  auto refuse = [&](std::string text) {
    logRefusal(kAPITopic, refusedSource(exe, path), text);
    return base::fail(ErrNotApp);
  };
  if (!installedApp(caller->exe)) return refuse(fmt::format("refused {} from {} (only the app may)", path, exe));
  // The app's rights are those of the person at the screen: the same
  // program started by another account has only that account's.
  auto seat = inputhelper::activeSeatUser();
  if (!seat) return refuse(fmt::format("refused {} from {}: no one is signed in at this computer's screen", path, exe));
  if (seat->uid != caller->uid)
    return refuse(fmt::format("refused {} from {} run by uid {}: the user at this computer's screen is uid {}", path,
                              exe, caller->uid, seat->uid));
  if (std::string problem = appProcessProblem(*caller, seat->uid); !problem.empty())
    return refuse(fmt::format("refused {} from {}: {}", path, exe, base::cutForLog(problem, kReasonMax)));
  return *caller;
}

appVerdict Daemon::appRight(const http::ServerRequest& req) {
  appVerdict v;
  auto caller = appCaller(req);
  if (caller) v.app = *caller;
  base::Status isApp = caller ? base::Status{} : base::fail(caller.error());
  v.granted = appRights(req.ctx, caller ? caller->pids : std::vector<pid_t>{}, caller ? caller->uid : 0, isApp);
  if (v.granted) return v;
  const base::Error& e = v.granted.error();
  std::string path = base::cutForLog(req.path), exe = caller ? base::cutForLog(caller->exe) : "";
  if (e.is(ErrCantConfirm)) {
    logRefusal(kAPITopic, refusedSource(caller ? exe : kNotApp, path), fmt::format("refused {}: {}", path, e));
  } else if (caller) {
    logRefusal(kAPITopic, refusedSource(exe, path), fmt::format("refused {} from {}: {}", path, exe, e));
    v.granted = base::fail(e.withMessage(fmt::format("{} {}", ErrNotApp.text(), confirmationText(e))));
  }
  return v;
}

void Daemon::logRefusal(std::string_view topic, std::string_view source, std::string_view text) {
  refusals.log(clock->monotonic(), topic, source, text);
}

base::Status Daemon::appRights(const base::Context& ctx, const std::vector<pid_t>& pids, uint32_t uid,
                               base::Status isApp) {
  if (isApp && !pids.empty()) {
    std::lock_guard l(appRightsMu_);
    if (std::ranges::all_of(pids, [this](pid_t p) { return appConfirmed_.contains({p, processStart(p).value_or(0)}); }))
      return {};
  }
  // Where no one can be asked, no one has the app's rights: a program of
  // the user's that passes the process checks (a library loaded into the
  // installed app) is told the same as the app.
  if (std::string why = verifier->unavailable(); !why.empty()) return base::fail(base::Error(ErrCantConfirm, why));
  if (!isApp) return isApp;
  for (pid_t pid : pids) VTRY(confirmAppProcess(ctx, pid, uid));
  return {};
}

std::string Daemon::confirmationText(const base::Error& e) {
  if (e.is(ErrVerifyCancelled)) return "You didn't confirm it.";
  if (e.is(ErrVerifyRefused)) return "polkit's rules on this computer don't allow it for you.";
  return "Confirming it failed: " + e.message();
}

base::Status Daemon::confirmAppProcess(const base::Context& ctx, pid_t pid, uint32_t uid) {
  // A program the user started is the user's to change (a library loaded
  // into it runs as the app), so checks of the process can't tell the app
  // from the user's other programs: the person at the screen confirms, once
  // for each run of the app, the way the approver's keys are confirmed.
  auto start = processStart(pid);
  if (!start) return base::failf("process {} is gone", pid);
  // One confirmation at a time: the app asks for its rights together.
  std::lock_guard l(appRightsMu_);
  std::erase_if(appConfirmed_, [](const auto& p) { return processStart(p.first) != p.second; });
  if (appConfirmed_.contains({pid, *start})) return {};
  auto asked = verifier->verify(ctx, pid, uid, kConfirmAppRights);
  {
    std::lock_guard d(declinedMu_);
    if (asked) {
      if (appDeclined_ && appDeclined_->pid == pid) appDeclined_.reset();
    } else if (asked.error().is(ErrVerifyCancelled)) {
      appDeclined_ = declinedRun{pid, *start, clock->monotonic() + kAskAppAgainAfter};
    }
  }
  VTRY(asked);
  if (processStart(pid) != start) return base::failf("process {} is gone", pid);
  appConfirmed_.insert({pid, *start});
  return {};
}

bool Daemon::declinedLately(pid_t pid) {
  std::lock_guard l(declinedMu_);
  if (appDeclined_ && (clock->monotonic() >= appDeclined_->until || processStart(appDeclined_->pid) != appDeclined_->start))
    appDeclined_.reset();
  return appDeclined_ && appDeclined_->pid == pid;
}

namespace {

// What the person at the screen reads on the app's remote-control tab when
// their confirmation of the app's rights couldn't be had or was refused:
// what to allow, or how to be asked.
std::string heldBackText(const base::Error& e) {
  constexpr std::string_view kOthersCant = "Others can't control this computer:";
  if (e.is(ErrCantConfirm)) return e.message();
  if (e.is(ErrVerifyRefused))
    return fmt::format(
        "{} polkit's rules here don't let you allow the Velmora app to take connections. Allow Velmora's polkit "
        "action ({}) for your account, or ask whoever looks after this computer to.",
        kOthersCant, kApproverAction);
  if (e.is(ErrNoPrompt))
    return fmt::format(
        "{} no password prompt can be shown to ask you to allow the Velmora app. Start your desktop's "
        "authentication agent, or install one (sudo apt install lxpolkit), then allow Velmora when it asks.",
        kOthersCant);
  if (e.is(ErrVerifyCancelled))
    return fmt::format(
        "{} you didn't allow the Velmora app to take connections. Velmora asks again within {} minutes, or when "
        "it starts again.",
        kOthersCant, std::chrono::duration_cast<std::chrono::minutes>(Daemon::kAskAppAgainAfter).count());
  return fmt::format("{} asking you to allow the Velmora app failed ({}). Velmora asks again in a moment.", kOthersCant,
                     e.message());
}

}  // namespace

std::string Daemon::appRegistration(const ucred& who, int fd) {
  std::string problem = appRegistrant(who, fd);
  if (problem.empty() && declinedLately(who.pid)) {
    // Its person said no a moment ago: the app retries on its own, and is
    // told the same without a prompt.
    std::string why = heldBackText(base::Error(ErrVerifyCancelled));
    handoff.holdBack(who, fd, why);
    return why;
  }
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kVerifyTimeout);
  base::ScopedCancel done(cancel);
  auto ok = appRights(ctx, {who.pid}, who.uid, problem.empty() ? base::Status{} : base::fail(base::Error(problem)));
  if (ok) return "";
  if (!problem.empty()) return ok.error().message();
  // The app itself, held back by its person: viewers are told so.
  std::string why = heldBackText(ok.error());
  handoff.holdBack(who, fd, why);
  return why;
}

}  // namespace vintrel::daemon
