#include "desktop/app.h"

#include "desktop/account.h"
#include "desktop/agents.h"
#include "desktop/app_window.h"
#include "desktop/approver.h"
#include "desktop/clipboard.h"
#include "desktop/drops.h"
#include "desktop/remote_home.h"
#include "desktop/remote_host.h"
#include "desktop/routing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "http/client.h"
#include "http/server.h"
#include "http/url.h"
#include "localapi/routes.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

namespace {

// Lines on standard error with the date and time before them.
base::Logger stderrLogger() {
  return base::Logger([](std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %.*s\n", stamp, int(line.size()), line.data());
  });
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

App::App(AppOptions opts)
    : opts_(std::move(opts)),
      log_(opts_.log ? opts_.log : stderrLogger()),
      clock_(opts_.clock ? *opts_.clock : base::systemClock()),
      lc_(kCallTimeout, life_.first, opts_.apiBase, opts_.tokenPath),
      remoteFiles_(opts_.remoteDir ? *opts_.remoteDir : remoteFilesDir([](const char* n) { return std::getenv(n); }),
                   log_) {
  if (!opts_.store.packageFamily) opts_.store = linuxStore();
  if (!opts_.betaFeatures) opts_.betaFeatures = [] { return envOr("VELMORA_BETA"); };
  bind(bindMethod("State", this, &App::State));
  bind(bindMethod("Setup", this, &App::Setup));
  // The features, each once; the watcher syncs them in this order.
  add<AccountFeature>();
  add<WindowFeature>();
  add<RoutingFeature>();
  add<RemoteHostFeature>();
  add<ClipboardFeature>();
  add<DropsFeature>();
  add<AgentsFeature>();
  add<ApproverFeature>();
  add<RemoteHomeFeature>();
}

App::~App() { shutdown(); }

void App::startup(Shell* shell) {
  shell_ = shell;
  {
    std::string need = opts_.store.setupNeeded();
    std::lock_guard l(mu_);
    setup_ = need;
  }
  watcher_ = std::jthread([this] { watch(ctx()); });
  for (auto& f : features_) f->start();
}

void App::shutdown() {
  life_.second();
  if (watcher_.joinable()) watcher_.join();
  for (auto& f : features_) f->stop();
  tasks_.close();
}

bool App::runTask(std::function<void()> fn) { return tasks_.spawn(std::move(fn)); }

Shell& App::shell() { return *shell_; }

void App::emit(std::string_view event, const Value& payload) { shell().emit(event, payload); }

void App::bind(Bound b) {
  byName_[b.name] = bound_.size();
  bound_.push_back(std::move(b));
}

const Bound* App::findBound(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &bound_[it->second];
}

// -- the state and its watcher --------------------------------------------------

desktop::State App::State() {
  desktop::State st;
  {
    std::lock_guard l(mu_);
    if (!setup_.empty()) {
      st.setup = setup_;
      return st;
    }
  }
  Value v;
  auto r = lc_.doRequest(localapi::kStatus, std::nullopt, &v);
  if (!r) {
    if (r.error().is(ErrServiceNotRunning)) {
      // A missing service may be a store install that still needs its setup.
      std::string need = opts_.store.setupNeeded();
      if (!need.empty()) {
        std::lock_guard l(mu_);
        setup_ = need;
        st.setup = need;
      }
      return st;
    }
    st.service = true;
    st.error = r.error().message();
    return st;
  }
  Snapshot s = Snapshot::fromJSON(v);
  addBetaFeatures(s.features, opts_.betaFeatures());
  // The sign-in screen shows the service's error: worded for the user.
  s.error = signInFailure(s.error, s.serverUrl);
  {
    std::lock_guard l(mu_);
    keepKnownPeers(s, knownPeers_, clock_.now());
    snap_ = std::make_shared<const Snapshot>(s);
  }
  st.service = true;
  st.snap = std::move(s);
  return st;
}

void App::watch(const base::Context& ctx) {
  // A ticker: passes start on a 1.5 s grid; a pass that overruns skips the
  // ticks it missed.
  auto next = clock_.monotonic();
  for (;;) {
    watchPass();
    next += kWatchPeriod;
    auto now = clock_.monotonic();
    while (next <= now) next += kWatchPeriod;
    if (!clock_.sleep(ctx, next - now)) return;
  }
}

void App::watchPass() {
  desktop::State st = State();
  for (auto& f : features_) f->sync(st.snap);
  Value v = st.toJSON();
  std::string bytes = json::compact(v);
  if (emitted_ && bytes == lastEmitted_) return;
  lastEmitted_ = std::move(bytes);
  emitted_ = true;
  emit("state", v);
}

std::string hostAddr(const std::string& ipv4) {
  if (ipv4.find(':') != std::string::npos) return fmt::format("[{}]:{}", ipv4, kMeshPort);
  return fmt::format("{}:{}", ipv4, kMeshPort);
}

// -- services -------------------------------------------------------------------

void App::show() { shell().show(); }

bool App::hasFeature(std::string_view name) {
  std::lock_guard l(mu_);
  return snap_ && snap_->hasFeature(name);
}

std::optional<Peer> App::peerByAddr(std::string_view hostPort) {
  auto hp = http::splitHostPort(hostPort);
  if (!hp) return std::nullopt;
  const std::string& host = hp->first;
  std::lock_guard l(mu_);
  if (!snap_) return std::nullopt;
  if (snap_->self && (host == snap_->self->ipv4 || host == "127.0.0.1") && snap_->hasFeature("remote-self")) {
    Peer p;
    p.name = snap_->self->name;
    p.ipv4 = snap_->self->ipv4;
    p.os = "linux";
    p.online = true;
    return p;
  }
  for (const auto& p : snap_->peers)
    if (p.ipv4 == host && p.online) return p;
  return std::nullopt;
}

std::shared_ptr<const Snapshot> App::snapshot() {
  std::lock_guard l(mu_);
  return snap_;
}

std::vector<Peer> App::myMachines() {
  auto snap = snapshot();
  std::vector<Peer> out;
  if (!snap || !snap->self || snap->self->user.empty()) return out;
  for (const auto& p : snap->peers)
    if (p.online && p.user == snap->self->user && p.ipv4 != snap->self->ipv4) out.push_back(p);
  return out;
}

int64_t App::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

bool App::processAlive(int pid) {
  if (pid <= 0) return false;
  auto stat = base::readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // The state follows the command name in parentheses; a zombie has ended.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

bool App::initNotify() {
  std::call_once(notifyInit_, [this] {
    if (!opts_.notifier) return;
    if (auto r = opts_.notifier->init(); !r) {
      log_("notifications: {}", r.error());
      return;
    }
    notifyOK_ = true;
  });
  return notifyOK_;
}

void App::notify(const std::string& title, const std::string& body) {
  if (!initNotify()) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  if (auto r = opts_.notifier->send(fmt::format("clip-{}", ns), title, body, nullptr); !r)
    log_("notification: {}", r.error());
}

void App::openInBrowser(const std::string& url) {
  if (url.empty() || !opts_.openBrowser) return;
  runTask([this, url] {
    if (auto r = opts_.openBrowser(url); !r) log_("open browser: {}", r.error());
  });
}

void addBetaFeatures(std::vector<std::string>& features, std::string_view beta) {
  size_t start = 0;
  while (start <= beta.size()) {
    size_t comma = beta.find(',', start);
    if (comma == std::string_view::npos) comma = beta.size();
    std::string item(base::trimSpace(beta.substr(start, comma - start)));
    if (!item.empty() && std::find(features.begin(), features.end(), item) == features.end())
      features.push_back(item);
    start = comma + 1;
  }
}

base::Status App::Setup() {
  auto r = opts_.store.runSetup();
  std::string need = opts_.store.setupNeeded();
  std::lock_guard l(mu_);
  setup_ = need;
  return r;
}

std::string signInFailure(const std::string& message, const std::string& serverUrl) {
  // The service words a failed first call to the server as "start login:
  // Post "...": <transport error>"; the user needs to hear which server
  // could not be reached and what to do.
  if (!message.starts_with("start login:")) return message;
  std::string where;
  if (auto u = http::parseURL(serverUrl); u && !u->host.empty()) where = " at " + u->hostPort();
  return fmt::format("Couldn't reach your sign-in server{}. Check this computer's internet connection, then sign in "
                     "again. To sign in on another server, run vintrel up --server <its address> in a terminal.",
                     where);
}

void keepKnownPeers(Snapshot& s, std::vector<Peer>& known, base::SysTime now) {
  if (s.backendState == "NeedsLogin" || s.backendState == "LoggingIn") {
    known.clear();
    return;
  }
  if (!s.peers.empty()) {
    known = s.peers;
    // A peer online now was seen now, whatever the server last noted.
    for (Peer& p : known)
      if (p.online) p.lastSeen = now;
    return;
  }
  if (s.backendState == "Running") {
    known.clear();
    return;
  }
  for (Peer p : known) {
    p.online = false;
    p.path.clear();
    p.latencyMs = 0;
    s.peers.push_back(std::move(p));
  }
}

}  // namespace vintrel::desktop
