#include "daemon/daemon.h"

#include <condition_variable>

#include "base/text.h"
#include "base/version.h"
#include "client/map_records.h"
#include "client/route_plan.h"
#include "client/state.h"

namespace vintrel::daemon {

Backend Backend::real() {
  Backend b;
  b.run = [](const base::Context& ctx, const client::Options& o) { return client::Run(ctx, o); };
  b.login = [](const base::Context& ctx, const std::string& server, const std::string& host,
               const client::LinkFunc& link, const client::Options& o) {
    return client::Login(ctx, server, host, link, o);
  };
  b.registerKey = [](const base::Context& ctx, const client::UpOptions& o) { return client::Register(ctx, o); };
  b.logout = [](const client::Options& o) { return client::Logout(o); };
  return b;
}

// One sign-in address or one failure, whichever the login task has first.
struct Daemon::loginBox {
  std::mutex mu;
  std::optional<std::string> url;
  std::optional<base::Error> err;
  base::Signal changed;

  void putURL(const std::string& u) {
    {
      std::lock_guard l(mu);
      if (!url) url = u;
    }
    changed.notify();
  }
  void putErr(base::Error e) {
    {
      std::lock_guard l(mu);
      if (!err) err = std::move(e);
    }
    changed.notify();
  }
};

class Daemon::host final : public serviceHost {
 public:
  explicit host(Daemon& d) : d_(d) {}

  const std::string& stateDir() override { return d_.opts.StateDir; }
  const base::Logger& logger() override { return d_.logf; }
  base::Clock& clock() override { return *d_.clock; }
  const base::Context& life() override { return d_.life; }
  void startDetached(std::function<void(const base::Context&)> fn) override { d_.startDetached(std::move(fn)); }
  void wake() override {
    if (d_.wake) d_.wake->notify();
  }
  client::Status status(bool* running) override { return d_.statusCopy(running); }
  std::string serverURL() override { return d_.serverURL(); }
  std::string tunnelInterface() override {
    auto state = client::LoadState(d_.opts.StateDir);
    return state && !state->value.interface.empty() ? state->value.interface : client::kDefaultInterface;
  }
  Prefs prefs() override {
    std::lock_guard l(d_.mu_);
    return d_.prefs_;
  }
  base::Status changePrefs(const std::function<void(Prefs&)>& change, const std::function<void()>& saved,
                           bool keepUnsaved) override {
    std::lock_guard l(d_.mu_);
    Prefs before = d_.prefs_;
    change(d_.prefs_);
    if (auto r = d_.savePrefsLocked(); !r) {
      if (!keepUnsaved) d_.prefs_ = std::move(before);
      return r;
    }
    if (saved) saved();
    return {};
  }
  void watchStatus(statusFunc fn) override { d_.statusWatchers_.push_back(std::move(fn)); }
  void atWorkStop(std::function<void()> fn) override { d_.workStops_.push_back(std::move(fn)); }
  void addRoutes(routesFunc fn) override { d_.routes_.push_back(std::move(fn)); }
  void addStatusPart(statusPartFunc fn) override { d_.statusParts_.push_back(std::move(fn)); }
  lockdown::lockdownSystem* lockdownLayer() override { return d_.ldSys.get(); }
  std::optional<client::HealthReport> health() override { return d_.checks.get(); }

 private:
  Daemon& d_;
};

Daemon::Daemon() : host_(std::make_unique<host>(*this)) {
  // Each feature registers its status handler, routes and status part as
  // it is made, so every status reaches them in this order. The agents'
  // requests take the job runner (which asks them for the coordinator only
  // once jobs come); lockdown's report flush follows what the others did
  // with a status.
  jobs_ = std::make_unique<jobRunner>(*host_, [this] { return agents_->coordinator(); });
  terms_ = std::make_unique<termRunner>(*host_);
  agents_ = std::make_unique<agentLocal>(*host_, *jobs_);
  clips_ = std::make_unique<clipInbox>(*host_, handoff);
  restarts_ = std::make_unique<restarter>(*host_);
  updates_ = std::make_unique<updater>(*host_);
  lockdown_ = std::make_unique<lockdownController>(*host_);
}

Daemon::~Daemon() {
  Stop();
  // A task that ends may start another (lockdown listens again when its
  // listener stops): wait until none is left. Stop cancelled them all, and
  // one started after it starts cancelled.
  for (;;) {
    std::vector<task> tasks;
    {
      std::lock_guard l(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks)
      if (t.thread.joinable()) t.thread.join();
  }
  if (probe_.joinable()) probe_.join();
  // No task is left to use a feature. Each goes before what it holds on to:
  // the agents' peer listener still calls into the job runner.
  lockdown_.reset();
  updates_.reset();
  restarts_.reset();
  clips_.reset();
  agents_.reset();
  terms_.reset();
  jobs_.reset();
}

bool Daemon::tunnelStateLocked() const {
  return state_ == kStarting || state_ == kRunning || state_ == kNeedsApproval;
}

void Daemon::loadPrefsLocked() {
  prefs_ = loadPrefsFile(opts.StateDir);
  jobs_->loaded(prefs_.agentsOff);
  terms_->loaded(prefs_.terminal);
}

base::Status Daemon::savePrefsLocked() {
  auto r = savePrefsFile(opts.StateDir, prefs_);
  if (r) return {};
  base::Error e = r.error().wrap(ErrSavePrefs.text()).mark(ErrSavePrefs);
  logf("{}", e);
  return base::fail(std::move(e));
}

void Daemon::stopWorkLocked(std::unique_lock<std::mutex>& l) {
  // Work counts until it has finished, not only while it is current: an
  // operation that finds no current work must still wait for work another
  // operation took and is waiting for. And since others may start work
  // while this one waits unlocked, go on until none is current or ending.
  for (;;) {
    if (work_) {
      ending_.push_back(std::move(*work_));
      work_.reset();
    }
    if (ending_.empty()) return;
    std::vector<work> waitFor = ending_;
    l.unlock();
    for (auto& w : waitFor) w.cancel();
    for (auto& w : waitFor) w.finished->wait();
    workStopped();
    l.lock();
    std::erase_if(ending_, [](const work& w) { return w.finished->isSet(); });
  }
}

void Daemon::workStopped() {
  for (const auto& stop : workStops_) stop();
}

Daemon::work& Daemon::newWorkLocked(base::Context& ctx, base::Duration timeout) {
  auto [c, cancel] = timeout.count() > 0 ? base::withTimeout(life, timeout) : base::withCancel(life);
  ctx = c;
  work_ = work{nextWork_++, cancel, std::make_shared<base::Event>()};
  return *work_;
}

Daemon::work& Daemon::newLoginLocked(base::Context& ctx, base::Duration timeout) {
  work& w = newWorkLocked(ctx, timeout);
  state_ = kLoggingIn;
  authURL_.clear();
  lastErr_.clear();
  return w;
}

void Daemon::startTask(std::function<void()> fn, std::shared_ptr<base::Event> finished) {
  std::vector<task> done;
  {
    std::lock_guard l(tasksMu_);
    // Tasks whose work has ended touch nothing any more: collect them.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->isSet()) {
        done.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(task{std::thread(std::move(fn)), std::move(finished)});
  }
  for (auto& t : done) t.thread.join();
}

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

void Daemon::startTunnelLocked() {
  if (stopped_) return;
  base::Context ctx = base::Context::background();
  work& w = newWorkLocked(ctx, base::Duration(0));
  uint64_t id = w.id;
  auto finished = w.finished;
  state_ = kStarting;
  authURL_.clear();
  lastErr_.clear();

  client::Options o;
  o.StateDir = opts.StateDir;
  o.ConfigOnly = false;
  o.Engine = "";
  o.Logf = logf;
  o.OnStatus = [this, id](const client::Status& st) { onStatus(id, st); };
  o.Wake = wake;
  o.AgentsOff = [this] { return jobs_->off(); };
  o.TerminalOn = [this] { return terms_->on(); };
  o.Alive = [this] { alive(); };
  o.Security = [this] { return lockdown_->security(); };
  alive();
  startTask(
      [this, ctx, o = std::move(o), id, finished] {
        supervise(ctx, o, id);
        finished->set();
      },
      finished);
}

void Daemon::supervise(const base::Context& ctx, const client::Options& o, uint64_t id) {
  for (;;) {
    base::Status r = backend.run(ctx, o);
    if (ctx.done()) return;
    // A removed machine's or expired key's loop has cleared the node token.
    savedFiles files = readState();
    std::unique_lock l(mu_);
    // Whoever took the work away sets the state.
    if (ctx.done() || !isCurrentLocked(id)) return;
    saved_ = std::move(files);
    bool removed = !r && r.error().is(client::ErrMachineRemoved);
    if (removed || (!r && r.error().is(client::ErrKeyExpired))) {
      state_ = kNeedsLogin;
      lastErr_ = removed ? kMachineRemovedText : kKeyExpiredText;
      status_ = {};
      l.unlock();
      // The reason reaches the log too, not only the status view.
      logf("tunnel: {}", r.error());
      return;
    }
    std::string text = r ? std::string("tunnel stopped") : r.error().message();
    lastErr_ = text;
    state_ = kStarting;
    l.unlock();
    logf("tunnel: {}; retrying in 10s", text);
    alive();
    if (!clock->sleep(ctx, kRetryWait)) return;
    alive();
  }
}

void Daemon::onStatus(uint64_t id, const client::Status& st) {
  // The loop saves a new name or address before the status that follows;
  // "routing.json" edited by hand shows once the loop has taken it up.
  savedFiles files = readState();
  reloadRouting();
  {
    std::unique_lock l(mu_);
    // A loop whose work was taken away no longer speaks for the node.
    if (!isCurrentLocked(id)) return;
    saved_ = std::move(files);
    status_ = st;
    if (st.self.pending) {
      if (state_ == kStarting || state_ == kRunning) state_ = kNeedsApproval;
    } else if (state_ == kStarting || state_ == kNeedsApproval) {
      state_ = kRunning;
    }
  }
  for (const auto& watch : statusWatchers_) watch(st);
}

void Daemon::Start() {
  auto st = client::LoadState(opts.StateDir);
  reloadRouting();
  std::unique_lock l(mu_);
  saved_ = savedState(st);
  filesRead_ = true;
  updates_->start();
  loadPrefsLocked();
  lockdown_->scheduleRestore();
  if (!st) {
    lastErr_ = "read state: " + st.error().message();
    state_ = kNeedsLogin;
  } else if (!st->exists || st->value.nodeToken.empty()) {
    state_ = kNeedsLogin;
  } else if (prefs_.wantRunning) {
    startTunnelLocked();
  } else {
    state_ = kStopped;
  }
}

void Daemon::Stop() {
  {
    std::lock_guard l(tasksMu_);
    detachStopped_ = true;
    for (auto& [cancel, finished] : detached_) cancel();
  }
  std::unique_lock l(mu_);
  stopped_ = true;
  stopWorkLocked(l);
  l.unlock();
  workStopped();
  terms_->end([](const std::string&) { return true; });
  std::lock_guard hl(helperMu_);
  if (helper_) helper_->Stop();
  helper_.reset();
  refusals.flush(clock->monotonic(), true);
}

base::Status Daemon::Up() {
  std::unique_lock l(mu_);
  if (state_ == kNeedsLogin || state_ == kLoggingIn) return base::fail(ErrLogInFirst);
  Prefs before = prefs_;
  prefs_.wantRunning = true;
  if (auto saved = savePrefsLocked(); !saved) {
    prefs_ = before;
    return saved;
  }
  if (state_ == kStopped) {
    stopWorkLocked(l);
    // The state may have moved while the lock was released.
    if (state_ == kStopped) startTunnelLocked();
  }
  return {};
}

base::Status Daemon::Down() {
  std::unique_lock l(mu_);
  Prefs before = prefs_;
  prefs_.wantRunning = false;
  // A tunnel stopped without the choice on disk would come back at the
  // next start, against the owner's wish: keep it up and say why.
  if (auto saved = savePrefsLocked(); !saved) {
    prefs_ = before;
    return saved;
  }
  if (tunnelStateLocked()) {
    stopWorkLocked(l);
    state_ = kStopped;
    status_ = {};
  }
  return {};
}

base::Result<std::string> Daemon::Login(const std::string& serverURL, const std::string& hostname) {
  std::unique_lock l(mu_);
  if (state_ == kLoggingIn && !authURL_.empty()) return authURL_;
  if (stopped_) return base::fail(ErrStopping);
  stopWorkLocked(l);
  if (stopped_) return base::fail(ErrStopping);
  base::Context ctx = base::Context::background();
  work& w = newLoginLocked(ctx, kLoginTimeout);
  uint64_t id = w.id;
  auto cancel = w.cancel;
  auto finished = w.finished;
  auto box = std::make_shared<loginBox>();
  // A new server is kept only once a sign-in through it succeeded.
  std::string server = serverURL.empty() ? prefs_.serverUrl : serverURL;
  l.unlock();

  startTask([this, ctx, cancel, id, server, hostname, box, finished] {
    loginTask(ctx, cancel, id, server, hostname, box, finished);
  }, finished);

  auto deadline = clock->monotonic() + kLoginAnswerWait;
  for (;;) {
    {
      std::lock_guard bl(box->mu);
      if (box->url) return *box->url;
      if (box->err) return base::fail(*box->err);
    }
    auto left = deadline - clock->monotonic();
    if (left <= base::Duration(0)) return base::fail(ErrNoAnswer);
    if (box->changed.waitFor(life, *clock, left) == base::WaitResult::Canceled) return base::fail(ErrStopping);
  }
}

void Daemon::loginTask(const base::Context& ctx, base::CancelFn cancel, uint64_t id, std::string server, std::string host,
                       std::shared_ptr<loginBox> box, std::shared_ptr<base::Event> finished) {
  auto link = [this, id, box](const std::string& url) {
    // The sign-in has saved the server it goes to.
    savedFiles files = readState();
    {
      std::lock_guard l(mu_);
      if (isCurrentLocked(id)) {
        authURL_ = url;
        saved_ = std::move(files);
      }
    }
    box->putURL(url);
  };
  base::Status r = backend.login(ctx, server, host, link, opts);
  savedFiles files = readState();
  {
    std::unique_lock l(mu_);
    // Only the current work may change the node: a sign-in that another
    // operation took over (a sign-out, a new sign-in) leaves it alone,
    // whatever its outcome.
    bool current = isCurrentLocked(id);
    if (current) {
      work_.reset();
      saved_ = std::move(files);
    }
    if (!r) {
      if (current && state_ == kLoggingIn) {
        state_ = kNeedsLogin;
        authURL_.clear();
        if (!r.error().is(base::ErrCanceled)) lastErr_ = r.error().message();
      }
    } else if (current && !stopped_) {
      if (!server.empty()) prefs_.serverUrl = server;
      prefs_.wantRunning = true;
      // The sign-in succeeded: connect even when the choice can't be saved
      // (the failure is logged).
      (void)savePrefsLocked();
      startTunnelLocked();
    }
  }
  if (!r) box->putErr(r.error());
  cancel();
  finished->set();
}

base::Status Daemon::LoginWithKey(const std::string& serverURL, const std::string& authKey,
                                  const std::string& hostname) {
  std::unique_lock l(mu_);
  if (state_ != kNeedsLogin && state_ != kLoggingIn) return base::fail(ErrAlreadyLoggedIn);
  if (stopped_) return base::fail(ErrStopping);
  stopWorkLocked(l);
  // Another operation may have logged in or stopped the service meanwhile.
  if (stopped_) return base::fail(ErrStopping);
  if (state_ != kNeedsLogin && state_ != kLoggingIn) return base::fail(ErrAlreadyLoggedIn);
  base::Context ctx = base::Context::background();
  work& w = newLoginLocked(ctx, kRegisterTimeout);
  uint64_t id = w.id;
  auto cancel = w.cancel;
  auto finished = w.finished;
  client::UpOptions uo;
  uo.Options = opts;
  uo.Server = serverURL.empty() ? prefs_.serverUrl : serverURL;
  uo.AuthKey = authKey;
  uo.Hostname = hostname;
  l.unlock();

  base::Status r = backend.registerKey(ctx, uo);
  cancel();
  finished->set();
  savedFiles files = readState();

  l.lock();
  if (!isCurrentLocked(id)) {
    // Another operation took the work over; it decides the state.
    if (r) return base::fail(ErrInterrupted);
    return r;
  }
  work_.reset();
  saved_ = std::move(files);
  if (!r) {
    state_ = kNeedsLogin;
    lastErr_ = r.error().message();
    return r;
  }
  if (stopped_) return base::fail(ErrStopping);
  if (!uo.Server.empty()) prefs_.serverUrl = uo.Server;
  prefs_.wantRunning = true;
  (void)savePrefsLocked();  // logged; the registration succeeded, so connect
  startTunnelLocked();
  return {};
}

base::Status Daemon::Logout() {
  std::unique_lock l(mu_);
  stopWorkLocked(l);
  state_ = kNeedsLogin;
  authURL_.clear();
  status_ = {};
  lastErr_.clear();
  // The lock stays held through the sign-out (at most 5 s), so no sign-in
  // can write the state file while it is being cleared.
  auto r = backend.logout(opts);
  saved_ = readState();
  l.unlock();
  return r;
}

std::string Daemon::backendState() {
  std::lock_guard l(mu_);
  return state_;
}

std::string Daemon::serverURL() {
  readFilesOnce();
  std::lock_guard l(mu_);
  return serverURLLocked();
}

std::string Daemon::serverURLLocked() const {
  if (!saved_.serverUrl.empty()) return saved_.serverUrl;
  if (!prefs_.serverUrl.empty()) return prefs_.serverUrl;
  return client::defaultServerURL;
}

Daemon::savedFiles Daemon::savedState(const base::Result<client::Loaded<client::State>>& r) {
  savedFiles f;
  if (!r) return f;
  const client::State& st = r->value;
  f.serverUrl = st.serverUrl;
  f.registered = !st.nodeToken.empty();
  f.name = st.name;
  f.domain = st.domain;
  f.ipv4 = st.ipv4;
  return f;
}

Daemon::savedFiles Daemon::readState() const { return savedState(client::LoadState(opts.StateDir)); }

void Daemon::reloadRouting() {
  std::lock_guard rl(routingMu_);
  keepRoutingLocked();
}

base::Status Daemon::SaveRouting(const client::Prefs& p) {
  std::lock_guard rl(routingMu_);
  base::Status saved = client::SavePrefs(opts.StateDir, p);
  keepRoutingLocked();
  return saved;
}

// routingMu_ held: the file as it now stands, for the status view.
void Daemon::keepRoutingLocked() {
  auto r = client::LoadPrefs(opts.StateDir);
  std::lock_guard l(mu_);
  routing_ = !r.problem ? std::optional(r.prefs) : std::nullopt;
}

void Daemon::readFilesOnce() {
  {
    std::lock_guard l(mu_);
    if (filesRead_) return;
  }
  savedFiles st = readState();
  reloadRouting();
  std::lock_guard l(mu_);
  if (filesRead_) return;
  saved_ = std::move(st);
  filesRead_ = true;
}

std::string Daemon::LockdownState() {
  std::lock_guard l(mu_);
  return lockdownState(prefs_);
}

Snapshot Daemon::snapshot() {
  readFilesOnce();
  Snapshot s;
  client::Status last;
  bool running = false;
  {
    // Copies only: the status view is asked for every second or two.
    std::lock_guard l(mu_);
    s.backendState = state_;
    s.authUrl = authURL_;
    s.error = lastErr_;
    s.serverUrl = serverURLLocked();
    s.wantRunning = prefs_.wantRunning;
    if (saved_.registered && !saved_.ipv4.empty())
      s.self = SelfView{saved_.name, saved_.name + "." + saved_.domain, saved_.ipv4, "", ""};
    if (routing_) s.routing = *routing_;
    last = status_;
    running = state_ == kRunning;
  }
  s.version = base::programVersion();
  s.stateDir = opts.StateDir;
  if (running) {
    s.relay = last.relay;
    s.features = last.features;
    s.portMapping = last.portMapping;
    s.lanGames = last.lanGames;
    s.offlineMapFrom = last.offlineMapFrom;
    s.repaired = last.repaired;
    s.routingProblem = last.routingProblem;
    s.lock = last.lock;
    s.dns = last.dns;
    if (s.self) {
      s.self->remoteId = last.self.remoteId;
      s.self->user = last.self.user;
      s.self->routes = last.self.routes;
    }
    s.peers = peerViews(last);
  }
  // The features' members: the agents switch and waiting requests, the
  // terminal switch, the update.
  for (const auto& part : statusParts_) part(s, last);
  return s;
}

base::Status Daemon::CheckExitNode(const std::string& name) {
  client::Status st = statusCopy();
  if (base::isZeroTime(st.updatedAt)) {
    auto saved = client::LoadStatus(opts.StateDir);
    if (!saved || !saved->exists) return {};
    st = std::move(saved->value);
  }
  return client::checkExitNode(name, st.self, st.peers);
}

client::Status Daemon::statusCopy(bool* running) {
  std::lock_guard l(mu_);
  if (running) *running = state_ == kRunning;
  return status_;
}

void Daemon::alive() { beat_ = clock->now().time_since_epoch() / std::chrono::nanoseconds(1); }

}  // namespace vintrel::daemon
