#include "client/control_loop.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/version.h"
#include "client/certs.h"
#include "client/disco_key.h"
#include "client/map_cache.h"
#include "client/offline_map.h"
#include "client/serve_config.h"

namespace vintrel::client {

// The command's name in messages; the program sets it at start.
std::string programName = "vintrel";

base::Error machineRemovedError() {
  return base::Error(ErrMachineRemoved,
                     fmt::format("this machine was removed from the network; run `{} up --auth-key ...` to join again",
                                 programName));
}

std::string mapSignature(const mapResponse& m) {
  std::string s = m.self.ipv4;
  for (const auto& p : m.peers) s += "," + p.nodeKey + "@" + p.ipv4;
  return s;
}

namespace {

// Ends a request context after d on the clock as a passed deadline does,
// unless stopped first.
class clockDeadline {
 public:
  clockDeadline(base::Clock& clock, const base::Context& parent, base::Duration d) {
    auto [c, cancel] = base::withCancel(parent);
    ctx_ = c;
    auto [w, stop] = base::withCancel(c);
    stop_ = stop;
    thread_ = std::jthread([this, &clock, w = w, cancel = cancel, d] {
      if (clock.sleep(w, d)) {
        fired_ = true;
        cancel.expire();
      }
    });
  }
  ~clockDeadline() { stop(); }
  const base::Context& ctx() const { return ctx_; }
  // Stops the timer; true when it had fired.
  bool stop() {
    stop_();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  base::Context ctx_ = base::Context::background();
  base::CancelFn stop_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

bool isStatus(const base::Error& e, int status, const char* msg = nullptr) {
  const httpError* he = asHTTPError(e);
  return he && he->status == status && (!msg || he->msg == msg);
}

}  // namespace

loop::loop(Options o, State s, std::string pub, std::shared_ptr<tunnel> t, std::shared_ptr<staleCheck> sc,
           base::Clock& c)
    : opts(std::move(o)),
      log(opts.Logf),
      clock(c),
      discoPub(std::move(pub)),
      tun(std::move(t)),
      stale(std::move(sc)),
      st(std::move(s)),
      apiClient(std::make_shared<client::api>(st.serverUrl)),
      lock(opts.StateDir, log),
      cache(opts.StateDir, clock, log),
      prefsErrLog_(log) {}

loop::~loop() {
  if (cancelTasks_) cancelTasks_();
  tasks_.clear();  // joins
}

void loop::takeOver(const loop& old) {
  std::lock_guard lo(old.mu);
  std::lock_guard l(mu);
  st = old.st;
  latest = old.latest;
  haveMap = old.haveMap;
  offlineFrom = old.offlineFrom;
  cache.setTried();
}

State loop::state() const {
  std::lock_guard l(mu);
  return st;
}

std::shared_ptr<client::api> loop::currentAPI() {
  std::lock_guard l(mu);
  return apiClient;
}

void loop::kick() {
  std::lock_guard l(mu);
  if (cancelPoll) cancelPoll();
}

void loop::finish(bool takeDown) {
  if (closed_) return;
  closed_ = true;
  if (cancelTasks_) cancelTasks_();
  tasks_.clear();
  tun->close(takeDown);
}

void loop::reapply() {
  std::shared_ptr<const mapResponse> m;
  {
    std::lock_guard l(mu);
    if (!haveMap) return;
    m = latest;
  }
  if (auto r = tun->apply(state(), *m); !r) log("apply tunnel config: {}", r.error());
}

Prefs loop::prefs() {
  LoadedPrefs l = LoadPrefs(opts.StateDir);
  if (l.problem) {
    prefsErrLog_("read routing preferences: {}", *l.problem);
  } else {
    prefsErrLog_.reset();
  }
  return l.prefs;
}

base::Status loop::run(const base::Context& ctx) {
  auto [taskCtx, cancel] = base::withCancel(ctx);
  cancelTasks_ = cancel;
  tasks_.emplace_back([this, c = taskCtx] { watch(c); });
  tasks_.emplace_back([this, c = taskCtx] { renewCerts(c, opts.StateDir, [this] { return state(); }, log, clock); });
  if (stale) tasks_.emplace_back([this, c = taskCtx] { guard(c); });
  // A map taken over from the old tunnel goes in with the preferences, so
  // a rebuild never routes without them while the coordinator is away.
  tun->setPrefs(prefs());
  reapply();
  auto r = cycles(ctx);
  finish(false);
  return r;
}

mapRequest loop::gather(uint64_t since, const Prefs& p) {
  mapRequest req;
  req.since = since;
  req.clientVersion = base::programVersion();
  req.discoKey = discoPub;
  if (opts.Security) req.setSecurity(opts.Security());
  if (auto ls = tun->listening()) {
    for (auto& l : *ls) {
      if (l.scope == "all" || l.scope == "vintrel") {
        req.listening.push_back(std::move(l));
      } else {
        req.listeningLocal.push_back(std::move(l));
      }
    }
  }
  lock.load();
  State s = state();
  req.endpoints = tun->endpoints(s);
  req.conns = tun->conns();
  req.relay = tun->relayStatus();
  req.advertise = advertised();
  if (auto a = tun->appAddrs()) req.appAddrs = std::move(*a);
  req.routes = p.Advertised();
  req.exitNode = p.exitNode;
  req.flows = tun->takeFlows();
  req.now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  req.agentsOff = opts.AgentsOff ? opts.AgentsOff() : false;
  req.terminal = opts.TerminalOn ? opts.TerminalOn() : false;
  req.lan = lanList();
  req.boot = bootReports.next(clock);
  std::tie(req.lockHead, req.lockKey) = lock.headAndKey();
  return req;
}

base::Status loop::cycles(const base::Context& ctx) {
  uint64_t since = 0;
  base::Duration backoff = kBackoffStart;
  // The wait after a map that could not be used, before the next poll.
  base::Duration mapRetry = kBackoffStart;
  bool lastPending = false;
  std::string lastSig;

  for (;;) {
    opts.alive();
    if (rebuild.load()) {
      finish(false);
      return base::fail(errRebuildTunnel);
    }
    auto [pollCtx, pollCancel] = base::withCancel(ctx);
    bool holding;
    {
      std::lock_guard l(mu);
      cancelPoll = pollCancel;
      holding = haveMap;
    }

    Prefs p = prefs();
    tun->setPrefs(p);
    // A wake or preference change that came while no poll was in flight
    // cut nothing short; apply the map for it now.
    if (prefsChanged.exchange(false)) reapply();

    mapRequest req = gather(since, p);
    if (unsentFlows) req.flows = req.flows ? mergeFlowReports(*unsentFlows, *req.flows) : *unsentFlows;
    if (req.listening.empty() && req.listeningLocal.empty()) {
      req.listening = std::move(unsentListening);
      req.listeningLocal = std::move(unsentListeningLocal);
    }
    // A fresh app report is whole; an unsent one goes only in its place.
    if (req.appAddrs.empty()) req.appAddrs = std::move(unsentAppAddrs);
    unsentFlows.reset();
    unsentListening.clear();
    unsentListeningLocal.clear();
    unsentAppAddrs.clear();
    std::string token = state().nodeToken;
    auto apiNow = currentAPI();
    mapResponse resp;
    // The client's own time limit runs on the wall clock; this one runs on
    // the loop's clock, so a test clock can cross it too.
    clockDeadline dl(clock, pollCtx, holding || cache.tried() ? kPollTimeout : kFirstPollTimeout);
    base::Status res = apiNow->post(dl.ctx(), kMapPath, token, req, &resp);
    // Whatever ended a request once its deadline passed, the deadline did.
    if (dl.stop() && !res && !pollCtx.done() && !res.error().is(base::ErrDeadlineExceeded))
      res = base::fail(std::move(res).error().mark(base::ErrDeadlineExceeded));
    bool cutShort = pollCtx.done();
    pollCancel();

    if (ctx.done()) {
      finish(false);
      return {};
    }

    if (!res) {
      unsentFlows = std::move(req.flows);
      unsentListening = std::move(req.listening);
      unsentListeningLocal = std::move(req.listeningLocal);
      unsentAppAddrs = std::move(req.appAddrs);
      const base::Error& err = res.error();
      if (cutShort) {
        // The top of the next cycle re-reads the preferences, hands them to
        // the tunnel and only then applies the map again for a change.
        continue;
      }
      bool removed = isStatus(err, 401);
      bool expired = isStatus(err, 403, "key expired");
      if (removed || expired) {
        finish(true);
        State s;
        {
          std::lock_guard l(mu);
          st.nodeToken.clear();
          s = st;
        }
        removeMapCache(opts.StateDir);
        if (auto r = SaveState(opts.StateDir, s); !r) log("save state: {}", r.error());
        if (removed) return base::fail(machineRemovedError());
        return base::fail(ErrKeyExpired);
      }
      log("can't reach coordinator: {} (retrying in {})", err, base::formatDuration(backoff));
      if (!cache.tried()) useCachedMap();
      if (!pause(ctx, backoff)) {
        finish(false);
        return {};
      }
      backoff = std::min<base::Duration>(backoff * 2, kBackoffMax);
      continue;
    }

    // A live map.
    since = resp.version;
    cache.setTried();
    if (stale) stale->mapOK(clock.now());
    if (resp.self.pending && !lastPending) log("waiting for an admin to approve this machine in the dashboard");

    State s;
    bool changed = false;
    {
      std::lock_guard l(mu);
      // A map of a machine that waits for approval may carry no name or
      // address yet; what was saved stays until a real one comes.
      auto take = [&](std::string& field, const std::string& v) {
        if (v.empty() || field == v) return;
        field = v;
        changed = true;
      };
      take(st.name, resp.self.name);
      // An own address the tunnel refuses is not this machine's address.
      if (ownAddress(resp)) take(st.ipv4, resp.self.ipv4);
      take(st.domain, resp.domain);
      s = st;
    }
    if (changed) {
      if (auto r = SaveState(opts.StateDir, s); !r) log("save state: {}", r.error());
    }

    lock.enforce(resp);
    auto applied = tun->apply(s, resp);
    if (!applied) {
      log("apply tunnel config: {}", applied.error());
    } else if (std::string sig = mapSignature(resp); sig != lastSig) {
      log("tunnel up to date: {}/32, {} peer(s)", resp.self.ipv4, resp.peers.size());
      lastSig = sig;
    }
    if (applied && resp.version == 0)
      log("the coordinator's map has no version; polling again in {}", base::formatDuration(mapRetry));

    bool wasOffline;
    auto kept = std::make_shared<const mapResponse>(std::move(resp));
    const mapResponse& map = *kept;
    {
      std::lock_guard l(mu);
      wasOffline = offlineFrom.has_value();
      latest = std::move(kept);
      haveMap = true;
      offlineFrom.reset();
    }
    if (wasOffline) log("coordinator reachable again: using the live device list");

    cache.save(state(), map);
    saveStatus();
    if (!map.self.pending) wakes.take(ctx, opts.StateDir, map.features, wol::Ifaces, log);
    backoff = kBackoffStart;
    lastPending = map.self.pending;

    // A map that can't be applied, or whose version can't hold the next
    // poll, would come straight back: the next poll waits, longer each
    // time, so a broken coordinator costs one try (and one log line) per
    // wait instead of a storm.
    if (applied && map.version != 0) {
      mapRetry = kBackoffStart;
      continue;
    }
    if (!pause(ctx, mapRetry)) {
      finish(false);
      return {};
    }
    mapRetry = std::min<base::Duration>(mapRetry * 2, kBackoffMax);
  }
}

void loop::useCachedMap() {
  auto c = cache.take(state());
  if (!c) return;
  lock.enforce(c->map);
  if (auto r = tun->apply(state(), c->map); !r) {
    log("apply saved device list: {}", r.error());
    return;
  }
  {
    std::lock_guard l(mu);
    latest = std::make_shared<const mapResponse>(c->map);
    haveMap = true;
    offlineFrom = c->savedAt;
  }
  cache.inUse(*c);
  log("offline mode: coordinator unreachable, using the device list from {} ({} peer(s))",
      savedAtText(c->savedAt, c->savedOffset), c->map.peers.size());
  saveStatus();
}

bool loop::pause(const base::Context& ctx, base::Duration d) {
  auto [waitCtx, cancel] = base::withCancel(ctx);
  {
    std::lock_guard l(mu);
    if (rebuild.load()) return true;
    cancelWait = cancel;
  }
  clock.sleep(waitCtx, d);
  {
    std::lock_guard l(mu);
    cancelWait = {};
  }
  cancel();
  return !ctx.done();
}

void loop::watch(const base::Context& ctx) {
  std::string advSig;
  for (const auto& a : advertised()) advSig += (advSig.empty() ? "" : ",") + a;
  std::string prefSig = prefs().signature();
  std::string connSig;
  std::optional<base::SteadyTime> lastKick;
  auto doKick = [&] {
    kick();
    lastKick = clock.monotonic();
  };
  base::SteadyTime nextTick = clock.monotonic() + kWatchPeriod;

  while (!ctx.done()) {
    auto changedSig = tun->changed();
    // Shared with the subscriptions: a notifier may still be calling one
    // after it was reset.
    auto any = std::make_shared<base::Signal>();
    base::Signal::Subscription wakeSub, changeSub;
    if (opts.Wake) wakeSub = opts.Wake->subscribe([any] { any->notify(); });
    if (changedSig) changeSub = changedSig->subscribe([any] { any->notify(); });

    bool woke = opts.Wake && opts.Wake->tryTake();
    bool changed = changedSig && changedSig->tryTake();
    bool tick = false;
    if (!woke && !changed) {
      auto left = nextTick - clock.monotonic();
      auto r = any->waitFor(ctx, clock, std::max<base::Duration>(left, base::Duration::zero()));
      if (r == base::WaitResult::Canceled) return;
      woke = opts.Wake && opts.Wake->tryTake();
      changed = changedSig && changedSig->tryTake();
      tick = r == base::WaitResult::Timeout || clock.monotonic() >= nextTick;
    }
    wakeSub.reset();
    changeSub.reset();
    if (ctx.done()) return;

    if (woke) {
      prefsChanged = true;
      doKick();
    }
    if (changed) {
      checkTunnel();
      doKick();
    }
    if (!tick) continue;
    nextTick = clock.monotonic() + kWatchPeriod;

    opts.alive();
    // A repair that had to wait for its spacing comes on a tick.
    checkTunnel();
    saveStatus();
    std::string cs;
    for (const auto& c : tun->conns()) cs += c.nodeKey + c.path + c.endpoint + ";";
    if (cs != connSig && (!lastKick || clock.monotonic() - *lastKick > kConnsKickSpacing)) {
      doKick();
      connSig = cs;
    }
    if (tun->appsChanged()) doKick();
    std::string as;
    for (const auto& a : advertised()) as += (as.empty() ? "" : ",") + a;
    if (as != advSig) {
      doKick();
      advSig = as;
    }
    std::string ps = prefs().signature();
    if (ps != prefSig) {
      prefsChanged = true;
      doKick();
      prefSig = ps;
    }
  }
}

void loop::guard(const base::Context& ctx) {
  while (clock.sleep(ctx, kGuardPeriod)) {
    std::shared_ptr<const mapResponse> m;
    {
      std::lock_guard l(mu);
      if (haveMap) m = latest;
    }
    bool anyOnline = false;
    base::SysTime newest{};
    if (m) std::tie(anyOnline, newest) = onlineHandshake(tun->conns(), *m);
    base::SysTime now = clock.now();
    auto [action, reason] = stale->check(now, anyOnline, newest);
    if (action == staleCheck::Action::none) continue;
    if (action == staleCheck::Action::rebuild) {
      repair(now, reason);
      continue;
    }
    log("stale connection: {}", reason);
    setLastRepair(Repair{now, reason});
    std::lock_guard l(mu);
    // A fresh client holds no connections, so the next poll dials anew.
    apiClient = std::make_shared<client::api>(st.serverUrl);
    if (cancelPoll) cancelPoll();
  }
}

void loop::repair(base::SysTime now, const std::string& reason) {
  log("stale connection: {}", reason);
  setLastRepair(Repair{now, reason});
  rebuild = true;
  std::lock_guard l(mu);
  if (cancelPoll) cancelPoll();
  if (cancelWait) cancelWait();
}

void loop::checkTunnel() {
  std::string why = tun->lost();
  if (why.empty() || rebuild.load()) return;
  base::SysTime now = clock.now();
  if (!stale || !stale->interfaceLost(now)) return;
  repair(now, why + "; rebuilt the tunnel");
}

void loop::saveStatus() {
  std::lock_guard sl(statusMu_);
  std::shared_ptr<const mapResponse> kept;
  std::optional<base::SysTime> from;
  {
    std::lock_guard l(mu);
    if (!haveMap) return;
    kept = latest;
    from = offlineFrom;
  }
  const mapResponse& m = *kept;
  Status s;
  s.updatedAt = clock.now();
  s.self = m.self;
  s.peers = m.peers;
  s.conns = tun->conns();
  s.relay = tun->relayStatus();
  s.portMapping = tun->portMapping();
  s.lanGames = tun->lanGames();
  s.features = m.features;
  s.offlineMapFrom = from;
  if (auto r = lastRepair()) s.repaired = *r;
  s.routingProblem = tun->routingProblem();
  s.lock = lock.status();
  s.dns = tun->dnsStatus();
  if (auto r = client::saveStatus(opts.StateDir, s); !r) log("save status: {}", r.error());
  if (opts.OnStatus) opts.OnStatus(s);
}

// ---- Seams for parts of the node built elsewhere ----------------------

// The hosted services of "serve.json"; none when it can't be read.
std::vector<std::string> loop::advertised() {
  auto l = LoadServeConfig(opts.StateDir);
  if (!l.err) return {};
  return l.cfg.Services();
}

// ---- Run and Down ----------------------------------------------------

base::Status Run(const base::Context& ctx, const Options& opts) { return runWithClock(ctx, opts, base::systemClock()); }

namespace {

base::Result<std::shared_ptr<tunnel>> newTunnel(const Options& opts, const tunnelSpec& spec) {
  if (opts.NewTunnel) return opts.NewTunnel(spec);
  if (spec.system) return base::failf("this program was built without the system WireGuard tunnel");
  return base::failf("this program was built without the user-space engine");
}

}  // namespace

base::Status runWithClock(const base::Context& ctx, const Options& opts, base::Clock& clock) {
  const base::Logger& log = opts.Logf;
  if (auto r = secureStateDir(opts.StateDir); !r)
    return base::fail(r.error().withMessage(fmt::format("secure state dir {}: {}", opts.StateDir, r.error())));
  auto loaded = LoadState(opts.StateDir);
  if (!loaded) return base::fail(loaded.error().wrap("read state"));
  State st = loaded->value;
  if (!loaded->exists || st.nodeToken.empty())
    return base::failf("not registered: run `{} up --auth-key ...` first", programName);
  VASSIGN(disco::Key key, ensureDiscoKey(opts.StateDir, st));
  (void)base::removeFile(joinPath(opts.StateDir, kStatusFile));

  bool system = opts.ConfigOnly || opts.Engine == kSystemEngine;
  auto stale = std::make_shared<staleCheck>(clock.now(), !system);
  std::unique_ptr<loop> prev;
  for (;;) {
    opts.alive();
    tunnelSpec spec;
    spec.stateDir = opts.StateDir;
    spec.system = system;
    spec.configOnly = opts.ConfigOnly;
    spec.iface = st.interface.empty() ? kDefaultInterface : st.interface;
    spec.st = st;
    spec.discoKey = key;
    spec.logf = log;
    auto t = newTunnel(opts, spec);
    if (!t) {
      if (system) return base::fail(t.error().wrap("start tunnel"));
      return base::fail(t.error().wrap("start tunnel (needs root/administrator)"));
    }
    std::shared_ptr<tunnel> tun = std::move(*t);
    log("tunnel: {}", tun->describe(spec.iface));
    stale->engineStarted(clock.now());
    auto l = std::make_unique<loop>(opts, st, key.Public().String(), tun, stale, clock);
    if (prev) l->takeOver(*prev);
    prev.reset();
    auto r = l->run(ctx);
    if (r || !r.error().is(errRebuildTunnel)) return r;
    st = l->state();
    // The old tunnel goes before the new one is built, so the new one gets
    // its listen port and interface name.
    l->tun.reset();
    tun.reset();
    prev = std::move(l);
  }
}

base::Status Down(const Options& opts) {
  VASSIGN(auto loaded, LoadState(opts.StateDir));
  std::string iface = loaded.exists && !loaded.value.interface.empty() ? loaded.value.interface : kDefaultInterface;
  if (!opts.RemoveTunnel)
    return base::failf("this program was built without the system WireGuard tunnel, so it can't take one down");
  return opts.RemoveTunnel(opts.StateDir, iface, opts.ConfigOnly);
}

}  // namespace vintrel::client
