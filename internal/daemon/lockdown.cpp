#include "daemon/lockdown.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "client/options.h"
#include "client/service_calls.h"
#include "client/state.h"
#include "engine/node_table.h"
#include "lockdown/opens.h"

namespace vintrel::daemon {

namespace json = base::json;
using lockdown::periods;

std::function<base::Status(const base::Context&, const std::string&, const std::string&, base::SysTime)>
    sendEmergencyReport = client::ReportEmergency;

std::function<hostfw::State(const std::string&)> detectFirewall = [](const std::string& ownTable) {
  return hostfw::Detect({ownTable, engine::kNodeTable});
};

namespace {

constexpr char kProduct[] = "Velmora";

// The layer of a service that has none: lockdown refuses, the rest finds
// nothing.
class noLockdown final : public lockdown::lockdownSystem {
 public:
  base::Result<bool> AllowUFW(const std::string&) override { return base::fail(refusal()); }
  bool Applied() override { return false; }
  base::Status Apply(const lockdown::Config&) override { return base::fail(refusal()); }
  void CancelRollback() override {}
  void CleanupEmergency() override {}
  void DeleteUFW(const std::string&) override {}
  std::optional<std::vector<lockdown::DockerPort>> DockerPublic() override { return std::nullopt; }
  base::Status Listen(const base::Context&, const lockdown::KnockFunc&, const lockdown::HeldFunc&) override {
    return base::fail(refusal());
  }
  std::vector<std::string> LocalBridges() override { return {}; }
  base::Status Open(const netip::Addr&, const std::vector<int>&, base::Duration) override {
    return base::fail(refusal());
  }
  std::vector<lockdown::Listen> OpenPorts(const std::string&) override { return {}; }
  base::Status Preflight() override { return base::fail(refusal()); }
  base::Status Remove() override { return {}; }
  std::vector<int> SSHPorts() override { return {22}; }
  base::Status ScheduleRollback(base::Duration, const std::string&, const std::string&) override {
    return base::fail(refusal());
  }
  bool UFWActive() override { return false; }

 private:
  static base::Error refusal() { return base::Error("lockdown isn't available in this service"); }
};

std::string keyPath(const std::string& dir) { return lockdown::joinPath(dir, lockdown::kKeyFile); }
std::string reportsPath(const std::string& dir) { return lockdown::joinPath(dir, lockdown::kReportsFile); }

std::string listText(const std::vector<std::string>& l) { return fmt::format("[{}]", fmt::join(l, " ")); }
std::string listText(const std::vector<int>& l) { return fmt::format("[{}]", fmt::join(l, " ")); }

// The pending reports: a JSON array of {ip, at}; anything unreadable is none.
std::vector<json::Value> readReports(const std::string& path) {
  std::vector<json::Value> out;
  auto data = base::readFile(path);
  if (!data) return out;
  auto v = json::parse(*data);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_object() && json::getString(e, "ip") && json::getString(e, "at")) out.push_back(e);
  return out;
}

// Written whole through a temporary file: a crash never leaves half a list.
void writeReports(const std::string& path, const std::vector<json::Value>& reports) {
  json::Value a = json::Value::array();
  for (const auto& r : reports) a.push_back(r);
  (void)base::writeFileAtomic(path, json::compact(a), 0600);
}

}  // namespace

std::string publicIP(const std::vector<std::string>& endpoints) {
  static const netip::Prefix kSkip[] = {*netip::Prefix::parse("10.0.0.0/8"), *netip::Prefix::parse("172.16.0.0/12"),
                                        *netip::Prefix::parse("192.168.0.0/16"),
                                        *netip::Prefix::parse("100.64.0.0/10")};
  for (const auto& e : endpoints) {
    auto ap = netip::AddrPort::parse(e);
    if (!ap) continue;
    netip::Addr a = ap->addr.unmap();
    if (!a.is4() || a.isLoopback()) continue;
    if (std::any_of(std::begin(kSkip), std::end(kSkip), [&](const netip::Prefix& p) { return p.contains(a); })) continue;
    return a.string();
  }
  return "";
}

lockdownController::lockdownController(serviceHost& h) : h_(h) {
  h_.watchStatus([this](const client::Status&) {
    h_.startDetached([this](const base::Context&) { flushEmergencyReports(); });
  });
  h_.addRoutes([this](apiRouter& r) { routes(r); });
}

lockdown::lockdownSystem& lockdownController::sys() {
  static noLockdown none;
  auto* layer = h_.lockdownLayer();
  return layer ? *layer : static_cast<lockdown::lockdownSystem&>(none);
}

// ---- the setting and the key file ---------------------------------------------

std::optional<LockdownPrefs> lockdownController::prefs() {
  Prefs p = h_.prefs();
  if (!p.lockdown || !p.lockdown->is_object()) return std::nullopt;
  return LockdownPrefs::fromJSON(*p.lockdown);
}

base::Status lockdownController::savePrefs(const std::optional<LockdownPrefs>& p) {
  // What runs must match what a restart would find: on failure nothing
  // changes in memory either.
  return h_.changePrefs([&](Prefs& prefs) {
    if (p) {
      prefs.lockdown = p->toJSON();
    } else {
      prefs.lockdown.reset();
    }
  });
}

base::Result<lockdown::Config> lockdownController::plainConfig(const LockdownPrefs& p) {
  auto st = client::LoadState(h_.stateDir());
  if (!st) return base::fail(st.error());
  VASSIGN(auto allow, lockdown::ParseAllow(p.Allow));
  lockdown::Config c;
  c.Iface = st->value.interface.empty() ? lockdown::kDefaultIface : st->value.interface;
  c.ListenPort = st->value.listenPort == 0 ? lockdown::kDefaultListenPort : st->value.listenPort;
  c.Web = p.Web;
  c.Allow = std::move(allow);
  return c;
}

base::Result<lockdown::Config> lockdownController::config(const LockdownPrefs& p) {
  VASSIGN(lockdown::Config c, plainConfig(p));
  // Scans every process's sockets and may run sshd for seconds.
  c.SSHPorts = sys().SSHPorts();
  c.Bridges = sys().LocalBridges();
  {
    std::lock_guard dl(ld_.dockerMu);
    ld_.sshPorts = c.SSHPorts;
  }
  return c;
}

base::Result<std::optional<lockdownController::storedKey>> lockdownController::readKey() {
  auto data = base::readFile(keyPath(h_.stateDir()));
  if (!data) {
    if (data.error().is(base::ErrNotFound)) return std::optional<storedKey>{};
    return base::fail(data.error());
  }
  auto damaged = [] {
    return base::failf("the emergency key file is damaged; make a new one with `sudo {} emergency rotate`",
                       client::programName);
  };
  auto v = json::parse(*data);
  if (!v || !v->is_object()) return damaged();
  auto raw = base::base64Decode(json::stringOr(*v, "key"));
  if (!raw || raw->size() != lockdown::kKeySize) return damaged();
  storedKey k;
  std::copy(raw->begin(), raw->end(), k.key.begin());
  if (auto t = base::parseRFC3339(json::stringOr(*v, "createdAt"))) k.created = *t;
  return std::optional<storedKey>(k);
}

base::Status lockdownController::writeKey(const lockdown::Key& key) {
  json::Value v{{"key", base::base64Encode(key)}, {"createdAt", base::formatRFC3339(h_.clock().now(), true)}};
  return base::writeFileAtomic(keyPath(h_.stateDir()), json::compact(v), 0600);
}

// ---- on, confirm, off ------------------------------------------------------------

base::Result<LockdownResult> lockdownController::on(bool web, const std::vector<std::string>& allow) {
  std::lock_guard ll(mu_);
  restoreLocked();
  VTRY(sys().Preflight());
  VASSIGN(auto ports, lockdown::ParseAllow(allow));
  bool running = false;
  client::Status status = h_.status(&running);
  if (!running)
    return base::failf(
        "this machine isn't connected to {}, so nobody could reach it once it's locked down. Connect it first (`{} "
        "up`)",
        kProduct, client::programName);
  const std::string& user = status.self.user;
  if (std::none_of(status.peers.begin(), status.peers.end(),
                   [&](const client::Peer& p) { return p.online && (user.empty() || p.user == user); }))
    return base::failf(
        "none of your other devices is online, so nobody could reach this server over {} once it's locked down. "
        "Connect the computer you'll SSH from first",
        kProduct);

  auto old = prefs();
  LockdownPrefs n;
  n.On = true;
  n.Web = web;
  n.AppliedAt = h_.clock().now();
  for (const auto& p : ports) n.Allow.push_back(p.String());
  if (old && old->On && old->Confirmed) {
    LockdownPrefs prev = *old;
    prev.Prev.reset();
    n.Prev = std::make_shared<const LockdownPrefs>(std::move(prev));
  } else if (old && old->On) {
    n.Prev = old->Prev;
  }
  VASSIGN(lockdown::Config cfg, config(n));
  VASSIGN(auto stored, readKey());
  // Nothing has changed on the machine up to here.
  VTRY(sys().Apply(cfg));

  LockdownResult res;
  n.UFW = old ? old->UFW : false;
  if (sys().UFWActive()) {
    auto added = sys().AllowUFW(cfg.Iface);
    if (!added) {
      undoApplyLocked(old);
      return base::fail(added.error().withMessage(
          fmt::format("ufw is on, and letting {}'s traffic through it failed: {}", kProduct, added.error())));
    }
    if (*added) n.UFW = true;
    res.UFW = true;
  }
  lockdown::Key key;
  bool made = false;
  if (stored) {
    key = stored->key;
  } else {
    key = lockdown::NewKey();
    if (auto w = writeKey(key); !w) {
      undoApplyLocked(old);
      return base::fail(w.error().wrap("saving the emergency key"));
    }
    made = true;
  }
  if (auto s = savePrefs(n); !s) {
    undoApplyLocked(old);
    // A key nobody was shown is no use: the next "on" makes and shows one.
    if (made) (void)base::removeFile(keyPath(h_.stateDir()));
    return base::fail(s.error());
  }
  ld_.bridges = cfg.Bridges;
  startTrialLocked(n.Prev);
  startKnockLocked(key);
  startMaintenanceLocked();
  h_.logger()("lockdown: on (web {}, allow {}); waiting {} for it to be confirmed", web, listText(n.Allow),
          base::formatDuration(periods.trial));

  if (auto st = client::LoadState(h_.stateDir())) {
    res.Name = st->value.name;
    res.FQDN = st->value.name + "." + st->value.domain;
    res.IPv4 = st->value.ipv4;
  }
  res.PublicIP = publicIP(status.self.endpoints);
  res.Deadline = ld_.deadline;
  res.Iface = cfg.Iface;
  res.ListenPort = cfg.ListenPort;
  res.SSHPorts = cfg.SSHPorts;
  if (made) res.Key = lockdown::FormatKey(key);
  if (web) res.Open = {"80/tcp", "443/tcp"};
  res.Open.insert(res.Open.end(), n.Allow.begin(), n.Allow.end());
  return res;
}

void lockdownController::undoApplyLocked(const std::optional<LockdownPrefs>& old) {
  if (old && old->On) {
    if (auto c = config(*old); c && sys().Apply(*c)) return;
  }
  (void)sys().Remove();
}

base::CancelFn lockdownController::startTimer(base::Duration d, std::function<void()> fn) {
  auto [tctx, cancel] = base::withCancel(h_.life());
  // The end is fixed now, not when the task gets to run.
  base::SysTime until = h_.clock().now() + d;
  h_.startDetached([this, tctx = tctx, cancel = cancel, until, fn = std::move(fn)](const base::Context& stop) {
    auto reg = stop.onCancel([cancel] { cancel(); });
    if (h_.clock().sleepUntil(tctx, until)) fn();
  });
  return cancel;
}

void lockdownController::stopTrialLocked() {
  if (ld_.trial) ld_.trial();
  ld_.trial = {};
}

void lockdownController::startTrialLocked(const std::shared_ptr<const LockdownPrefs>& prev) {
  stopTrialLocked();
  uint64_t g = ++ld_.gen;
  ld_.deadline = h_.clock().now() + periods.trial;
  ld_.trial = startTimer(periods.trial, [this, g] { trialOver(g); });
  std::string text;
  if (prev) {
    if (auto c = config(*prev))
      if (auto r = lockdown::Ruleset(*c)) text = *r;
  }
  if (auto r = sys().ScheduleRollback(periods.trial + periods.rollbackMargin, text, h_.stateDir()); !r)
    h_.logger()("lockdown: no systemd timer to undo it if the service stops ({}); the service's own will", r.error());
}

void lockdownController::trialOver(uint64_t gen) {
  std::lock_guard ll(mu_);
  restoreLocked();
  if (gen != ld_.gen) return;
  auto p = prefs();
  if (!p || !p->On || p->Confirmed) return;
  h_.logger()("lockdown: not confirmed within {}; undoing it", base::formatDuration(periods.trial));
  rollBackLocked(*p);
}

void lockdownController::rollBackLocked(const LockdownPrefs& p) {
  sys().CancelRollback();
  if (p.Prev) {
    LockdownPrefs q = *p.Prev;
    q.UFW = q.UFW || p.UFW;
    auto c = config(q);
    base::Status applied = c ? sys().Apply(*c) : base::Status(base::fail(c.error()));
    if (applied) {
      stopTrialLocked();
      ld_.deadline = {};
      ld_.bridges = c->Bridges;
      if (auto s = savePrefs(q); !s) h_.logger()("lockdown: {}", s.error());
      h_.logger()("lockdown: back to the lockdown confirmed before");
      return;
    }
    h_.logger()("lockdown: going back to the earlier lockdown failed ({}); turning it off", applied.error());
  }
  (void)offLocked(p);
}

base::Status lockdownController::confirm() {
  std::lock_guard ll(mu_);
  restoreLocked();
  auto p = prefs();
  if (!p || !p->On)
    return base::failf("lockdown isn't on: turn it on with `sudo {} lockdown on`", client::programName);
  if (!p->Confirmed) {
    LockdownPrefs c = *p;
    c.Confirmed = true;
    c.Prev.reset();
    // Saved first: a trial whose confirmation didn't reach the disk goes
    // on, and rolls back as a restart would.
    VTRY(savePrefs(c));
  }
  stopTrialLocked();
  ++ld_.gen;
  ld_.deadline = {};
  sys().CancelRollback();
  if (!p->Confirmed) h_.logger()("lockdown: confirmed");
  return {};
}

base::Status lockdownController::off() {
  std::lock_guard ll(mu_);
  restoreLocked();
  return offLocked(prefs().value_or(LockdownPrefs{}));
}

base::Status lockdownController::offLocked(const LockdownPrefs& p) {
  stopTrialLocked();
  ++ld_.gen;
  ld_.deadline = {};
  sys().CancelRollback();
  stopKnockLocked();
  base::Status removed = sys().Remove();
  if (p.UFW) {
    auto c = config(p);
    sys().DeleteUFW(c && !c->Iface.empty() ? c->Iface : lockdown::kDefaultIface);
  }
  sys().CleanupEmergency();
  base::Status saved = savePrefs(std::nullopt);
  if (!removed) {
    h_.logger()("lockdown: removing the table: {}", removed.error());
    return removed;
  }
  if (!saved) return saved;
  h_.logger()("lockdown: off");
  return {};
}

// ---- restore, status, rotation ---------------------------------------------------

void lockdownController::scheduleRestore() {
  restorePending_ = true;
  h_.startDetached([this](const base::Context&) { restore(); });
}

void lockdownController::restore() {
  std::lock_guard ll(mu_);
  restoreLocked();
}

void lockdownController::restoreLocked() {
  // Whoever takes the lockdown lock first after a start restores: an "on"
  // that came first would otherwise be undone as a trial of the last run.
  if (!restorePending_.exchange(false)) return;
  auto p = prefs();
  if (!p || !p->On) {
    if (sys().Applied()) (void)sys().Remove();
    return;
  }
  if (!p->Confirmed) {
    h_.logger()("lockdown: it wasn't confirmed before the service restarted; undoing it");
    rollBackLocked(*p);
    p = prefs();
    if (!p || !p->On) return;
  }
  startMaintenanceLocked();
  sys().CleanupEmergency();
  auto c = config(*p);
  base::Status applied = c ? sys().Apply(*c) : base::Status(base::fail(c.error()));
  if (!applied) {
    h_.logger()("lockdown: reapplying: {}", applied.error());
    return;
  }
  ld_.bridges = c->Bridges;
  base::SysTime until = lockdown::reopen(sys(), h_.stateDir(), h_.clock().now(), h_.logger());
  if (until > ld_.openUntil) ld_.openUntil = until;
  if (sys().UFWActive()) {
    if (auto added = sys().AllowUFW(c->Iface); added && *added && !p->UFW) {
      p->UFW = true;
      (void)savePrefs(*p);
    }
  }
  if (auto k = readKey(); k && *k) startKnockLocked((*k)->key);
  h_.logger()("lockdown: reapplied");
}

LockdownStatus lockdownController::status() {
  base::SysTime deadline;
  {
    std::lock_guard ll(mu_);
    deadline = ld_.deadline;
  }
  LockdownStatus s;
  if (auto r = sys().Preflight(); !r) s.Unsupported = r.error().message();
  LockdownPrefs p = prefs().value_or(LockdownPrefs{});
  s.On = p.On;
  s.Confirmed = p.Confirmed;
  s.Web = p.Web;
  s.Allow = p.Allow;
  if (p.On) {
    s.AppliedAt = p.AppliedAt;
    if (!p.Confirmed) s.Deadline = deadline;
  }
  lockdown::Config c = config(p).value_or(lockdown::Config{});
  s.Iface = c.Iface;
  s.ListenPort = c.ListenPort;
  s.SSHPorts = c.SSHPorts;
  s.UFW = sys().UFWActive();
  std::string meshIP;
  if (auto st = client::LoadState(h_.stateDir())) meshIP = st->value.ipv4;
  for (const auto& l : sys().OpenPorts(meshIP)) s.Open.push_back({l, !p.On || c.Allowed(l.Port, l.Proto)});
  if (auto docker = sys().DockerPublic())
    for (const auto& dp : *docker) s.Docker.push_back({dp, p.On && !c.Allowed(dp.Port, dp.Proto)});
  if (auto k = readKey(); k && *k) {
    s.Key = true;
    s.KeyCreated = (*k)->created;
  }
  s.Rescue = lockdown::rescueState(h_.stateDir(), h_.clock().now());
  return s;
}

base::Result<LockdownResult> lockdownController::rotate() {
  std::lock_guard ll(mu_);
  restoreLocked();
  VTRY(sys().Preflight());
  lockdown::Key key = lockdown::NewKey();
  VTRY(writeKey(key));
  if (ld_.verifier) ld_.verifier->SetKey(key);
  h_.logger()("lockdown: new emergency key made");
  LockdownResult r;
  if (auto st = client::LoadState(h_.stateDir())) {
    r.Name = st->value.name;
    r.FQDN = st->value.name + "." + st->value.domain;
    r.IPv4 = st->value.ipv4;
  }
  r.PublicIP = publicIP(h_.status().self.endpoints);
  // For the printed command, which tries SSH after its knock.
  {
    std::lock_guard dl(ld_.dockerMu);
    if (ld_.sshPorts) r.SSHPorts = *ld_.sshPorts;
  }
  if (r.SSHPorts.empty()) r.SSHPorts = sys().SSHPorts();
  r.Key = lockdown::FormatKey(key);
  return r;
}

// ---- knocks -------------------------------------------------------------------

void lockdownController::startKnockLocked(const lockdown::Key& key) {
  if (ld_.stopKnock) {
    if (ld_.verifier) ld_.verifier->SetKey(key);
    return;
  }
  if (!lockdown::rescueReady(h_.stateDir(), h_.clock().now())) listenKnockLocked(key);
}

void lockdownController::listenKnockLocked(const lockdown::Key& key) {
  auto v = std::make_shared<lockdown::Verifier>(key, h_.clock().now() + periods.knockWait);
  auto [ctx, cancel] = base::withCancel(h_.life());
  ld_.stopKnock = cancel;
  ld_.verifier = v;
  h_.startDetached([this, v, ctx = ctx, cancel = cancel](const base::Context& stop) {
    auto reg = stop.onCancel([cancel] { cancel(); });
    auto r = sys().Listen(
        ctx, [this, v](std::span<const uint8_t> p, const netip::Addr& src) { knock(*v, p, src, h_.clock().now()); },
        // The rescue process may have taken knocks until it let go.
        [this, v] { lockdown::loadNonces(h_.stateDir(), *v); });
    // The listener stays "held", so the upkeep doesn't start another.
    if (!r && !ctx.done()) h_.logger()("lockdown: can't listen for the emergency key: {}", r.error());
  });
}

void lockdownController::stopKnockLocked() {
  if (ld_.stopKnock) ld_.stopKnock();
  ld_.stopKnock = {};
  ld_.verifier.reset();
}

void lockdownController::knock(lockdown::Verifier& v, std::span<const uint8_t> packet, const netip::Addr& source,
                               base::SysTime now) {
  auto ports = lockdown::openForKnock(sys(), v, h_.stateDir(), packet, source, now, h_.logger());
  if (!ports) return;
  {
    std::lock_guard ll(mu_);
    ld_.openUntil = std::max(ld_.openUntil, now + periods.opening);
  }
  std::string ip = source.unmap().withoutZone().string();
  h_.logger()("lockdown: emergency key used: SSH (port {}) is open for {} for {}", listText(*ports), ip,
          base::formatDuration(periods.opening));
  if (auto r = lockdown::recordOpen(h_.stateDir(), {ip, now, now + periods.opening, true, ""}); !r)
    h_.logger()("lockdown: keeping the opening: {}", r.error());
  h_.startDetached([this, ip, now](const base::Context&) { reportEmergency(ip, now); });
}

// ---- reports --------------------------------------------------------------------

void lockdownController::reportEmergency(const std::string& ip, base::SysTime at) {
  {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kReportTimeout);
    base::ScopedCancel done(cancel);
    if (sendEmergencyReport(ctx, h_.stateDir(), ip, at)) return;
  }
  {
    std::lock_guard fl(ld_.flushMu);
    std::string path = reportsPath(h_.stateDir());
    auto reports = readReports(path);
    reports.push_back(json::Value{{"ip", ip}, {"at", base::formatRFC3339(at, true)}});
    if (reports.size() > kMaxPendingReports) reports.erase(reports.begin(), reports.end() - kMaxPendingReports);
    writeReports(path, reports);
  }
  h_.logger()("lockdown: couldn't tell the coordinator about the emergency key's use; will retry");
}

void lockdownController::flushEmergencyReports() {
  std::unique_lock fl(ld_.flushMu, std::try_to_lock);
  if (!fl.owns_lock()) return;
  auto now = h_.clock().monotonic();
  if (ld_.lastFlush && now - *ld_.lastFlush < kFlushEvery) return;
  ld_.lastFlush = now;
  std::string path = reportsPath(h_.stateDir());
  if (!base::fileExists(path)) return;
  std::vector<json::Value> failed;
  for (const auto& r : readReports(path)) {
    auto at = base::parseRFC3339(json::stringOr(r, "at"));
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kReportTimeout);
    base::ScopedCancel done(cancel);
    if (!at || !sendEmergencyReport(ctx, h_.stateDir(), json::stringOr(r, "ip"), *at)) failed.push_back(r);
  }
  if (failed.empty()) {
    (void)base::removeFile(path);
  } else {
    writeReports(path, failed);
  }
}

// ---- the map request's facts and the upkeep ---------------------------------------

client::SecurityReport lockdownController::security() {
  // On the control loop before every map request: nothing here may wait
  // on a probe of the machine, only on what the last probes found.
  client::SecurityReport r;
  r.Lockdown = lockdownState(h_.prefs());
  bool configured = false;
  if (!r.Lockdown.empty()) {
    if (auto p = prefs()) {
      if (auto c = plainConfig(*p)) {
        r.LockdownOpen = c->OpenList();
        configured = true;
      }
    }
  }
  auto now = h_.clock().monotonic();
  std::lock_guard dl(ld_.dockerMu);
  if (configured) r.LockdownSSH = ld_.sshPorts.value_or(std::vector<int>{});
  if ((!ld_.fwAt || now - *ld_.fwAt > kFirewallEvery) && !ld_.fwRun) {
    ld_.fwRun = true;
    h_.startDetached([this](const base::Context&) {
      hostfw::State s = detectFirewall(lockdown::kTable);
      std::lock_guard l(ld_.dockerMu);
      ld_.fw = s.known ? std::optional<client::Firewall>(client::Firewall{s.kind, s.on}) : std::nullopt;
      ld_.fwAt = h_.clock().monotonic();
      ld_.fwRun = false;
    });
  }
  r.Firewall = ld_.fw;
  r.Health = h_.health();
  if ((!ld_.dockerAt || now - *ld_.dockerAt > kDockerEvery) && !ld_.dockerRun) {
    ld_.dockerRun = true;
    h_.startDetached([this](const base::Context&) {
      auto list = sys().DockerPublic();
      std::lock_guard l(ld_.dockerMu);
      ld_.docker = std::move(list);
      ld_.dockerAt = h_.clock().monotonic();
      ld_.dockerRun = false;
    });
  }
  if (ld_.docker) {
    std::vector<client::DockerPort> ports;
    for (const auto& p : *ld_.docker) ports.push_back(client::DockerPort{p.Container, p.Port, p.Proto});
    r.DockerPublic = std::move(ports);
  }
  return r;
}

void lockdownController::startMaintenanceLocked() {
  if (ld_.maintaining) return;
  ld_.maintaining = true;
  // Its own ticker: the upkeep goes on whether or not the tunnel runs.
  h_.startDetached([this](const base::Context& ctx) {
    while (h_.clock().sleep(ctx, periods.maintenance)) maintain(h_.clock().now());
  });
}

void lockdownController::maintain(base::SysTime now) {
  std::lock_guard ll(mu_);
  restoreLocked();
  auto p = prefs();
  if (!p || !p->On) return;
  auto c = config(*p);
  if (!c) return;
  base::SysTime until = takeRescueOpens(now);
  if (until > ld_.openUntil) ld_.openUntil = until;
  syncKnockListenerLocked(now);
  if (sys().UFWActive()) {
    if (auto added = sys().AllowUFW(c->Iface); added && *added) {
      h_.logger()("lockdown: ufw is on: let {}'s traffic through it again", kProduct);
      if (!p->UFW) {
        p->UFW = true;
        (void)savePrefs(*p);
      }
    }
  }
  // While an emergency opening may be in force, a bridge change waits.
  if (c->Bridges != ld_.bridges && now > ld_.openUntil) {
    if (auto r = sys().Apply(*c); !r) {
      h_.logger()("lockdown: reapplying for new bridges: {}", r.error());
      return;
    }
    ld_.bridges = c->Bridges;
    h_.logger()("lockdown: container and VM bridges now {}", listText(c->Bridges));
  }
}

base::SysTime lockdownController::takeRescueOpens(base::SysTime now) {
  base::SysTime latest = base::kZeroTime;
  for (auto o : lockdown::readOpens(h_.stateDir(), now, true)) {
    if (!o.Reported) {
      h_.startDetached([this, ip = o.IP, at = o.At](const base::Context&) { reportEmergency(ip, at); });
      o.Reported = true;
      (void)lockdown::writeJSONFile(o.file, o.toJSON());
    }
    latest = std::max(latest, o.Until);
  }
  return latest;
}

void lockdownController::syncKnockListenerLocked(base::SysTime now) {
  // A rescue process that waits for the port gets it as we let go.
  if (lockdown::rescueReady(h_.stateDir(), now)) {
    if (ld_.stopKnock) {
      stopKnockLocked();
      h_.logger()("lockdown: the rescue process listens for the emergency key now");
    }
    return;
  }
  if (ld_.stopKnock) return;
  if (auto key = lockdown::readKeyFile(h_.stateDir())) {
    h_.logger()("lockdown: the rescue process isn't listening; listening for the emergency key here");
    listenKnockLocked(*key);
  }
}

}  // namespace vintrel::daemon
