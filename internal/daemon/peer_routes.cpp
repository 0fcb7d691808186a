// What the owner's other machines send the service on TCP 41115: files
// ("POST /drop/v0") and clipboard copies ("POST /clip/v0"), and the copies
// the dashboard announces.
#include <algorithm>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "client/service_calls.h"
#include "clipfilter/clipfilter.h"
#include "daemon/clip_inbox.h"
#include "daemon/clip_msg.h"
#include "daemon/drop_user.h"
#include "daemon/localapi.h"
#include "drop/drop.h"

namespace vintrel::daemon {

namespace json = base::json;

namespace {

constexpr std::string_view kClipPath = "/clip/v0";
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
constexpr char kPlace[] = "computer";

void plain(http::ServerResponse& res, int status, std::string_view text) { res.text(status, std::string(text) + "\n"); }

int64_t nowMs(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// Why a copy isn't kept here (the status and the sentence), or nothing.
struct refusal {
  int status = 0;
  std::string text;
};

// The checks on a copy's content, the same for a peer's and the
// dashboard's.
std::optional<refusal> checkCopy(const std::string& text, const std::string& image, const clipfilter::Rules& rules) {
  if ((text.empty() && image.empty()) || text.size() > kClipMaxText) return refusal{400, "need some text or an image"};
  if (!image.empty()) {
    if (rules.NoImages)
      return refusal{403, "your workspace doesn't share this image: " + std::string(clipfilter::kKindNotShared)};
    if (image.size() > kClipMaxImage)
      return refusal{403, "your workspace doesn't share this image: " + std::string(clipfilter::kTooBig)};
    if (!looksPNG(image)) return refusal{400, "need a PNG image"};
    return std::nullopt;
  }
  if (auto v = rules.Allows(text); !v.ok)
    return refusal{403, "your workspace doesn't share this copy: " + std::string(v.reason)};
  return std::nullopt;
}

uint32_t be32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

}  // namespace

bool clipStreams(const http::ServerRequest& req) { return req.method == "POST" && req.path == kClipPath; }

bool looksPNG(std::string_view b) {
  // The signature, then the IHDR chunk (13 bytes) with a size that isn't zero.
  if (b.size() < 8 + 8 + 13 || !b.starts_with(kPNGSignature)) return false;
  return be32(b, 8) == 13 && b.substr(12, 4) == "IHDR" && be32(b, 16) != 0 && be32(b, 20) != 0;
}

void clipInbox::request(http::ServerRequest& req, http::ServerResponse& res) {
  bool drop = req.path == drop::kPath, clip = req.path == kClipPath;
  if (!drop && !clip) return plain(res, 404, "404 page not found");
  if (req.method != "POST") {
    res.headers.set("Allow", "POST");
    return plain(res, 405, "405 method not allowed");
  }
  if (drop) return receiveDrop(req, res);
  receiveClip(req, res);
}

void clipInbox::receiveClip(http::ServerRequest& req, http::ServerResponse& res) {
  std::string from;
  clipfilter::Rules rules;
  {
    std::lock_guard l(mu_);
    const clipView& v = view_;
    const clipView::peer* p = v.ownPeer(req.remote.ip);
    if (!p) return plain(res, 403, "only your own machines share a clipboard");
    if (v.has("clip-rules") && !v.has("clip-from:" + req.remote.ip))
      return plain(res, 403, "your workspace's access rules don't share copies from that computer with this one");
    if (!v.sharingOn()) return plain(res, 403, "the shared clipboard is off here");
    from = p->name;
    rules = clipfilter::FromFeatures(v.features);
  }
  // One large copy (a picture) at a time, decoded as it comes: a copy holds
  // only the bytes it keeps, and many at once can't take the memory.
  std::optional<uint64_t> length = req.bodyReader ? req.bodyReader->length() : std::optional<uint64_t>(req.body.size());
  if (length && *length > kClipMaxBody) {
    res.closeConnection = true;
    return plain(res, 400, "need some text or an image");
  }
  std::unique_lock slot(bigCopy_, std::defer_lock);
  if (length && *length > kClipSmallBody) {
    auto until = std::chrono::steady_clock::now() + kClipBigWait;
    while (!slot.try_lock_for(kClipSlotPoll))
      if (req.ctx.done() || std::chrono::steady_clock::now() > until)
        return plain(res, 503, "busy taking another copy: send it again in a moment");
  }
  size_t given = 0;
  bodyRead read = [&req, &given](char* buf, size_t n) -> base::Result<size_t> {
    if (req.bodyReader) return req.bodyReader->read(buf, n);
    n = std::min(n, req.body.size() - given);
    std::copy_n(req.body.data() + given, n, buf);
    given += n;
    return n;
  };
  auto msg = readClipMsg(read, kClipMaxBody, kClipMaxText, length.value_or(0));
  if (!msg) {
    res.closeConnection = true;
    if (msg.error().is(ErrClipImageNotBase64)) return plain(res, 400, "need a PNG image");
    return plain(res, 400, "need some text or an image");
  }
  ClipCopy c;
  c.text = std::move(msg->text);
  if (!msg->image.empty()) {
    c.image = std::move(msg->image);
    c.text.clear();  // an image copy's text is ignored
  }
  if (auto no = checkCopy(c.text, c.image, rules)) return plain(res, no->status, no->text);
  c.at = localCopyTime(nowMs(h_.clock()), msg->at, msg->sent);
  c.from = from;
  c.senderAt = msg->at;
  bool kept = copies_.keep(c, h_.clock(), true);
  // The store has its own; the next large copy may come.
  c = ClipCopy{c.seq};
  if (slot.owns_lock()) slot.unlock();
  // The app that pastes it answers for this machine: the user's switches
  // and the clipboard are its.
  if (kept) {
    auto o = copies_.outcome(req.ctx, h_.clock(), c.seq, kClipAppTakes, kClipAppAnswers);
    if (o && o->status != 204) return plain(res, o->status, o->text);
  }
  res.status = 204;
}

void clipInbox::receiveDrop(http::ServerRequest& req, http::ServerResponse& res) {
  auto place = dropPlaceNow();
  if (!place) return plain(res, 500, "can't save files here: " + place.error().message());
  const dropUser* user = &place->user;
  // Its notification and report have their place before it is saved.
  auto afterwards = afterSaves_.reserve(req.remote.ip);
  if (!afterwards) return plain(res, 503, "it's taking in too many files at once: send this one again in a minute");
  struct savedFile {
    std::string path, from;
    uint64_t size = 0;
  };
  std::optional<savedFile> saved;
  {
    // Everything the receiver does on disk, it does as the user.
    actingAs as(*user);
    if (!as.failure().empty()) return plain(res, 500, "can't save files here: " + as.failure());
    drop::Receiver rx;
    rx.Allow = [this](const std::string& ip) {
      std::lock_guard l(mu_);
      const clipView::peer* p = view_.ownPeer(ip);
      if (!p) return drop::Admission{"", false, fmt::format("only your own devices can send files to this {}", kPlace)};
      if (view_.has("file-drops-off"))
        return drop::Admission{"", false, "your workspace has turned sending files off"};
      return drop::Admission{p->name, true, ""};
    };
    rx.Dir = [&]() -> base::Result<std::string> { return place->folder; };
    rx.Owner = [&]() -> std::optional<drop::Owner> { return drop::Owner{int(user->uid), int(place->group)}; };
    // No task may start here: it would keep this thread's identity.
    rx.Saved = [&](const std::string& path, const std::string& from, uint64_t size) { saved = {path, from, size}; };
    rx.ServeHTTP(req, res);
  }
  if (!saved) return;
  // The sender hears where it went: with nobody signed in, to the admins.
  if (place->forAdmins) res.headers.set(std::string(drop::kForHeader), drop::kForAdmins);
  std::string name = saved->path.substr(saved->path.rfind('/') + 1);
  const base::Logger& logf = h_.logger();
  logf("file drop: saved {} from {} ({})", saved->path, saved->from, drop::sizeText(int64_t(saved->size)));
  uint64_t seq = drops_.add(DropNote{0, uint32_t(user->uid), name, saved->from, saved->path, saved->size, false});
  auto due = h_.clock().monotonic() + kDropAppTakes;
  afterSaves_.add(std::move(*afterwards), [this, u = *user, s = *saved, name, seq, due](const base::Context& ctx) {
    {
      auto [rctx, cancel] = base::withTimeout(ctx, kDropReportLimit);
      base::ScopedCancel done(cancel);
      if (auto r = client::ReportDrop(rctx, h_.stateDir(), s.from, name, int64_t(s.size)); !r)
        h_.logger()("file drop: report: {}", r.error());
    }
    // One notification: the user's app shows it when it takes the file in
    // time, else the service does.
    auto left = std::max(base::Duration(0), base::Duration(due - h_.clock().monotonic()));
    if (!drops_.unclaimed(ctx, h_.clock(), seq, left)) return;
    std::string title = name + " from " + s.from, body = std::string("Saved in ") + kDropFolder;
    std::string why = notify ? notify(u, title, body) : notifyUser(u, title, body);
    if (!why.empty() && why != kNoDesktopSession) h_.logger()("file drop: notification: {}", why);
  });
}

void clipInbox::fetchWebClip(const base::Context& ctx, const std::string& id) {
  auto [fctx, cancel] = base::withTimeout(ctx, kWebClipFetchLimit);
  base::ScopedCancel done(cancel);
  const base::Logger& logf = h_.logger();
  auto w = client::FetchWebClip(fctx, h_.stateDir(), id);
  if (!w) {
    logf("shared clipboard: from the dashboard: {}", w.error());
    return;
  }
  clipfilter::Rules rules;
  {
    std::lock_guard l(mu_);
    rules = clipfilter::FromFeatures(view_.features);
  }
  ClipCopy c;
  if (!w->image.empty()) {
    c.image.assign(w->image.begin(), w->image.end());
  } else {
    c.text = w->text;
  }
  if (auto no = checkCopy(c.text, c.image, rules)) {
    logf("shared clipboard: from the dashboard: {}", no->text);
    return;
  }
  c.at = nowMs(h_.clock());
  c.from = kFromDashboard;
  copies_.keep(c, h_.clock());
}

}  // namespace vintrel::daemon
