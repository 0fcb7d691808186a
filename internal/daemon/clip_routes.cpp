// The local API's shared-clipboard and file-drop routes: copies made here
// and files received here reported to the coordination server, the
// dashboard's web clips fetched for the desktop app, and the service's
// clipboard inbox and the files it received, for the desktop app.
#include <algorithm>
#include <charconv>

#include "base/codec.h"
#include "base/text.h"
#include "client/service_calls.h"
#include "daemon/access.h"
#include "daemon/clip_inbox.h"
#include "daemon/localapi.h"
#include "http/url.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr size_t kPastedTextMost = 512;
constexpr auto kReportLimit = std::chrono::seconds(15);
constexpr auto kWebClipLimit = std::chrono::seconds(30);

}  // namespace

base::Result<std::string> wholeBody(const http::ServerRequest& req) {
  if (!req.bodyReader) return req.body;
  // The server held the length to the route's limit.
  auto len = req.bodyReader->length();
  std::string body(size_t(len.value_or(0)), '\0');
  for (size_t got = 0; got < body.size();) {
    VASSIGN(size_t n, req.bodyReader->read(body.data() + got, body.size() - got));
    if (n == 0) return base::fail(base::Error("unexpected EOF"));
    got += n;
  }
  return body;
}

bool clipBodyStreamed(const http::ServerRequest& req) {
  return req.method == localapi::kClipboard.method && req.path == localapi::kClipboard.path;
}

void clipInbox::routes(apiRouter& r) {
  r.handle(localapi::kClipboard, [this](http::ServerRequest& req, http::ServerResponse& res) {
    // A body that doesn't decode is refused with the decoder's own words.
    auto body = wholeBody(req);
    if (!body) {
      res.closeConnection = true;
      return writeError(res, 400, body.error().message());
    }
    if (base::trimSpace(*body).empty()) return writeError(res, 400, "EOF");
    auto v = json::parse(*body);
    if (!v) return writeError(res, 400, v.error().message());
    if (!v->is_object()) return writeError(res, 400, "want a JSON object with text or image");
    base::Bytes image;
    if (auto img = json::getString(*v, "image"); img && !img->empty()) {
      auto b = base::base64Decode(*img);
      if (!b) return writeError(res, 400, b.error().message());
      image = std::move(*b);
    }
    auto [ctx, cancel] = base::withTimeout(req.ctx, kReportLimit);
    base::ScopedCancel done(cancel);
    if (auto ok = client::ReportClip(ctx, h_.stateDir(), json::stringOr(*v, "text"), image); !ok)
      return writeError(res, 409, ok.error().message());
    res.status = 204;
  });

  // A copy the dashboard made for the user at the screen: theirs and
  // root's to fetch, as the copies from the other machines.
  r.handle(localapi::kClipboardItem, [this](http::ServerRequest& req, http::ServerResponse& res) {
    if (auto no = screenUserProblem(req); !no.empty()) return writeError(res, 403, no);
    auto [ctx, cancel] = base::withTimeout(req.ctx, kWebClipLimit);
    base::ScopedCancel done(cancel);
    // The router hands the segment over as it came, escaped.
    std::string id;
    if (!http::pathUnescape(req.param("id"), id)) return writeError(res, 400, "bad request");
    auto clip = client::FetchWebClip(ctx, h_.stateDir(), id);
    if (!clip) return writeError(res, 502, clip.error().message());
    writeJSON(res, 200, clip->toJSON());
  });

  // The newest copy from the owner's other machines or the dashboard after
  // the seq "after", waiting up to "wait" seconds (0 to 50) for one. Only
  // for the user at the screen, whose clipboard they go to.
  r.handle(localapi::kClipInbox, [this](http::ServerRequest& req, http::ServerResponse& res) {
    if (auto no = screenUserProblem(req); !no.empty()) return writeError(res, 403, no);
    uint64_t after = 0;
    int64_t wait = 0;
    std::string a = req.queryValue("after"), w = req.queryValue("wait");
    std::from_chars(a.data(), a.data() + a.size(), after);
    std::from_chars(w.data(), w.data() + w.size(), wait);
    // "pastes": the caller puts what it gets on the clipboard and answers
    // how it went (POST below).
    bool pastes = req.queryValue("pastes") == "1";
    auto copy = next(req.ctx, after, std::chrono::seconds(std::clamp<int64_t>(wait, 0, 50)), pastes);
    Value v = Value::object();
    v["copy"] = nullptr;
    if (copy) {
      Value c = Value::object();
      c["seq"] = copy->seq;
      c["text"] = copy->text;
      if (!copy->image.empty()) c["image"] = base::base64Encode(copy->image);
      c["at"] = copy->at;
      c["from"] = copy->from;
      v["copy"] = std::move(c);
    }
    writeJSON(res, 200, v);
  });

  // How the app that pasted copy {seq} answered: {"status": 204, 400, 403
  // or 500, "error": the sentence}. Its sender hears it; a refused copy
  // isn't kept.
  r.handle(localapi::kClipPasted, [this](http::ServerRequest& req, http::ServerResponse& res) {
    if (auto no = screenUserProblem(req); !no.empty()) return writeError(res, 403, no);
    jsonBody b = readBody(req);
    if (!b.value || !b.value->is_object()) return writeError(res, 400, "bad request");
    uint64_t seq = 0;
    std::string s = req.param("seq");
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seq);
    int64_t status = json::intOr(*b.value, "status");
    std::string text = json::stringOr(*b.value, "error");
    bool known = status == 204 || status == 400 || status == 403 || status == 500;
    if (text.size() > kPastedTextMost) text = std::string(base::cutUTF8(text, kPastedTextMost));
    if (ec != std::errc() || end != s.data() + s.size() || !known || (status != 204 && text.empty()))
      return writeError(res, 400, "want the copy's number, a status of 204, 400, 403 or 500, and the refusal's text");
    pasted(seq, clipOutcome{int(status), status == 204 ? "" : text});
    res.status = 204;
  });

  // The files saved here lately for the caller's user, after the seq
  // "after", waiting up to "wait" seconds (0 to 50) for one; without
  // "after", only the newest seq. The paths lie in the user's home: no
  // other user hears of them.
  r.handle(localapi::kDropInbox, [this](http::ServerRequest& req, http::ServerResponse& res) {
    auto uid = callerUID(req.remote, req.local);
    if (!uid) return writeError(res, 403, "can't tell which user is asking: " + uid.error().message());
    Value v = Value::object();
    Value list = Value::array();
    std::string a = req.queryValue("after"), w = req.queryValue("wait");
    if (a.empty()) {
      v["last"] = lastDrop();
    } else {
      uint64_t after = 0;
      int64_t wait = 0;
      std::from_chars(a.data(), a.data() + a.size(), after);
      std::from_chars(w.data(), w.data() + w.size(), wait);
      auto [notes, last] = nextDrops(req.ctx, *uid, after, std::chrono::seconds(std::clamp<int64_t>(wait, 0, 50)));
      v["last"] = last;
      for (const auto& n : notes)
        list.push_back(Value{{"seq", n.seq}, {"name", n.name}, {"from", n.from}, {"path", n.path}, {"size", n.size},
                             {"notified", n.notified}});
    }
    v["drops"] = std::move(list);
    writeJSON(res, 200, v);
  });

  r.handle(localapi::kDrops, [this](http::ServerRequest& req, http::ServerResponse& res) {
    // Decoded as far as it goes.
    jsonBody b = readBody(req);
    std::string from, name;
    int64_t size = 0;
    if (b.value) {
      from = json::stringOr(*b.value, "from");
      name = json::stringOr(*b.value, "name");
      size = json::intOr(*b.value, "size");
    }
    auto [ctx, cancel] = base::withTimeout(req.ctx, kReportLimit);
    base::ScopedCancel done(cancel);
    if (auto ok = client::ReportDrop(ctx, h_.stateDir(), from, name, size); !ok)
      return writeError(res, 502, ok.error().message());
    res.status = 204;
  });
}

}  // namespace vintrel::daemon
