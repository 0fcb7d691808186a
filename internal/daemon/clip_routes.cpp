// The local API's shared-clipboard and file-drop routes: copies made here
// and files received here reported to the coordination server, and the
// dashboard's web clips fetched for the desktop app.
#include "base/codec.h"
#include "base/text.h"
#include "client/service_calls.h"
#include "daemon/daemon.h"
#include "daemon/localapi.h"
#include "http/url.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr size_t kClipBodyLimit = 2878120;
constexpr size_t kDropBodyLimit = 2048;
constexpr auto kReportLimit = std::chrono::seconds(15);
constexpr auto kWebClipLimit = std::chrono::seconds(30);

const base::Sentinel ErrClipBodyTooLarge{"http: request body too large"};

// The clipboard route's body, read here so that its own limit holds however
// large the body is.
base::Result<std::string> clipBody(const http::ServerRequest& req) {
  if (!req.bodyReader) {
    if (req.body.size() > kClipBodyLimit) return base::fail(ErrClipBodyTooLarge);
    return req.body;
  }
  auto len = req.bodyReader->length();
  if (len && *len > kClipBodyLimit) return base::fail(ErrClipBodyTooLarge);
  std::string body(size_t(len.value_or(0)), '\0');
  for (size_t got = 0; got < body.size();) {
    VASSIGN(size_t n, req.bodyReader->read(body.data() + got, body.size() - got));
    if (n == 0) return base::fail(base::Error("unexpected EOF"));
    got += n;
  }
  return body;
}

}  // namespace

bool clipBodyStreamed(const http::ServerRequest& req) {
  return req.method == "POST" && req.path == "/localapi/v0/clipboard";
}

void clipRoutes(http::Router& r, Daemon& d) {
  r.handle("POST", "/localapi/v0/clipboard", [&d](http::ServerRequest& req, http::ServerResponse& res) {
    // A body that doesn't decode is refused with the decoder's own words,
    // also one larger than the server holds for other routes.
    auto body = clipBody(req);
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
    if (auto ok = client::ReportClip(ctx, d.opts.StateDir, json::stringOr(*v, "text"), image); !ok)
      return writeError(res, 409, ok.error().message());
    res.status = 204;
  });

  r.handle("GET", "/localapi/v0/clipboard/{id}", [&d](http::ServerRequest& req, http::ServerResponse& res) {
    auto [ctx, cancel] = base::withTimeout(req.ctx, kWebClipLimit);
    base::ScopedCancel done(cancel);
    // The router hands the segment over as it came, escaped.
    std::string id;
    if (!http::pathUnescape(req.param("id"), id)) return writeError(res, 400, "bad request");
    auto clip = client::FetchWebClip(ctx, d.opts.StateDir, id);
    if (!clip) return writeError(res, 502, clip.error().message());
    writeJSON(res, 200, clip->toJSON());
  });

  // Copies from the owner's other machines are taken by the Velmora app on
  // TCP 41115 of the mesh address; the service keeps none of its own.
  r.handle("GET", "/localapi/v0/clip-inbox", [](http::ServerRequest&, http::ServerResponse& res) {
    writeError(res, 409, ErrNoClipInbox.text());
  });

  r.handle("POST", "/localapi/v0/drops", [&d](http::ServerRequest& req, http::ServerResponse& res) {
    // Decoded as far as it goes.
    jsonBody b = readBody(req, res, kDropBodyLimit);
    std::string from, name;
    int64_t size = 0;
    if (b.value) {
      from = json::stringOr(*b.value, "from");
      name = json::stringOr(*b.value, "name");
      size = json::intOr(*b.value, "size");
    }
    auto [ctx, cancel] = base::withTimeout(req.ctx, kReportLimit);
    base::ScopedCancel done(cancel);
    if (auto ok = client::ReportDrop(ctx, d.opts.StateDir, from, name, size); !ok)
      return writeError(res, 502, ok.error().message());
    res.status = 204;
  });
}

}  // namespace vintrel::daemon
