// The app's remote-desktop host: the host of package remotehost wired to
// the app (its snapshot, settings, events, window and local API client).
#include <filesystem>

#include <fmt/format.h>

#include "daemon/handoff_wire.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desksound/pump.h"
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
  std::optional<remotedesk::screenRect> matchScreen(std::string_view, int, int) override { return std::nullopt; }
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

// The host as the app's watcher and bound methods see it; it owns the
// stand-ins the sessions use.
class meshHost final : public RemoteHost {
 public:
  std::unique_ptr<loggedInput> input;
  noScreens screens;
  std::unique_ptr<appClipboard> clipboard;
  std::shared_ptr<remotehost::host> h;

  ~meshHost() override {
    if (h) h->close();
  }
  std::string addr() const override { return h->addr(); }
  bool self() const override { return h->self(); }
  void close() override { h->close(); }
  void decide(const std::string& id, bool allow) override { h->decide(id, allow); }
  void stop() override { h->stop(); }
  std::string browserURL() override { return h->browserURL(); }
  std::string captureURL() override { return h->captureURL(); }
};

}  // namespace

base::Result<std::shared_ptr<RemoteHost>> App::startMeshHost(const std::string& ipv4, bool self) {
  auto mh = std::make_shared<meshHost>();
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
  d.session.sound = [log = log_](remotedesk::remoteSession& s) { sessionSound(s, log); };
  d.log = log_;
  d.clock = opts_.clock;
  VASSIGN(mh->h, remotehost::host::start(ipv4, self, std::move(d)));
  return std::shared_ptr<RemoteHost>(mh);
}

}  // namespace vintrel::desktop
