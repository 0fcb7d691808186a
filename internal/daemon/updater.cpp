// Release updates: the loop, checks, install attempts and their status.
#include <poll.h>

#include <algorithm>

#include "base/sync.h"
#include "base/text.h"
#include "client/map_records.h"
#include "daemon/daemon.h"

namespace vintrel::daemon {

namespace {

bool busy(const update::UpdateStatus& st) { return st.state == "downloading" || st.state == "installing"; }

bool has(const std::vector<std::string>& l, std::string_view f) { return std::find(l.begin(), l.end(), f) != l.end(); }

// Time since t; a time never set counts as long ago.
base::Duration since(base::Clock& c, const std::optional<base::SteadyTime>& t) {
  return t ? c.monotonic() - *t : base::Duration::max();
}

// A manifest older than this build is refused outright: a replayed old
// release must never look like the latest one.
base::Status notOlder(const update::Manifest& m) {
  if (update::Newer(client::kClientVersion, m.version))
    return base::failf("the release manifest offers {}, older than this build ({})", m.version,
                       client::kClientVersion);
  return {};
}

}  // namespace

void Daemon::startUpdates() {
  if (!up.loop) return;
  std::call_once(up.once, [this] { startDetached([this](const base::Context& ctx) { updateLoop(ctx); }); });
}

void Daemon::startDetachedUpdate() {
  startDetached([this](const base::Context& parent) {
    auto [ctx, cancel] = base::withTimeout(parent, up.times.installLimit);
    (void)ApplyUpdate(ctx);
    cancel();
  });
}

void Daemon::updateLoop(const base::Context& ctx) {
  if (!clock->sleep(ctx, up.times.first)) return;
  for (;;) {
    updateTick(ctx);
    if (!clock->sleep(ctx, up.times.every)) return;
  }
}

std::vector<std::string> Daemon::features() {
  std::lock_guard l(mu_);
  return status_.features;
}

void Daemon::updateTick(const base::Context& ctx) {
  if (!update::Installable()) return;
  auto feats = features();
  bool now = has(feats, kUpdateNowFeature), autoUpdate = has(feats, kAutoUpdateFeature);
  base::Duration sinceCheck, sinceAttempt, sinceRemote;
  {
    std::lock_guard l(up.mu);
    sinceCheck = since(*clock, up.checked);
    sinceAttempt = since(*clock, up.attempted);
    sinceRemote = since(*clock, up.lastRemote);
  }
  if (sinceCheck > up.times.checkAge || (now && sinceAttempt >= up.times.retry)) {
    auto [cctx, cancel] = base::withTimeout(ctx, up.times.checkLimit);
    CheckUpdate(cctx);
    cancel();
  }
  auto st = UpdateStatus();
  if (!st.available || !(now || autoUpdate) || sinceAttempt < up.times.retry || sinceRemote < up.times.remoteQuiet)
    return;
  auto [actx, cancel] = base::withTimeout(ctx, up.times.installLimit);
  (void)ApplyUpdate(actx);
  cancel();
}

update::UpdateStatus Daemon::CheckUpdate(const base::Context& ctx) {
  bool check = false;
  {
    std::lock_guard l(up.mu);
    if (!busy(up.st)) {
      up.st.state = "checking";
      check = true;
    }
  }
  if (check) {
    auto rel = update::releaseBase(serverURL());
    auto m = rel ? update::Fetch(ctx, *rel) : base::Result<update::Manifest>(base::fail(rel.error()));
    if (m) {
      if (auto ok = notOlder(*m); !ok) m = base::fail(ok.error());
    }
    std::lock_guard l(up.mu);
    up.checked = clock->monotonic();
    if (!m) {
      up.st.state = "error";
      up.st.error = m.error().message();
    } else {
      up.manifest = *m;
      up.st.latest = m->version;
      up.st.available = update::Newer(m->version, client::kClientVersion);
      up.st.state.clear();
      up.st.error.clear();
    }
  }
  return UpdateStatus();
}

base::Status Daemon::ApplyUpdate(const base::Context& ctx) {
  VTRY(update::Installable());
  uint64_t attempt;
  {
    std::lock_guard l(up.mu);
    if (busy(up.st)) return {};
    up.st.state = "downloading";
    up.st.error.clear();
    up.attempted = clock->monotonic();
    attempt = ++up.attempts;
  }
  auto failed = [&](base::Error e) -> base::Status {
    {
      std::lock_guard l(up.mu);
      up.st.state = "error";
      up.st.error = e.message();
    }
    logf("update: {}", e);
    return base::fail(std::move(e));
  };
  auto rel = update::releaseBase(serverURL());
  if (!rel) return failed(rel.error());
  auto m = update::Fetch(ctx, *rel);
  if (!m) return failed(m.error());
  if (auto ok = notOlder(*m); !ok) return failed(ok.error());
  if (!update::Newer(m->version, client::kClientVersion)) {
    std::lock_guard l(up.mu);
    up.manifest = *m;
    up.st = update::UpdateStatus{};
    up.st.latest = m->version;
    return {};
  }
  auto file = update::Download(ctx, *rel, opts.StateDir + "/" + kUpdateFolder, *m);
  if (!file) return failed(file.error());
  {
    std::lock_guard l(up.mu);
    up.st.state = "installing";
  }
  logf("update: installing {}", m->version);
  auto inst = up.install ? up.install(*file) : update::Install(*file);
  if (!inst) return failed(inst.error());
  // "installing" lasts until the installer replaces this service; should it
  // end or hang without doing so, the state says so.
  auto deadline = clock->monotonic() + up.times.installerLimit;
  startDetached([this, inst = *inst, attempt, deadline](const base::Context& ctx) {
    watchInstaller(ctx, inst, attempt, deadline);
  });
  return {};
}

void Daemon::watchInstaller(const base::Context& ctx, update::Installer inst, uint64_t attempt,
                            base::SteadyTime deadline) {
  bool ended = !inst.pidfd;
  while (!ended && !ctx.done() && clock->monotonic() < deadline) {
    pollfd p{*inst.pidfd, POLLIN, 0};
    ended = ::poll(&p, 1, 200) == 1;
  }
  if (ctx.done()) return;
  std::string why;
  if (ended) {
    // An installer that did its work has stopped this service by now.
    if (!clock->sleep(ctx, up.times.installerGrace)) return;
    why = "the installer ended without replacing this service; see update.log in the state folder";
  } else {
    why = fmt::format("the installer didn't finish within {}", base::formatDuration(up.times.installerLimit));
  }
  {
    std::lock_guard l(up.mu);
    if (up.attempts != attempt || up.st.state != "installing") return;
    up.st.state = "error";
    up.st.error = why;
  }
  logf("update: {}", why);
}

update::UpdateStatus Daemon::UpdateStatus() {
  std::lock_guard l(mu_);
  return UpdateStatusLocked();
}

update::UpdateStatus Daemon::UpdateStatusLocked() {
  update::UpdateStatus s;
  {
    std::lock_guard l(up.mu);
    s = up.st;
  }
  s.current = client::kClientVersion;
  s.autoUpdate = has(status_.features, kAutoUpdateFeature);
  if (auto ok = update::Installable(); !ok) s.unsupported = ok.error().message();
  return s;
}

void Daemon::noteRemoteSession() {
  std::lock_guard l(up.mu);
  up.lastRemote = clock->monotonic();
}

}  // namespace vintrel::daemon
