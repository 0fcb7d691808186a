// The app's remote-desktop host: the host of package remotehost wired to
// the app (its snapshot, settings, events, window and local API client).
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "daemon/handoff_wire.h"
#include "desktop/app.h"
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
constexpr char kStoppedMessage[] = "The person at this computer stopped remote control.";

class appClipboard final : public remotedesk::clipboardAccess {
 public:
  explicit appClipboard(App& app) : app_(app) {}
  base::Result<std::string> text() override { return app_.ClipboardText(); }
  base::Status setText(const std::string& text) override { return app_.Copy(text); }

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
      s->endWith(kStoppedReason, kStoppedMessage);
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

base::Result<std::shared_ptr<RemoteHost>> App::startMeshHost(const std::string& ipv4, bool self) {
  auto mh = std::make_shared<meshHost>();
  mh->desk = openDesk(log_, opts_.apiBase, opts_.tokenPath);
  mh->clipboard = std::make_unique<appClipboard>(*this);

  remotehost::hostDeps d;
  d.peerByAddr = [this](std::string_view hp) -> std::optional<remotehost::viewerPeer> {
    auto p = peerByAddr(hp);
    if (!p) return std::nullopt;
    return remotehost::viewerPeer{p->name, p->fqdn, p->ipv4, p->os, p->nodeKey};
  };
  d.hasFeature = [this](std::string_view f) { return hasFeature(f); };
  d.settings = [this] {
    auto s = remoteFiles_.settings();
    remotehost::hostSettings out{s.off, {}, remoteProblem()};
    for (const auto& name : s.allowed) {
      auto k = s.allowedKeys.find(name);
      out.allowed.push_back({name, k == s.allowedKeys.end() ? "" : k->second});
    }
    return out;
  };
  d.emit = [this](std::string_view name, const std::string& payload) {
    shell().emit(name, base::json::Value::parse(payload, nullptr, false));
  };
  d.show = [this] { show(); };
  d.fetchCert = [this](const base::Context& ctx) -> base::Result<http::ServerTLS> {
    localClient c(std::chrono::duration_cast<std::chrono::seconds>(kCertTimeout), ctx, opts_.apiBase, opts_.tokenPath);
    VASSIGN(auto pair, c.cert());
    return http::ServerTLS{pair.cert, pair.key};
  };
  std::string handoff = (std::filesystem::path(opts_.tokenPath).parent_path() / daemon::kHandoffSocket).string();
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
  d.session.report = [this](const std::string& id, const std::string& viewer, const std::string& state) {
    return lc_.remoteSession(id, viewer, state);
  };
  d.session.sound = [log = log_](remotedesk::remoteSession& s) { sessionSound(s, log); };
  captureHooks(*mh, d);
  d.log = log_;
  d.clock = opts_.clock;
  VASSIGN(mh->h, remotehost::host::start(ipv4, self, std::move(d)));
  wireCapture(*mh, log_, opts_.clock);
  return std::shared_ptr<RemoteHost>(mh);
}

}  // namespace vintrel::desktop
