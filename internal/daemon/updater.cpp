// Release updates: the loop, checks, install attempts and their status.
#include "daemon/updater.h"

#include <poll.h>

#include <algorithm>

#include "base/files.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/version.h"
#include "http/headers.h"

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
  if (update::Newer(base::programVersion(), m.version))
    return base::failf("the release manifest offers {}, older than this build ({})", m.version,
                       base::programVersion());
  return {};
}

}  // namespace

updater::updater(serviceHost& h) : h_(h) {
  h_.addRoutes([this](apiRouter& r) { routes(r); });
  h_.addStatusPart([this](Snapshot& s, const client::Status& last) { s.update = status(last.features); });
}

void updater::start() {
  if (!loop) return;
  std::call_once(once_, [this] { h_.startDetached([this](const base::Context& ctx) { run(ctx); }); });
}

void updater::applyDetached() {
  h_.startDetached([this](const base::Context& parent) {
    auto [ctx, cancel] = base::withTimeout(parent, times.installLimit);
    (void)apply(ctx);
    cancel();
  });
}

void updater::run(const base::Context& ctx) {
  if (!h_.clock().sleep(ctx, times.first)) return;
  for (;;) {
    tick(ctx);
    if (!h_.clock().sleep(ctx, times.every)) return;
  }
}

void updater::loadRecords() {
  std::call_once(loaded_, [this] {
    if (auto r = base::readFile(h_.stateDir() + "/" + kRefusedFile)) {
      auto doc = base::json::parse(*r);
      std::lock_guard l(mu_);
      if (doc && !refused_)
        refused_ = refusal{base::json::stringOr(*doc, "version"), base::json::stringOr(*doc, "sha256"),
                           base::json::stringOr(*doc, "error")};
    }
    auto text = base::readFile(h_.stateDir() + "/" + kLastAttemptFile);
    if (!text) return;
    auto t = base::parseRFC3339(base::trimSpace(*text));
    if (!t) return;
    auto& c = h_.clock();
    // A time ahead of the clock counts as now.
    base::Duration age = std::max<base::Duration>(c.now() - *t, base::Duration::zero());
    if (age >= times.retry) return;
    std::lock_guard l(mu_);
    if (!attempted_) attempted_ = c.monotonic() - age;
  });
}

bool updater::refusedLocked(const update::Manifest& m) const {
  auto f = m.files.find(update::kPlatform);
  return refused_ && f != m.files.end() && refused_->version == m.version &&
         http::equalFold(refused_->sha256, f->second.sha256);
}

void updater::refuse(const update::Manifest& m, const base::Error& why) {
  auto f = m.files.find(update::kPlatform);
  refusal r{m.version, f == m.files.end() ? "" : f->second.sha256, why.message()};
  {
    std::lock_guard l(mu_);
    refused_ = r;
  }
  base::json::Value v{{"version", r.version}, {"sha256", r.sha256}, {"error", r.why}};
  if (auto st = base::writeFileAtomic(h_.stateDir() + "/" + kRefusedFile, base::json::compact(v) + "\n"); !st)
    h_.logger()("update: couldn't note the refused release: {}", st.error());
  base::appendLogLine(h_.stateDir() + "/" + kUpdateLog, fmt::format("not updating to {}: {}", m.version, r.why),
                      h_.clock().now());
}

void updater::saveAttempt() {
  auto st = base::writeFileAtomic(h_.stateDir() + "/" + kLastAttemptFile,
                                  base::formatRFC3339(h_.clock().now(), true) + "\n");
  if (!st) h_.logger()("update: couldn't note the attempt: {}", st.error());
}

void updater::tick(const base::Context& ctx) {
  if (!update::Installable()) return;
  loadRecords();
  auto feats = h_.status().features;
  bool now = has(feats, kUpdateNowFeature), autoUpdate = has(feats, kAutoUpdateFeature);
  base::Duration sinceCheck, sinceAttempt, sinceRemote;
  {
    std::lock_guard l(mu_);
    sinceCheck = since(h_.clock(), checked_);
    sinceAttempt = since(h_.clock(), attempted_);
    sinceRemote = since(h_.clock(), lastRemote_);
  }
  if (sinceCheck > times.checkAge || (now && sinceAttempt >= times.retry)) {
    auto [cctx, cancel] = base::withTimeout(ctx, times.checkLimit);
    check(cctx);
    cancel();
  }
  auto st = status(feats);
  if (!st.available || !(now || autoUpdate) || sinceAttempt < times.retry || sinceRemote < times.remoteQuiet)
    return;
  auto [actx, cancel] = base::withTimeout(ctx, times.installLimit);
  (void)apply(actx);
  cancel();
}

update::UpdateStatus updater::check(const base::Context& ctx) {
  bool check = false;
  {
    std::lock_guard l(mu_);
    if (!busy(st_)) {
      st_.state = "checking";
      check = true;
    }
  }
  if (check) {
    loadRecords();
    auto rel = update::releaseBase(h_.serverURL());
    auto m = rel ? update::Fetch(ctx, *rel) : base::Result<update::Manifest>(base::fail(rel.error()));
    if (m) {
      if (auto ok = notOlder(*m); !ok) m = base::fail(ok.error());
    }
    std::lock_guard l(mu_);
    checked_ = h_.clock().monotonic();
    if (!m) {
      st_.state = "error";
      st_.error = m.error().message();
    } else if (refusedLocked(*m)) {
      // Nothing to offer: the release can't be had.
      manifest_ = *m;
      st_ = update::UpdateStatus{};
      st_.state = "error";
      st_.error = refused_->why;
    } else {
      manifest_ = *m;
      st_.latest = m->version;
      st_.available = update::Newer(m->version, base::programVersion());
      st_.state.clear();
      st_.error.clear();
    }
  }
  return status();
}

base::Status updater::apply(const base::Context& ctx) {
  VTRY(update::Installable());
  loadRecords();
  uint64_t attempt;
  {
    std::lock_guard l(mu_);
    if (busy(st_)) return {};
    st_.state = "downloading";
    st_.error.clear();
    attempted_ = h_.clock().monotonic();
    attempt = ++attempts_;
  }
  saveAttempt();
  auto failed = [&](base::Error e) -> base::Status {
    {
      std::lock_guard l(mu_);
      // A release that can't be had isn't offered any more.
      if (e.is(update::ErrNotTheRelease)) st_ = update::UpdateStatus{};
      st_.state = "error";
      st_.error = e.message();
    }
    h_.logger()("update: {}", e);
    return base::fail(std::move(e));
  };
  auto rel = update::releaseBase(h_.serverURL());
  if (!rel) return failed(rel.error());
  auto m = update::Fetch(ctx, *rel);
  if (!m) return failed(m.error());
  if (auto ok = notOlder(*m); !ok) return failed(ok.error());
  if (!update::Newer(m->version, base::programVersion())) {
    std::lock_guard l(mu_);
    manifest_ = *m;
    st_ = update::UpdateStatus{};
    st_.latest = m->version;
    return {};
  }
  std::optional<std::string> refused;
  {
    std::lock_guard l(mu_);
    if (refusedLocked(*m)) refused = refused_->why;
  }
  if (refused) return failed(base::Error(update::ErrNotTheRelease, *refused));
  auto file = update::Download(ctx, *rel, h_.stateDir() + "/" + kUpdateFolder, *m);
  if (!file) return failed(file.error());
  // The installer must install the version announced, or the machine
  // would take the same build again and again under a higher number.
  auto own = installerVersion ? installerVersion(ctx, *file) : update::InstallerVersion(ctx, *file);
  if (auto ok = update::installerIsRelease(m->version, own); !ok) {
    (void)base::removeFile(file->path);
    if (ok.error().is(update::ErrNotTheRelease)) refuse(*m, ok.error());
    return failed(ok.error());
  }
  {
    std::lock_guard l(mu_);
    st_.state = "installing";
  }
  h_.logger()("update: installing {}", m->version);
  auto inst = install ? install(*file) : update::Install(*file);
  if (!inst) return failed(inst.error());
  // "installing" lasts until the installer replaces this service; should it
  // end or hang without doing so, the state says so.
  auto deadline = h_.clock().monotonic() + times.installerLimit;
  h_.startDetached([this, inst = *inst, attempt, deadline](const base::Context& ctx) {
    watchInstaller(ctx, inst, attempt, deadline);
  });
  return {};
}

void updater::watchInstaller(const base::Context& ctx, update::Installer inst, uint64_t attempt,
                            base::SteadyTime deadline) {
  bool ended = !inst.pidfd;
  while (!ended && !ctx.done() && h_.clock().monotonic() < deadline) {
    pollfd p{*inst.pidfd, POLLIN, 0};
    ended = ::poll(&p, 1, 200) == 1;
  }
  if (ctx.done()) return;
  std::string why;
  if (ended) {
    // An installer that did its work has stopped this service by now.
    if (!h_.clock().sleep(ctx, times.installerGrace)) return;
    why = "the installer ended without replacing this service; see update.log in the state folder";
  } else {
    why = fmt::format("the installer didn't finish within {}", base::formatDuration(times.installerLimit));
  }
  {
    std::lock_guard l(mu_);
    if (attempts_ != attempt || st_.state != "installing") return;
    st_.state = "error";
    st_.error = why;
  }
  h_.logger()("update: {}", why);
}

update::UpdateStatus updater::status(const std::vector<std::string>& features) {
  update::UpdateStatus s;
  {
    std::lock_guard l(mu_);
    s = st_;
  }
  s.current = base::programVersion();
  s.autoUpdate = has(features, kAutoUpdateFeature);
  if (auto ok = update::Installable(); !ok) s.unsupported = ok.error().message();
  return s;
}

bool updater::heldForRemoteSession() {
  std::lock_guard l(mu_);
  return since(h_.clock(), lastRemote_) < times.remoteQuiet;
}

void updater::noteRemoteSession() {
  std::lock_guard l(mu_);
  lastRemote_ = h_.clock().monotonic();
}

}  // namespace vintrel::daemon
