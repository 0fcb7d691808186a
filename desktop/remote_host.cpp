// The app's remote-desktop host: the host of package remotehost wired to
// the app (its snapshot, settings, events, window and local API client).
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "daemon/handoff_wire.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/remote_capture.h"
#include "remotehost/host.h"

namespace vintrel::desktop {

namespace {

// Until this computer's input, screens and clipboard reach the session
// (X11), input is only logged and the clipboard is the window's.
class loggedInput final : public remotedesk::inputPath {
 public:
  explicit loggedInput(base::Logger log) : log_(std::move(log)) {}
  base::Status inject(const std::optional<remotedesk::screenRect>&, const remotedesk::inputEvent& e) override {
    if (e.T != "move") log_("remote input, not injected on this system yet: {} {}", e.T, e.Code);
    return {};
  }
  bool localActive() override { return false; }
  bool cursorHidden() override { return false; }
  base::Result<std::unique_ptr<remotedesk::pads>> openPads() override {
    return base::fail(base::Error("gamepads are not available on this system yet"));
  }

 private:
  base::Logger log_;
};

class noScreens final : public remotedesk::screenSet {
 public:
  // The monitor a capture stream shows, so the view can choose among them.
  std::shared_ptr<x11desk::Screens> monitors;
  std::optional<remotedesk::screenRect> matchScreen(std::string_view gray, int w, int h) override {
    if (!monitors) return std::nullopt;
    auto r = monitors->matchScreen(std::vector<uint8_t>(gray.begin(), gray.end()), w, h);
    if (!r) return std::nullopt;
    return remotedesk::screenRect{r->X, r->Y, r->W, r->H};
  }
  std::string windowsMessage() override { return R"({"t":"windows","list":[]})"; }
  void focusWindow(uint64_t) override {}
};

class appClipboard final : public remotedesk::clipboardAccess {
 public:
  explicit appClipboard(App& app) : app_(app) {}
  base::Result<std::string> text() override { return app_.ClipboardText(); }
  base::Status setText(const std::string& text) override { return app_.Copy(text); }

 private:
  App& app_;
};

// The host as the app's watcher and bound methods see it; it owns the
// stand-ins the sessions use.
class meshHost final : public RemoteHost {
 public:
  std::unique_ptr<loggedInput> input;
  noScreens screens;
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
  // The local user ended it, or the main screen couldn't be shared.
  void stop() override {
    if (auto s = h->session()) {
      s->captureFailed();
    } else {
      h->stop();
    }
  }
  void captureMain(const std::string& id) override {
    if (auto* c = cap.load()) (void)c->startMain(id);
  }
  std::string browserURL() override { return h->browserURL(); }
  std::string captureURL() override { return h->captureURL(); }
};

// The session hooks of the capture helpers; they act once wireCapture ran.
void captureHooks(meshHost& mh, remotehost::hostDeps& h) {
  h.capturePage = [&mh](remotedesk::remoteSession& s, int index) {
    if (auto* c = mh.cap.load()) c->pageLoaded(s, index);
  };
  auto& d = h.session;
  d.resolveView = [&mh](remotedesk::remoteSession& s) {
    if (auto* c = mh.cap.load()) c->resolveView(s);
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
  d.helpers.log = [log](const std::string& l) { log.line(l); };
  auto sc = mh.screens.monitors;
  d.displays = [sc] { return sc ? sc->displays() : std::vector<x11desk::display>{}; };
  d.session = [h = mh.h.get()] { return h->session(); };
  d.log = log;
  mh.capture = std::make_unique<remoteCapture>(std::move(d));
  mh.cap = mh.capture.get();
}

}  // namespace

base::Result<std::shared_ptr<RemoteHost>> App::startMeshHost(const std::string& ipv4, bool self) {
  auto mh = std::make_shared<meshHost>();
  if (auto sc = x11desk::Screens::open()) {
    mh->screens.monitors = std::move(*sc);
  } else {
    log_("remote desktop: no monitors to capture: {}", sc.error().message());
  }
  mh->input = std::make_unique<loggedInput>(log_);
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
    remotehost::hostSettings out{s.off, {}};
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
  d.session.input = mh->input.get();
  d.session.screens = &mh->screens;
  d.session.clipboard = mh->clipboard.get();
  d.session.report = [this](const std::string& id, const std::string& viewer, const std::string& state) {
    return lc_.remoteSession(id, viewer, state);
  };
  captureHooks(*mh, d);
  d.log = log_;
  d.clock = opts_.clock;
  VASSIGN(mh->h, remotehost::host::start(ipv4, self, std::move(d)));
  wireCapture(*mh, log_, opts_.clock);
  return std::shared_ptr<RemoteHost>(mh);
}

}  // namespace vintrel::desktop
