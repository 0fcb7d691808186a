#include "terminal/terminal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"
#include "http/upgrade.h"
#include "http/url.h"

namespace vintrel::terminal {

namespace {

auto steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

// Frames are read through 4096 bytes of buffer, so that the small header
// reads cost no system call each and bytes that came behind the upgrade
// answer are read first.
class Conn::bufReader final : public Reader {
 public:
  explicit bufReader(http::Stream* s) : s_(s) {}
  base::Status readFull(void* out, size_t n) override {
    auto* p = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < n) {
      if (r_ < w_) {
        size_t k = std::min(n - got, w_ - r_);
        std::memcpy(p + got, buf_.data() + r_, k);
        r_ += k;
        got += k;
        continue;
      }
      r_ = w_ = 0;
      // Large payloads go straight to their buffer.
      bool direct = n - got >= buf_.size();
      auto k = direct ? s_->read(p + got, n - got) : s_->read(buf_.data(), buf_.size());
      if (!k) {
        if (k.error().is(http::ErrEOF) && got > 0) return base::fail(http::ErrUnexpectedEOF);
        return base::fail(k.error());
      }
      if (direct)
        got += *k;
      else
        w_ = *k;
    }
    return {};
  }

 private:
  http::Stream* s_;
  std::array<uint8_t, 4096> buf_;
  size_t r_ = 0, w_ = 0;
};

Conn::Conn(std::unique_ptr<http::Stream> s) : conn_(std::move(s)), br_(std::make_unique<bufReader>(conn_.get())) {}

Conn::~Conn() { Close(); }

base::Status Conn::Write(uint8_t type, std::span<const uint8_t> payload) {
  std::lock_guard l(wmu_);
  VTRY(encodeFrame(wbuf_, type, payload));
  conn_->setWriteDeadline(steadyNow() + kWriteTimeout);
  return conn_->write(wbuf_.data(), wbuf_.size());
}

base::Status Conn::WriteData(std::span<const uint8_t> payload) {
  while (!payload.empty()) {
    size_t n = std::min(payload.size(), kMaxPayload);
    VTRY(Write(kFrameData, payload.first(n)));
    payload = payload.subspan(n);
  }
  return {};
}

base::Result<Frame> Conn::Read(base::Duration limit) {
  conn_->setReadDeadline(steadyNow() + limit);
  return ReadFrame(*br_, buf_);
}

void Conn::Close() { conn_->close(); }

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& serverURL,
                                         const std::string& nodeToken, const std::string& sessionId,
                                         const http::TLSOptions& tls) {
  auto u = http::parseURL(serverURL);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return base::failf("terminal: bad URL {}", base::quote(serverURL));
  // A shell must never travel in the clear beyond this machine.
  if (!u->isTLS() && !http::isLoopbackHost(u->host))
    return base::failf("terminal: plain http is allowed only for a coordination server on this machine; use an "
                       "https URL instead of {}",
                       base::quote(serverURL));
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/machine/terminal/" + http::pathEscape(sessionId);

  http::UpgradeRequest req;
  req.url = fmt::format("{}://{}{}", u->scheme, u->hostPort(), path);
  req.protocol = kUpgradeToken;
  req.headers.add("Authorization", "Bearer " + nodeToken);
  req.tls = tls;
  req.connectTimeout = kConnectTimeout;
  req.timeout = kConnectTimeout + kUpgradeTimeout;
  req.keepAlive = kTCPKeepAlive;
  req.bareErrors = true;
  auto s = http::dialUpgrade(ctx, req);
  if (!s) {
    if (auto* st = s.error().as<http::StatusDetail>()) {
      std::string body = st->body.substr(0, kRefusalBodyLimit);
      std::string msg(base::trimSpace(body));
      return base::fail(base::Error(ErrRefused, fmt::format("terminal: the coordinator refused ({}): {}", st->status, msg))
                            .attach(RefusedError(st->status, msg)));
    }
    return base::fail(s.error());
  }
  return std::make_unique<Conn>(std::move(*s));
}

}  // namespace vintrel::terminal
