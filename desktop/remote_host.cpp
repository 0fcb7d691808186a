// The app's remote-desktop host: the host of package remotehost wired to
// the app (its snapshot, settings, events, window and local API client).
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "daemon/handoff_wire.h"
#include "desktop/remote_host.h"
#include "desktop/assets.h"
#include "desksound/pump.h"
#include "desktop/remote_capture.h"
#include "desktop/remote_x11.h"
#include "remotehost/host.h"

namespace vintrel::desktop {

namespace {

// The local user ended the session (the banner's Stop, or remote control
// turned off): the viewer is told so, not that capturing failed.
constexpr char kStoppedReason[] = "stopped";

// What the viewer reads when the local user stopped: this computer by its
// name, as the viewer knows it.
std::string stoppedMessage(const std::string& name) {
  return fmt::format("The person at {} stopped remote control.", name.empty() ? "the other computer" : name);
}

// This computer's short name in the network, empty before it has one.
std::string ownName(App& app) {
  auto snap = app.snapshot();
  return snap && snap->self ? snap->self->name : "";
}

class appClipboard final : public remotedesk::clipboardAccess {
 public:
  explicit appClipboard(App& app) : app_(app) {}
  // Read afresh, as the page's ClipboardText reads it.
  base::Result<std::string> text() override { return app_.shell().clipboardText(); }
  base::Status setText(const std::string& text) override { return app_.shell().setClipboardText(text); }

 private:
  App& app_;
};

// This computer's sound for a session: the default output's monitor as
// Opus. Without a sound server the session goes on silent.
void sessionSound(remotedesk::remoteSession& s, const base::Logger& log) {
  auto src = desksound::openMonitor(s.done());
  if (!src) {
    if (!s.done().done()) log("remote sound: {}", src.error().message());
    return;
  }
  desksound::soundSink sink;
  sink.config = [&s](int rate, int channels) { s.soundConfig(rate, channels); };
  sink.wanted = [&s] { return s.soundWanted(); };
  sink.packet = [&s](const desksound::soundPacket& p) { s.passSound(p.opus); };
  if (auto st = desksound::run(s.done(), **src, sink); !st) log("remote sound: {}", st.error().message());
}

// The host as the app's watcher and bound methods see it; it owns what the
// sessions use of this computer.
class meshHost final : public RemoteHost {
 public:
  std::unique_ptr<x11Desk> desk;
  viewHelpers helpers;
  std::unique_ptr<appClipboard> clipboard;
  std::shared_ptr<remotehost::host> h;
  // This computer's name for the viewer's texts, read when one is written.
  std::function<std::string()> name;
  // Set once the host runs (its capture page's address is known then).
  std::unique_ptr<remoteCapture> capture;
  std::atomic<remoteCapture*> cap{nullptr};

  ~meshHost() override {
    if (h) h->close();
    cap = nullptr;
  }
  std::string addr() const override { return h->addr(); }
  bool self() const override { return h->self(); }
  void close() override { h->close(); }
  void decide(const std::string& id, bool allow) override { h->decide(id, allow); }
  void stop() override {
    if (auto s = h->session()) {
      s->endWith(kStoppedReason, stoppedMessage(name ? name() : ""));
    } else {
      h->stop();
    }
  }
  void captureMain(const std::string& id) override {
    if (auto* c = cap.load()) (void)c->startMain(id);
  }
  std::string browserURL() override { return h->browserURL(); }
  std::string captureURL() override { return h->captureURL(); }
  std::string running() override { return h->running(); }
  std::string waiting() override { return h->waiting(); }
};

// This computer's screens and input, on the app's own display; each
// session gets its input helper from the service.
std::unique_ptr<x11Desk> openDesk(base::Logger log, std::string apiBase, std::string tokenPath) {
  x11DeskDeps d;
  d.log = std::move(log);
  d.inputHelper = [apiBase = std::move(apiBase), tokenPath = std::move(tokenPath)](const base::Context& ctx) {
    localClient c(kCallTimeout, ctx, apiBase, tokenPath);
    return c.inputHelper();
  };
  return x11Desk::open(std::move(d));
}

// The session hooks of the capture helpers; they act once wireCapture ran.
void captureHooks(meshHost& mh, remotehost::hostDeps& h) {
  h.capturePage = [&mh](remotedesk::remoteSession& s, int index) {
    if (auto* c = mh.cap.load()) c->pageLoaded(s, index);
  };
  h.captureFailed = [&mh](remotedesk::remoteSession& s, int index, const std::string& why) {
    if (auto* c = mh.cap.load()) c->pageFailed(s, index, why);
  };
  auto& d = h.session;
  mh.helpers.running = [&mh](int i) {
    auto* c = mh.cap.load();
    return c && c->running(i);
  };
  mh.helpers.gaveUp = [&mh](int i) {
    auto* c = mh.cap.load();
    return c && c->gaveUp(i);
  };
  mh.helpers.start = [&mh](int i, remotedesk::remoteSession& s) -> base::Status {
    auto* c = mh.cap.load();
    if (!c) return base::failf("the capture page isn't served yet");
    return c->start(i, s);
  };
  d.captureOpened = [&mh](remotedesk::remoteSession& s, int index) {
    if (auto* c = mh.cap.load()) c->opened(s, index);
  };
}

// Every stream of the host's sessions from a Chromium helper that opens the
// host's capture page.
void wireCapture(meshHost& mh, const base::Logger& log, base::Clock* clock) {
  captureDeps d;
  d.pageURL = mh.h->capturePageURL();
  d.helpers.profileRoot = captureProfileRoot([](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  });
  if (clock) d.helpers.clock = clock;
  // The helpers' windows share the user's display: they never keep its focus.
  d.helpers.keepFocus = true;
  d.helpers.log = [log](const std::string& l) { log.line(l); };
  d.displays = [desk = mh.desk.get()] { return desk->displays(); };
  d.session = [h = mh.h.get()] { return h->session(); };
  d.log = log;
  mh.capture = std::make_unique<remoteCapture>(std::move(d));
  mh.cap = mh.capture.get();
}

}  // namespace

base::Result<std::shared_ptr<RemoteHost>> startMeshHost(App& app, const std::string& ipv4, bool self) {
  const AppOptions& opts = app.options();
  const base::Logger& log = app.logf();
  auto mh = std::make_shared<meshHost>();
  mh->name = [&app] { return ownName(app); };
  mh->desk = openDesk(log, opts.apiBase, opts.tokenPath);
  mh->clipboard = std::make_unique<appClipboard>(app);

  remotehost::hostDeps d;
  d.peerByAddr = [&app](std::string_view hp) -> std::optional<remotehost::viewerPeer> {
    auto p = app.peerByAddr(hp);
    if (!p) return std::nullopt;
    return remotehost::viewerPeer{p->name, p->fqdn, p->ipv4, p->os, p->nodeKey};
  };
  d.hasFeature = [&app](std::string_view f) { return app.hasFeature(f); };
  d.settings = [&app] {
    auto s = app.remoteFiles().settings();
    // The refusal goes to the viewer: it names this computer.
    remotehost::hostSettings out{s.off, {}, remoteProblem(ownName(app))};
    for (const auto& name : s.allowed) {
      auto k = s.allowedKeys.find(name);
      out.allowed.push_back({name, k == s.allowedKeys.end() ? "" : k->second});
    }
    return out;
  };
  d.emit = [&app](std::string_view name, const std::string& payload) {
    app.emit(name, base::json::Value::parse(payload, nullptr, false));
  };
  d.show = [&app] { app.show(); };
  d.fetchCert = [&app](const base::Context& ctx) -> base::Result<http::ServerTLS> {
    localClient c(std::chrono::duration_cast<std::chrono::seconds>(kCertTimeout), ctx, app.options().apiBase,
                  app.options().tokenPath);
    VASSIGN(auto pair, c.cert());
    return http::ServerTLS{pair.cert, pair.key};
  };
  std::string handoff = (std::filesystem::path(opts.tokenPath).parent_path() / daemon::kHandoffSocket).string();
  d.receive = [handoff](const base::Context& ctx, const std::function<void(int)>& take) {
    return daemon::receiveHandoffs(ctx, handoff, take);
  };
  d.asset = [](std::string_view path) -> std::optional<std::pair<std::string, std::string>> {
    const Asset* a = findAsset(path);
    if (!a) return std::nullopt;
    return std::pair{std::string(a->data), std::string(mimeType(path))};
  };
  d.appOrigin = kOrigin;
  d.session.input = &mh->desk->input();
  d.session.screens = &mh->desk->screens();
  // The host outlives its sessions, and so does what it owns.
  d.session.resolveView = [m = mh.get()](remotedesk::remoteSession& s) { m->desk->resolveView(s, m->helpers); };
  d.session.clipboard = mh->clipboard.get();
  d.session.report = [&app](const std::string& id, const std::string& viewer, const std::string& state) {
    return app.lc().remoteSession(id, viewer, state);
  };
  d.session.sound = [log](remotedesk::remoteSession& s) { sessionSound(s, log); };
  captureHooks(*mh, d);
  d.log = log;
  d.clock = opts.clock;
  VASSIGN(mh->h, remotehost::host::start(ipv4, self, std::move(d)));
  wireCapture(*mh, log, opts.clock);
  return std::shared_ptr<RemoteHost>(mh);
}

RemoteHostFeature::RemoteHostFeature(App& app) : app_(app) {
  app.bind(bindMethod("RemoteDecide", this, &RemoteHostFeature::RemoteDecide));
  app.bind(bindMethod("RemoteBrowserURL", this, &RemoteHostFeature::RemoteBrowserURL));
  app.bind(bindMethod("RemoteStop", this, &RemoteHostFeature::RemoteStop));
  app.bind(bindMethod("RemoteCaptureURL", this, &RemoteHostFeature::RemoteCaptureURL));
  app.bind(bindMethod("RemoteRunning", this, &RemoteHostFeature::RemoteRunning));
  app.bind(bindMethod("RemoteWaiting", this, &RemoteHostFeature::RemoteWaiting));
}

void RemoteHostFeature::sync(const std::optional<Snapshot>& snap) {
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
  if (!host && !ipv4.empty() && app_.options().startRemoteHost) {
    // The clipboard goes on through the service, which keeps the port and
    // hands the host its connections.
    auto h = app_.options().startRemoteHost(ipv4, self);
    if (h) {
      host = *h;
    } else {
      app_.logf()("remote desktop: {}", h.error());
    }
  }
  std::lock_guard l(mu_);
  host_ = host;
}

void RemoteHostFeature::stop() {
  // Left to the app's destruction, a session ending then would emit
  // "remote:end" into a window that is already gone.
  std::shared_ptr<RemoteHost> host;
  {
    std::lock_guard l(mu_);
    host = std::move(host_);
  }
  if (host) host->close();
}

void RemoteHostFeature::RemoteDecide(const std::string& id, bool allow, bool remember, const std::string& fqdn) {
  if (allow && remember && !fqdn.empty()) rememberDevice(fqdn);
  if (auto h = remote()) h->decide(id, allow);
}

std::string RemoteHostFeature::RemoteBrowserURL() {
  auto h = remote();
  return h ? h->browserURL() : "";
}

void RemoteHostFeature::RemoteStop() {
  if (auto h = remote()) h->stop();
}

std::string RemoteHostFeature::RemoteCaptureURL(const std::string& id) {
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
base::json::Value RemoteHostFeature::RemoteRunning() {
  auto h = remote();
  return requestOrNull(h ? h->running() : "");
}

base::json::Value RemoteHostFeature::RemoteWaiting() {
  auto h = remote();
  return requestOrNull(h ? h->waiting() : "");
}

std::shared_ptr<RemoteHost> RemoteHostFeature::remote() {
  std::lock_guard l(mu_);
  return host_;
}

void RemoteHostFeature::rememberDevice(const std::string& fqdn) {
  std::string key;
  if (auto snap = app_.snapshot())
    for (const auto& p : snap->peers)
      if (p.fqdn == fqdn) key = p.nodeKey;
  auto c = app_.remoteFiles().updateSettings([&](desktop::RemoteSettings& s) { allowDevice(s, fqdn, key); });
  if (!c.written) app_.logf()("remote desktop: couldn't remember {}: {}", fqdn, c.written.error());
}

}  // namespace vintrel::desktop
