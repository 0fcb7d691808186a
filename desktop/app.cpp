#include "desktop/app.h"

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
                   log_),
      inboxLc_(kClipInboxWait + kCallTimeout, life_.first, opts_.apiBase, opts_.tokenPath),
      approverLc_(std::chrono::duration_cast<std::chrono::seconds>(kApproverTimeout), life_.first, opts_.apiBase,
                  opts_.tokenPath) {
  if (!opts_.store.packageFamily) opts_.store = linuxStore();
  if (!opts_.betaFeatures) opts_.betaFeatures = [] { return envOr("VELMORA_BETA"); };
  // Clicks arrive on the window's thread; showing the file waits on the
  // file manager, so it runs on a task.
  if (opts_.notifier)
    opts_.notifier->onClick = [this](const std::string& id, const Value& data) {
      runTask([this, id, data] { notificationClicked(id, data); });
    };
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
  watchSharedClipboard(ctx());
}

void App::shutdown() {
  life_.second();
  if (watcher_.joinable()) watcher_.join();
  tasks_.close();
}

bool App::runTask(std::function<void()> fn) { return tasks_.spawn(std::move(fn)); }

Shell& App::shell() { return *shell_; }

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
  auto r = lc_.doRequest("GET", "/localapi/v0/status", std::nullopt, &v);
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
  checkWebClip(s.features);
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
  syncHost(st.snap);
  syncClipListener(st.snap);
  syncDropInbox(st.snap);
  noticeAgentRequests(st.snap);
  Value v = st.toJSON();
  std::string bytes = json::compact(v);
  if (emitted_ && bytes == lastEmitted_) return;
  lastEmitted_ = std::move(bytes);
  emitted_ = true;
  shell().emit("state", v);
}

std::string hostAddr(const std::string& ipv4) {
  if (ipv4.find(':') != std::string::npos) return fmt::format("[{}]:{}", ipv4, kMeshPort);
  return fmt::format("{}:{}", ipv4, kMeshPort);
}

void App::syncHost(const std::optional<Snapshot>& snap) {
  std::string ipv4;
  if (snap && snap->backendState == "Running" && snap->self && snap->hasFeature("remote-desktop"))
    ipv4 = snap->self->ipv4;
  std::shared_ptr<RemoteHost> host;
  {
    std::lock_guard l(mu_);
    host = host_;
  }
  bool self = snap && snap->hasFeature("remote-self");
  if (host && (ipv4.empty() || hostAddr(ipv4) != host->addr() || self != host->self())) {
    host->close();
    host.reset();
  }
  if (!host && !ipv4.empty() && opts_.startRemoteHost) {
    // The clipboard goes on through the service, which keeps the port and
    // hands the host its connections.
    auto h = opts_.startRemoteHost(ipv4, self);
    if (h) {
      host = *h;
    } else {
      log_("remote desktop: {}", h.error());
    }
  }
  std::lock_guard l(mu_);
  host_ = host;
}

std::string agentVerb(std::string_view kind) {
  if (kind == "info") return "look at";
  if (kind == "run") return "run a command on";
  if (kind == "read") return "read a file on";
  if (kind == "write") return "change a file on";
  return "";
}

std::pair<std::string, std::string> agentNotice(const AgentRequest& r) {
  std::string body = r.agent;
  if (!r.dashboard) body += " on " + r.from;
  body += " wants to " + agentVerb(r.kind) + " " + r.machine + ".";
  return {r.agent + " is waiting for you", body};
}

void App::noticeAgentRequests(const std::optional<Snapshot>& snap) {
  if (!snap || snap->agentRequests.empty()) return;
  std::optional<AgentRequest> newest;
  {
    std::lock_guard l(agentSeenMu_);
    std::set<std::string> current;
    for (const auto& r : snap->agentRequests) {
      if (!r.canDecide) continue;
      current.insert(r.id);
      if (agentSeen_.insert(r.id).second) newest = r;
    }
    std::erase_if(agentSeen_, [&](const std::string& id) { return !current.contains(id); });
  }
  if (!newest) return;
  show();
  auto [title, body] = agentNotice(*newest);
  runTask([this, title, body] { notify(title, body); });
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

std::shared_ptr<RemoteHost> App::remote() {
  std::lock_guard l(mu_);
  return host_;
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

// -- account, connection, update and agents ---------------------------------------

base::Status App::Setup() {
  auto r = opts_.store.runSetup();
  std::string need = opts_.store.setupNeeded();
  std::lock_guard l(mu_);
  setup_ = need;
  return r;
}

base::Status App::Login() {
  auto url = lc_.login();
  if (!url) {
    std::string server;
    {
      std::lock_guard l(mu_);
      if (snap_) server = snap_->serverUrl;
    }
    return base::fail(base::Error(signInFailure(url.error().message(), server)));
  }
  openInBrowser(*url);
  return {};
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

base::Status App::OpenLogin() {
  Value v;
  VTRY(lc_.doRequest("GET", "/localapi/v0/status", std::nullopt, &v));
  std::string url = json::stringOr(v, "authUrl");
  if (url.empty()) return Login();
  openInBrowser(url);
  return {};
}

base::Status App::SwitchAccount() {
  VTRY(lc_.logout());
  return Login();
}

base::Status App::Logout() { return lc_.logout(); }
base::Status App::Connect() { return lc_.up(); }
base::Status App::Disconnect() { return lc_.down(); }
base::Status App::Copy(const std::string& text) { return shell().setClipboardText(text); }
std::string App::Platform() { return "linux"; }
void App::Minimise() { shell().minimise(); }
void App::Close() { shell().quit(); }

base::Result<UpdateStatus> App::CheckUpdate() {
  auto [status, err] = lc_.checkUpdate();
  if (!err) return base::fail(err.error());
  return status;
}

base::Status App::UpdateNow() { return lc_.installUpdate(); }

void App::OpenAdmin() {
  std::string server;
  {
    std::lock_guard l(mu_);
    if (snap_) server = snap_->serverUrl;
  }
  openInBrowser(dashboardFor(server, opts_.dashboardURL));
}

std::string dashboardFor(const std::string& serverUrl, const std::string& fallback) {
  auto u = http::parseURL(serverUrl);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty()) return fallback;
  http::URL d;
  d.scheme = u->scheme;
  d.host = u->host;
  d.port = u->port;
  d.path = "/dashboard";
  return d.str();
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

base::Status App::OpenURL(const std::string& address) {
  auto u = http::parseURL(address);
  if (!u || u->scheme != "https" || u->host.empty()) return base::failf("not a web link: {}", base::quote(address));
  std::string norm = u->str();
  if (size_t hash = address.find('#'); hash != std::string::npos) norm += address.substr(hash);
  openInBrowser(norm);
  return {};
}

base::Result<bool> App::AgentsAllowed() {
  Value v;
  VTRY(lc_.doRequest("GET", "/localapi/v0/agents", std::nullopt, &v));
  return !json::boolOr(v, "off");
}

base::Result<bool> App::SetAgentsAllowed(bool on) {
  Value body = Value::object();
  body["off"] = !on;
  Value v;
  VTRY(lc_.doRequest("POST", "/localapi/v0/agents", body, &v));
  return !json::boolOr(v, "off");
}

// -- window -------------------------------------------------------------------------

void App::Focus() {
  show();
  if (!shell().centreOnPointer()) shell().centre();
  shell().setKeepAbove(true);
  runTask([this] {
    if (clock_.sleep(ctx(), kFocusAbove)) shell().setKeepAbove(false);
  });
}

std::pair<int32_t, int32_t> centreOn(int32_t workX, int32_t workY, int32_t workW, int32_t workH, int32_t winW,
                                     int32_t winH) {
  int32_t x = workX + (workW - winW) / 2;
  int32_t y = workY + (workH - winH) / 2;
  return {x, std::max(y, workY)};
}

// -- remote control -------------------------------------------------------------------

void App::RemoteDecide(const std::string& id, bool allow, bool remember, const std::string& fqdn) {
  if (allow && remember && !fqdn.empty()) rememberDevice(fqdn);
  if (auto h = remote()) h->decide(id, allow);
}

std::string App::RemoteBrowserURL() {
  auto h = remote();
  return h ? h->browserURL() : "";
}

void App::RemoteStop() {
  if (auto h = remote()) h->stop();
}

std::string App::RemoteCaptureURL(const std::string& id) {
  auto h = remote();
  if (!h) return "";
  h->captureMain(id);
  return h->captureURL() + "&id=" + id;
}

namespace {

// A request as its event carried it; null for none.
base::json::Value requestOrNull(const std::string& req) {
  if (req.empty()) return nullptr;
  return base::json::Value::parse(req, nullptr, false);
}

}  // namespace

// A page that loads while a session runs, or while a request waits, missed
// its "remote:start" or "remote:request": it asks for them here.
base::json::Value App::RemoteRunning() {
  auto h = remote();
  return requestOrNull(h ? h->running() : "");
}

base::json::Value App::RemoteWaiting() {
  auto h = remote();
  return requestOrNull(h ? h->waiting() : "");
}

void App::RemoteView(bool on) {
  if (on) {
    shell().setMinSize(kViewerMinWidth, kViewerMinHeight);
    shell().setSize(kViewerWidth, kViewerHeight);
  } else {
    shell().setFullscreen(false);
    shell().setSize(kAppWidth, kAppHeight);
    shell().setMinSize(kAppMinWidth, kAppMinHeight);
  }
  shell().centre();
}

std::optional<std::pair<int, int>> remoteFitSize(const std::vector<Screen>& screens, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || screens.empty()) return std::nullopt;
  const Screen* s = nullptr;
  for (const auto& c : screens)
    if (!s && c.current) s = &c;
  for (const auto& c : screens)
    if (!s && c.primary) s = &c;
  if (!s) s = &screens.front();
  // 44 is the page's title bar and 2 its border.
  double f = std::min({0.94 * s->width / double(width), (0.9 * s->height - 44 - 2) / double(height), 1.0});
  return std::pair<int, int>{int(double(width) * f) + 2, int(double(height) * f) + 46};
}

void App::RemoteFit(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || shell().fullscreenOrMaximised()) return;
  auto size = remoteFitSize(shell().screens(), width, height);
  if (!size) return;
  shell().setSize(size->first, size->second);
  shell().centre();
}

void App::RemoteFullscreen(bool on) { shell().setFullscreen(on); }

Value App::RemotePermissions() { return nullptr; }
base::Status App::AskPermission(const std::string&) { return base::failf("nothing to allow on this system"); }
base::Status App::ReopenApp() { return base::failf("nothing to reopen for"); }

// -- routing choices -------------------------------------------------------------------

base::Result<desktop::Routing> App::Routing() { return getRouting(lc_); }

base::Result<desktop::Routing> App::SetExitNode(const std::string& name) {
  return setRouting(lc_, [&](desktop::Routing& r) { r.exitNode = name; });
}

base::Result<desktop::Routing> App::SetRunAsExitNode(bool on) {
  return setRouting(lc_, [&](desktop::Routing& r) { r.advertiseExitNode = on; });
}

base::Result<desktop::Routing> App::SetExitNodeStrict(bool on) {
  return setRouting(lc_, [&](desktop::Routing& r) { r.exitNodeStrict = on; });
}

base::Result<desktop::Routing> App::SetUseSharedNetworks(bool on) {
  return setRouting(lc_, [&](desktop::Routing& r) { r.rejectRoutes = !on; });
}

}  // namespace vintrel::desktop
