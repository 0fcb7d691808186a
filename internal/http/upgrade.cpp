#include "http/upgrade.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "base/text.h"
#include "http/beast_io.h"
#include "http/socket.h"
#include "http/tls_internal.h"
#include "http/url.h"

namespace vintrel::http {

namespace bhttp = boost::beast::http;

namespace {
constexpr size_t kMaxAnswerHeader = 16 << 10;
constexpr size_t kMaxErrorBody = 4096;
}  // namespace

base::Result<std::unique_ptr<Stream>> dialUpgrade(const base::Context& ctx, const UpgradeRequest& req) {
  std::string what = fmt::format("upgrade \"{}\"", req.url);
  auto u = parseURL(req.url);
  if (!u) return base::fail(base::Error(what + ": " + u.error().message()));
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "ws" && u->scheme != "wss")
    return base::failf("{}: unsupported protocol scheme \"{}\"", what, u->scheme);
  if (req.protocol.empty() || req.protocol.find_first_of("\r\n") != std::string::npos)
    return base::failf("{}: invalid upgrade protocol", what);

  auto now = std::chrono::steady_clock::now();
  auto deadline = now + req.timeout;
  auto wrap = [&](base::Error e) { return base::fail(req.bareErrors ? std::move(e) : std::move(e).wrap(what)); };
  auto ctxErr = [&] { return wrap(ctx.err()); };

  auto connectBy = deadline;
  if (req.connectTimeout.count() > 0) connectBy = std::min(deadline, now + req.connectTimeout);
  auto dialed = detail::dialTCP(ctx, u->host, u->effectivePort(), connectBy);
  if (!dialed) {
    if (ctx.done()) return ctxErr();
    return wrap(dialed.error());
  }
  std::unique_ptr<detail::SocketStream> s = std::move(*dialed);
  if (req.keepAlive.count() > 0) detail::setKeepAlive(s->core()->fd, req.keepAlive);
  auto reg = s->closeOnCancel(ctx);
  s->setDeadline(deadline);

  if (u->isTLS()) {
    auto sslctx = detail::clientSSLContext(req.tls);
    if (!sslctx) return wrap(sslctx.error());
    if (auto hs = s->handshakeClient(sslctx->get(), u->host); !hs) {
      if (ctx.done()) return ctxErr();
      return wrap(hs.error());
    }
  }

  bhttp::request<bhttp::empty_body> msg{bhttp::verb::get, u->requestTarget(), 11};
  uint16_t defPort = u->isTLS() ? 443 : 80;
  URL hostOnly = *u;
  if (hostOnly.port == defPort) hostOnly.port = 0;
  msg.set(bhttp::field::host, hostOnly.hostPort());
  msg.set(bhttp::field::connection, "Upgrade");
  msg.set(bhttp::field::upgrade, req.protocol);
  bool haveUA = false;
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return base::failf("{}: invalid header field {:?}", what, k);
    if (equalFold(k, "Host") || equalFold(k, "Connection") || equalFold(k, "Upgrade")) continue;
    haveUA = haveUA || equalFold(k, "User-Agent");
    msg.insert(k, v);
  }
  if (!haveUA) msg.set(bhttp::field::user_agent, "vintrel");
  std::ostringstream os;
  os << msg.base();
  if (auto w = s->write(os.str()); !w) {
    if (ctx.done()) return ctxErr();
    return wrap(w.error());
  }

  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxAnswerHeader);
  parser.body_limit(kMaxErrorBody);
  detail::BeastIO io(*s);
  boost::system::error_code ec;
  bhttp::read_header(io, buf, parser, ec);
  if (ec) {
    if (ctx.done()) return ctxErr();
    if (io.error()) return wrap(*io.error());
    return wrap(base::errorf("bad answer: {}", ec.message()));
  }
  int status = int(parser.get().result_int());
  if (status != 101) {
    // Read what fits of the error body, best effort.
    s->setReadDeadline(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
    if (!parser.is_done()) bhttp::read(io, buf, parser, ec);
    std::string body = parser.get().body();
    if (body.size() > kMaxErrorBody) body.resize(kMaxErrorBody);
    std::string reason(parser.get().reason());
    std::string text(base::trimSpace(body));
    return base::fail(
        base::errorf("{}: unexpected status {} {}{}", what, status, reason, text.empty() ? "" : ": " + text)
            .attach(StatusDetail(status, reason, body)));
  }
  if (buf.size()) {
    auto d = buf.data();
    s->unread(std::string(static_cast<const char*>(d.data()), d.size()));
  }
  reg.reset();
  if (ctx.done()) return ctxErr();
  s->setDeadline(std::nullopt);
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace vintrel::http
