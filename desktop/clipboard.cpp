// The shared clipboard of the app: copies made on this desktop go to the
// owner's other machines that are online (their service takes them on TCP
// 41115) and to the workspace's history; copies they send reach the
// service's inbox here and are put on this desktop's clipboard
// (clip_inbox.cpp). The user's switches are in remote.json, the
// workspace's rules in the status's features.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"
#include "desktop/clipboard.h"
#include "http/client.h"
#include "http/server.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kClipPath = "/clip/v0";
constexpr auto kClipSimHeaderWait = 10s;

std::array<uint8_t, 32> sha256(std::string_view b) {
  std::array<uint8_t, 32> d{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

uint32_t be32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool runsFromInstallDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return true;  // unknown: the safe answer
  auto dir = std::filesystem::path(installDir()).lexically_normal();
  return exe.parent_path().lexically_normal() == dir;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::string_view png) {
  // The signature, then the IHDR chunk: its length (13), its name, width
  // and height.
  if (png.size() < 8 + 8 + 13 || !png.starts_with(kPNGSignature)) return std::nullopt;
  if (be32(png, 8) != 13 || png.substr(12, 4) != "IHDR") return std::nullopt;
  uint32_t w = be32(png, 16), h = be32(png, 20);
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{w, h};
}

ClipboardFeature::ClipboardFeature(App& app)
    : app_(app), inboxLc_(kClipInboxWait + kCallTimeout, app.ctx(), app.options().apiBase, app.options().tokenPath) {
  app.bind(bindMethod("SetSharedClipboard", this, &ClipboardFeature::SetSharedClipboard));
  app.bind(bindMethod("SetClipboardSend", this, &ClipboardFeature::SetClipboardSend));
  app.bind(bindMethod("SetClipboardReceive", this, &ClipboardFeature::SetClipboardReceive));
  app.bind(bindMethod("ClipboardText", this, &ClipboardFeature::ClipboardText));
}

ClipboardFeature::~ClipboardFeature() = default;

bool ClipboardFeature::clipShareOn() {
  if (app_.remoteFiles().settings().clipboardOff) return false;
  auto snap = app_.snapshot();
  if (!snap || snap->hasFeature("shared-clipboard-off")) return false;
  return snap->backendState == "Running" && snap->self && (!snap->self->user.empty() || clipSimOn_);
}

// -- copies made here -----------------------------------------------------------

void ClipboardFeature::clipboardCopied(ClipContent c) {
  std::string text, png;
  int64_t at = 0;
  {
    std::lock_guard l(clip_.mu);
    if (c.initial) {
      // What is on the clipboard at start is never shared.
      if (!c.text.empty() || c.png.empty()) {
        clip_.last = c.text;
      } else {
        clip_.lastImg = sha256(c.png);
      }
      return;
    }
    // What is on the clipboard now is the one thing known: a text, then a
    // picture, then that text again makes three copies. Two copies made
    // within a millisecond still differ in time: a receiver keeps only a
    // copy newer than the one it has.
    if (!c.text.empty() || c.png.empty()) {
      // A clipboard with text and a picture together is shared as text.
      clip_.lastImg = {};
      if (c.text == clip_.last) return;
      clip_.last = c.text;
      clip_.at = std::max(app_.nowMs(), clip_.at + 1);
      text = c.text;
    } else {
      clip_.last.clear();
      auto h = sha256(c.png);
      if (h == clip_.lastImg) return;
      clip_.lastImg = h;
      clip_.at = std::max(app_.nowMs(), clip_.at + 1);
      png = std::move(c.png);
    }
    at = clip_.at;
  }
  if (c.secret) return;
  if (!text.empty()) return shareText(text, at);
  if (!png.empty()) shareImage(png, at);
}

void ClipboardFeature::shareText(const std::string& text, int64_t at) {
  if (!clipShareOn() || app_.remoteFiles().settings().clipboardNoSend) return;
  clipfilter::Rules rules;
  if (auto snap = app_.snapshot()) rules = clipfilter::FromFeatures(snap->features);
  if (auto v = rules.Allows(text); !v.ok) return notifySkipped(v.reason, clipfilter::KindOf(text), rules);
  if (!rules.HistoryOff) reports_.post([this, text] { (void)app_.lc().reportClip(text); });
  sendClip(text, "", at, kClipTextTimeout);
}

void ClipboardFeature::shareImage(const std::string& png, int64_t at) {
  if (!clipShareOn() || app_.remoteFiles().settings().clipboardNoSend) return;
  clipfilter::Rules rules;
  if (auto snap = app_.snapshot()) rules = clipfilter::FromFeatures(snap->features);
  if (rules.NoImages) return notifySkipped(clipfilter::kKindNotShared, clipfilter::kImage, rules);
  if (png.size() > kClipMaxImage) return notifySkipped(clipfilter::kTooBig, clipfilter::kImage, rules);
  if (!rules.HistoryOff && png.size() <= kClipMaxHistoryImage)
    reports_.post([this, png] { (void)app_.lc().reportClipImage(std::vector<uint8_t>(png.begin(), png.end())); });
  sendClip("", png, at, kClipImageTimeout);
}

void ClipboardFeature::sendClip(const std::string& text, const std::string& png, int64_t at, base::Duration timeout) {
  Value msg = Value::object();
  msg["text"] = text;
  if (!png.empty()) msg["image"] = base::base64Encode(png);
  msg["at"] = at;
  msg["sent"] = app_.nowMs();
  auto body = std::make_shared<const std::string>(json::compact(msg));
  std::vector<std::string> targets;
  if (auto snap = app_.snapshot()) {
    bool rules = snap->hasFeature("clip-rules");
    if (snap->self && !snap->self->user.empty())
      for (const auto& p : snap->peers) {
        if (!p.online || p.user != snap->self->user || p.ipv4 == snap->self->ipv4) continue;
        if (rules && !snap->hasFeature("clip-to:" + p.ipv4)) continue;
        targets.push_back(app_.options().peerAddr ? app_.options().peerAddr(p.ipv4) : hostAddr(p.ipv4));
      }
  }
  if (clipSimOn_) targets.push_back(kClipSimTarget);
  // One send at a time per machine, in order; one that is slow to take
  // copies holds one thread, and past its share it is sent the latest.
  for (const auto& addr : targets)
    sends_.post(addr, [this, addr, body, timeout] {
      http::Request req;
      req.method = "POST";
      req.url = "http://" + addr + std::string(kClipPath);
      req.headers.set("Content-Type", "application/json");
      req.body = *body;
      req.timeout = timeout;
      req.noProxy = true;
      // Copies are far apart: a connection kept for the next one would sit
      // half closed (CLOSE-WAIT) once the peer closes it.
      req.freshConnection = true;
      // Refusals and failures are the target's: the copy isn't there.
      (void)peers_->request(app_.ctx(), req);
    });
}

void ClipboardFeature::notifySkipped(std::string_view reason, std::string_view kind, const clipfilter::Rules& rules) {
  std::string msg = clipfilter::SkipMessage(reason, kind, kPlaceWord, rules);
  if (msg.empty()) return;
  {
    std::lock_guard l(clip_.mu);
    std::string key = fmt::format("{}/{}", reason, kind);
    auto now = app_.clock().monotonic();
    auto it = clip_.told.find(key);
    if (it != clip_.told.end() && now - it->second < kClipNoticeEvery) return;
    clip_.told[key] = now;
  }
  app_.logf()("shared clipboard: Not shared. {}", msg);
  app_.emit("clip:skipped", "Not shared. " + msg);
  app_.runTask([this, msg] { app_.notify("Copy not shared", msg); });
}

// -- copies from elsewhere -------------------------------------------------------

clipAnswer ClipboardFeature::applyClip(const std::string& text, const std::string& image, int64_t copyAt) {
  if ((text.empty() && image.empty()) || text.size() > kClipMaxText) return {400, "need some text or an image"};
  if (app_.remoteFiles().settings().clipboardNoReceive)
    return {403, "this machine doesn't paste copies from your others"};
  clipfilter::Rules rules;
  if (auto snap = app_.snapshot()) rules = clipfilter::FromFeatures(snap->features);
  bool isImage = !image.empty();
  std::array<uint8_t, 32> hash{};
  if (isImage) {
    if (rules.NoImages)
      return {403, "your workspace doesn't share this image: " + std::string(clipfilter::kKindNotShared)};
    if (image.size() > kClipMaxImage)
      return {403, "your workspace doesn't share this image: " + std::string(clipfilter::kTooBig)};
    auto size = pngSize(image);
    if (!size) return {400, "need a PNG image"};
    // Checked before anything decodes it: a small file can claim a huge
    // picture.
    if (size->first > kClipMaxSide || size->second > kClipMaxSide ||
        uint64_t(size->first) * size->second > kClipMaxPixels)
      return {403, "your workspace doesn't share this image: " + std::string(clipfilter::kTooBig)};
    hash = sha256(image);
  } else if (auto v = rules.Allows(text); !v.ok) {
    return {403, "your workspace doesn't share this copy: " + std::string(v.reason)};
  }
  // Taken and remembered in one step, so the watcher sees it as known; put
  // back as it was when the clipboard can't be written, so the copy made
  // here before stays the one the watcher compares with.
  std::string oldLast;
  int64_t oldAt = 0;
  std::array<uint8_t, 32> oldImg{};
  {
    std::lock_guard l(clip_.mu);
    if (!(clip_.at < copyAt)) return {};
    if (isImage ? hash == clip_.lastImg : text == clip_.last) return {};
    oldLast = clip_.last;
    oldAt = clip_.at;
    oldImg = clip_.lastImg;
    if (isImage) {
      clip_.lastImg = hash;
      clip_.last.clear();
    } else {
      clip_.last = text;
      clip_.lastImg = {};
    }
    clip_.at = copyAt;
  }
  auto wrote = isImage ? app_.shell().setClipboardImage(image) : app_.shell().setClipboardText(text);
  if (!wrote) {
    std::lock_guard l(clip_.mu);
    // Unless another copy came in meanwhile.
    if (clip_.at == copyAt && (isImage ? clip_.lastImg == hash : clip_.last == text)) {
      clip_.last = oldLast;
      clip_.at = oldAt;
      clip_.lastImg = oldImg;
    }
    return {500, "couldn't set the clipboard: " + wrote.error().message()};
  }
  return {};
}

clipAnswer ClipboardFeature::takeClip(std::string_view body) {
  if (body.size() > kClipMaxBody) return {400, "need some text or an image"};
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {400, "need some text or an image"};
  int64_t now = app_.nowMs(), at = json::intOr(*v, "at"), sent = json::intOr(*v, "sent");
  // The copy's age as the sender measured it; its clock is never trusted.
  int64_t local = (sent > 0 && at > 0 && sent >= at) ? now - (sent - at) : now;
  std::string text = json::stringOr(*v, "text"), image;
  if (auto img = json::stringOr(*v, "image"); !img.empty()) {
    auto png = base::base64Decode(img);
    if (!png) return {400, "need a PNG image"};
    image.assign(png->begin(), png->end());
    text.clear();
  }
  return applyClip(text, image, local);
}

// -- start-up, switches -----------------------------------------------------------

void ClipboardFeature::start() {
  http::ClientOptions o;
  o.noProxy = true;
  o.userAgent = "Velmora";
  peers_ = std::make_unique<http::Client>(o);
  std::string sim = app_.options().clipSim ? *app_.options().clipSim : envOr(kClipSimVar);
  if (!sim.empty()) {
    bool installed = app_.options().installedCopy ? app_.options().installedCopy() : runsFromInstallDir();
    // Its loopback ports are open to every account on the machine: never
    // in the copy everyone runs.
    if (installed) {
      app_.logf()("clipboard simulator: not in the installed app; run a build of your own");
    } else {
      clipSimOn_ = true;
      startClipSim();
    }
  }
  app_.shell().watchClipboard([this](ClipContent c) {
    // Off the window's thread: sharing reads files and the status. Copies
    // that come faster than they are shared (a viewer's flood of them)
    // wait one at a time, the latest in place of the others.
    copies_.post("copy", [this, c = std::move(c)]() mutable { clipboardCopied(std::move(c)); });
  });
}

void ClipboardFeature::stop() {
  copies_.close();
  reports_.close();
  sends_.close();
}

void ClipboardFeature::startClipSim() {
  http::ServerOptions o;
  o.headerTimeout = kClipSimHeaderWait;
  o.maxBodyBytes = kClipMaxBody;
  clipSim_ = std::make_unique<http::Server>(
      [this](http::ServerRequest& req, http::ServerResponse& res) {
        if (req.path != kClipPath) return res.text(404, "404 page not found\n");
        if (req.method != "POST") {
          res.headers.set("Allow", "POST");
          return res.text(405, "405 method not allowed\n");
        }
        clipAnswer a = takeClip(req.body);
        if (a.status == 204) {
          res.status = 204;
          return;
        }
        res.text(a.status, a.text + "\n");
      },
      o);
  if (auto p = clipSim_->listen(kClipSimListen); !p) app_.logf()("clipboard simulator: {}", p.error());
}

base::Result<Value> ClipboardFeature::SetSharedClipboard(bool on) {
  return written(app_.remoteFiles().updateSettings([&](desktop::RemoteSettings& s) { s.clipboardOff = !on; }));
}

base::Result<Value> ClipboardFeature::SetClipboardSend(bool on) {
  return written(app_.remoteFiles().updateSettings([&](desktop::RemoteSettings& s) { s.clipboardNoSend = !on; }));
}

base::Result<Value> ClipboardFeature::SetClipboardReceive(bool on) {
  return written(app_.remoteFiles().updateSettings([&](desktop::RemoteSettings& s) { s.clipboardNoReceive = !on; }));
}

base::Result<std::string> ClipboardFeature::ClipboardText() {
  // Read afresh: what the watcher last saw may be a text the clipboard no
  // longer holds.
  return app_.shell().clipboardText();
}

}  // namespace vintrel::desktop
