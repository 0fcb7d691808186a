#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/shares.h"
#include "http/beast_io.h"
#include "http/socket.h"
#include "http/tls_internal.h"
#include "http/url.h"

namespace vintrel::http {

namespace bhttp = boost::beast::http;

namespace {

bool safeHeaderText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 64 << 20;
// Connections closed to make room whose threads haven't ended yet, at
// most (a quarter of the cap, at least this many): past it a new one is
// refused at once, so however fast connections come and go, a server
// never runs more threads than its cap and these.
constexpr size_t kShedLeast = 16;

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string statusLineText(int status) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status)));
  return std::string(reason.data(), reason.size());
}

// The body of a streamed request: what the header read left in the
// buffer, then the connection, never past Content-Length.
class StreamedBody final : public BodyReader {
 public:
  StreamedBody(Stream& s, boost::beast::flat_buffer& buf, std::optional<uint64_t> len, bool expectContinue,
               base::Duration timeout, size_t minBytes, base::Duration window)
      : s_(s), buf_(buf), len_(len), left_(len.value_or(0)), continue_(expectContinue), timeout_(timeout),
        minBytes_(minBytes), window_(window), windowStart_(std::chrono::steady_clock::now()) {}

  std::optional<uint64_t> length() const override { return len_; }
  // True when the whole body was read (a body without a length never is,
  // unless it was empty by the header's word).
  bool whole() const { return len_ && left_ == 0; }

  base::Result<size_t> read(void* p, size_t n) override {
    if (left_ == 0 || n == 0) return size_t(0);
    n = size_t(std::min<uint64_t>(n, left_));
    if (buf_.size() > 0) {
      size_t k = std::min(n, buf_.size());
      std::memcpy(p, buf_.data().data(), k);
      buf_.consume(k);
      left_ -= k;
      return k;
    }
    if (continue_) {
      continue_ = false;
      VTRY(s_.write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
    }
    auto now = std::chrono::steady_clock::now();
    std::optional<base::SteadyTime> by;
    if (timeout_.count()) by = now + timeout_;
    bool rateBound = false;
    if (minBytes_ && window_.count()) {
      // A window that got its share starts the next one.
      if (windowGot_ >= minBytes_) {
        windowStart_ = now;
        windowGot_ = 0;
      }
      if (!by || windowStart_ + window_ <= *by) {
        by = windowStart_ + window_;
        rateBound = true;
      }
    }
    s_.setReadDeadline(by);
    auto r = s_.read(p, n);
    if (!r) {
      if (r.error().is(ErrEOF)) return base::fail(ErrUnexpectedEOF);
      if (rateBound && r.error().is(ErrIOTimeout)) return base::fail(ErrBodyTooSlow);
      return base::fail(std::move(r).error());
    }
    left_ -= *r;
    windowGot_ += *r;
    return *r;
  }

 private:
  Stream& s_;
  boost::beast::flat_buffer& buf_;
  std::optional<uint64_t> len_;
  uint64_t left_;
  bool continue_;
  base::Duration timeout_;
  size_t minBytes_;
  base::Duration window_;
  base::SteadyTime windowStart_;
  size_t windowGot_ = 0;
};

// Writes one answer: header from the response, then the body unless the
// request was HEAD.
base::Status writeAnswer(Stream& s, int version, int status, const Headers& hs, const std::string& body, bool head,
                         bool keepAlive, const base::Logger& log) {
  bhttp::response<bhttp::empty_body> msg;
  msg.version(11);
  msg.result(unsigned(status));
  if (statusLineText(status) == "<unknown-status>") msg.reason("Status");
  for (const auto& [k, v] : hs) {
    if (k.empty() || !safeHeaderText(k) || !safeHeaderText(v) || k.find(':') != std::string::npos) {
      log("http: dropped a malformed answer header {:?}", k);
      continue;
    }
    if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding")) continue;
    if (equalFold(k, "Connection") && status != 101) continue;
    msg.insert(k, v);
  }
  if (bodyAllowed(status)) msg.set(bhttp::field::content_length, std::to_string(body.size()));
  if (status != 101) {
    if (!keepAlive)
      msg.set(bhttp::field::connection, "close");
    else if (version == 10)
      msg.set(bhttp::field::connection, "keep-alive");
  }
  std::ostringstream os;
  os << msg.base();
  std::string out = os.str();
  if (!head && bodyAllowed(status)) out += body;
  return s.write(out);
}

}  // namespace

std::string ServerRequest::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string ServerRequest::queryValue(std::string_view key) const { return http::queryValue(query, key); }

void ServerResponse::text(int s, std::string b) {
  status = s;
  headers.set("Content-Type", "text/plain; charset=utf-8");
  body = std::move(b);
}

void ServerResponse::json(int s, std::string b) {
  status = s;
  headers.set("Content-Type", "application/json");
  body = std::move(b);
}

void ServerResponse::upgrade(std::string protocol, TakeOver fn) {
  status = 101;
  headers.set("Connection", "Upgrade");
  headers.set("Upgrade", protocol);
  body.clear();
  mode_ = Mode::upgrade;
  takeOver_ = std::move(fn);
}

void ServerResponse::hijack(TakeOver fn) {
  mode_ = Mode::hijack;
  takeOver_ = std::move(fn);
}

base::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return base::failf("address {:?}: want [host]:port", std::string(hp));
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    size_t c = hp.rfind(':');
    if (c == std::string_view::npos) return base::failf("address {:?}: missing port", std::string(hp));
    host = hp.substr(0, c);
    port = hp.substr(c + 1);
    if (host.find(':') != std::string_view::npos)
      return base::failf("address {:?}: IPv6 addresses need brackets", std::string(hp));
  }
  if (port.empty()) return base::failf("address {:?}: missing port", std::string(hp));
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || (v = v * 10 + unsigned(c - '0')) > 65535)
      return base::failf("address {:?}: invalid port", std::string(hp));
  }
  return std::pair{std::string(host), uint16_t(v)};
}

// ---- Server ----

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  enum class ConnState { starting, idle, active, taken };
  struct Conn {
    uint64_t id = 0;  // grows with age
    std::shared_ptr<detail::SocketCore> core;
    ConnState state = ConnState::starting;
    // A request of this connection passed the screen (or, without one, was
    // read whole): it has shown it belongs here.
    bool trusted = false;
    // Closed to make room; no longer counted against the cap.
    bool shed = false;
    // Whom it comes from (ServerOptions::sourceOf).
    std::string source;
  };
  struct Listener {
    int fd = -1;
    std::shared_ptr<detail::SSLCtxPtr> ssl;
    std::thread thread;
  };

  Handler handler;
  ServerOptions opts;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  size_t shedConns = 0;  // in conns, closed and still ending
  std::vector<Listener> listeners;
  uint64_t nextId = 1;
  bool stopping = false;
  bool stopped = false;
  // Why a listener stopped accepting, when it wasn't told to.
  std::optional<base::Error> failure;
  base::EventFd stopFd, watcherStopFd;

  // Every request's context descends from this one; it ends when the grace
  // period of stop() is over.
  base::Context root = base::Context::background();
  base::CancelFn cancelRoot;

  // Watches sockets whose request is being handled for the client hanging up.
  int epollFd = epoll_create1(EPOLL_CLOEXEC);
  std::map<uint64_t, base::CancelFn> watched;
  std::thread watcher;

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {
    std::tie(root, cancelRoot) = base::withCancel(base::Context::background());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, watcherStopFd.fd(), &ev);
  }
  ~Impl() { ::close(epollFd); }

  // False when its thread can't start.
  bool startWatcher() {
    try {
      watcher = std::thread([this] { watchHangUps(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void watchHangUps() {
    epoll_event evs[32];
    for (;;) {
      int n = epoll_wait(epollFd, evs, 32, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) return;
        base::CancelFn c;
        {
          std::lock_guard l(mu);
          if (auto it = watched.find(id); it != watched.end()) c = it->second;
        }
        if (c) c();
      }
    }
  }

  void watch(uint64_t id, int fd, base::CancelFn c) {
    std::lock_guard l(mu);
    watched[id] = std::move(c);
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
  }
  void unwatch(uint64_t id, int fd) {
    std::lock_guard l(mu);
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    watched.erase(id);
  }

  // Marks the connection as one that showed it belongs here; false when it
  // was shed meanwhile.
  bool setTrusted(Conn& c) {
    std::lock_guard l(mu);
    if (c.shed) return false;
    c.trusted = true;
    return true;
  }

  // Whether the connection shows nothing it could be served for: its thread
  // waits for the client, and whatever the client sent was read. One whose
  // thread hasn't got to what came yet (not started, still parsing, about to
  // wake) is still unsettled, however late that thread runs.
  static bool showsNothing(const Conn& c) {
    short w = c.core->waitingFor.load();
    if (w == POLLOUT) return true;  // the client doesn't take its answer
    if (w != POLLIN) return false;
    pollfd p{c.core->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  enum class Room { made, later, none };

  // At the cap, makes room by closing, oldest first within each kind: a
  // connection whose client doesn't take its answer, else one that never
  // showed it belongs here, else an idle one; the last two only once they
  // show nothing. later: none qualifies, but one of the last two kinds is
  // still unsettled. none: every connection is busy with a request.
  // Called with mu held. With only set, looks at that source's
  // connections alone.
  Room makeRoomLocked(const std::string* only = nullptr) {
    std::shared_ptr<Conn> untrusted, idle;
    bool unsettled = false;
    for (auto& [id, c] : conns) {
      if (c->shed || c->state == ConnState::taken) continue;
      if (only && c->source != *only) continue;
      if (c->core->waitingFor.load() == POLLOUT) {
        shed(*c);
        return Room::made;
      }
      if (c->trusted && c->state != ConnState::idle) continue;
      if (!showsNothing(*c)) {
        unsettled = true;
      } else if (!c->trusted) {
        if (!untrusted) untrusted = c;
      } else if (!idle) {
        idle = c;
      }
    }
    if (auto& c = untrusted ? untrusted : idle) {
      shed(*c);
      return Room::made;
    }
    return unsettled ? Room::later : Room::none;
  }

  void shed(Conn& c) {
    c.shed = true;
    shedConns++;
    c.core->close();
  }

  // Marks the connection idle; false when the server is stopping and the
  // connection should end instead.
  bool setState(Conn& c, ConnState s) {
    std::lock_guard l(mu);
    if (s == ConnState::idle && stopping) return false;
    c.state = s;
    return true;
  }

  void failed(base::Error e) {
    {
      std::lock_guard l(mu);
      if (stopping || failure) return;
      failure = std::move(e);
    }
    cv.notify_all();
  }

  // Whether accept's error is about one connection or a lack of resources,
  // so the listener can go on.
  static bool passingAcceptError(int err) {
    switch (err) {
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EFAULT:
      case EOPNOTSUPP:
        return false;
      default:
        return true;
    }
  }

  void acceptLoop(int fd, std::shared_ptr<detail::SSLCtxPtr> ssl) {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stopFd.fd(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        failed(base::sysError("poll listener", errno));
        return;
      }
      if (p[1].revents) return;
      int cfd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        int err = errno;
        if (!passingAcceptError(err)) {
          failed(base::sysError("accept", err));
          return;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          opts.log("http: accept: {}", strerror(err));
          std::this_thread::sleep_for(50ms);
        }
        continue;
      }
      admit(cfd, ssl, sourceOf(cfd));
    }
  }

  // Serves a connection accepted elsewhere, as a listener would. Never
  // waits: the caller may be sorting everyone's connections.
  void serveFd(int fd, std::shared_ptr<detail::SSLCtxPtr> ssl) { admit(fd, ssl, sourceOf(fd)); }

  std::string sourceOf(int fd) {
    if (!opts.sourceOf) return "";
    return opts.sourceOf(detail::peerEndpoint(fd), detail::localEndpoint(fd));
  }

  // Takes the connection under the cap and the shares, or answers it at
  // once. Its place is taken in the same step as it is found, so the cap
  // holds however many callers admit at once.
  void admit(int fd, const std::shared_ptr<detail::SSLCtxPtr>& ssl, std::string source) {
    auto st = detail::SocketStream::adopt(fd);
    if (!st) return;
    auto stream = std::make_shared<std::unique_ptr<detail::SocketStream>>(std::move(*st));
    Admit a = Admit::full;
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard l(mu);
      if (watcher.joinable() || startWatcher()) a = roomLocked(source);
      if (a == Admit::ok) {
        conn = std::make_shared<Conn>();
        conn->id = nextId++;
        conn->core = (*stream)->core();
        conn->source = source;
        conns.emplace(conn->id, conn);
      }
    }
    if (a == Admit::ok && serveOnThread(conn, stream, ssl)) return;
    // Answered through the stream, which closes it as it goes.
    if (a != Admit::stopping) refuse((*stream)->core()->fd, ssl != nullptr, source, a == Admit::share);
  }

  // Serves an admitted connection on a thread of its own, which takes the
  // stream. False, the stream still the caller's, when no thread can start
  // (the process's or the system's limit): the connection gives its place
  // back to be refused, and the program goes on.
  bool serveOnThread(const std::shared_ptr<Conn>& conn,
                     const std::shared_ptr<std::unique_ptr<detail::SocketStream>>& stream,
                     const std::shared_ptr<detail::SSLCtxPtr>& ssl) {
    try {
      opts.startThread([self = shared_from_this(), conn, stream, ssl] {
        self->serveConn(*conn, std::move(*stream), ssl ? ssl->get() : nullptr);
        self->ended(*conn);
      });
    } catch (const std::exception&) {
      forget(*conn);
      return false;
    }
    return true;
  }

  // The connection's thread is done with it.
  void ended(Conn& conn) {
    conn.core->close();
    forget(conn);
    cv.notify_all();
  }

  // The connection gives its place back.
  void forget(const Conn& conn) {
    std::lock_guard l(mu);
    if (conn.shed) shedConns--;
    conns.erase(conn.id);
  }

  // The source's share, then the server's cap: room for one more
  // connection of source, decided at once. Nothing waits here for another
  // connection to settle: a thread that did would wait on that one's
  // behalf, and a flood would keep one such thread per connection.
  enum class Admit { ok, share, full, stopping };
  Admit roomLocked(const std::string& source) {
    const bool reserve = opts.reserved && opts.reserved(source);
    const bool sources = opts.sourceOf != nullptr;
    for (;;) {
      if (stopping) return Admit::stopping;
      if (shedConns >= std::max(kShedLeast, opts.maxConnections / 4)) return Admit::full;
      size_t open = conns.size() - shedConns;
      const bool share = !reserve && opts.perSource && sources && sourceCountLocked(source) >= opts.perSource;
      Room r;
      if (share) {
        r = makeRoomLocked(&source);
      } else if (open >= opts.maxConnections) {
        if (reserve && open < opts.maxConnections + opts.reserveConnections) return Admit::ok;
        r = makeRoomLocked();
      } else {
        return Admit::ok;
      }
      if (r == Room::made) continue;
      // Sources crowding in together share evenly: with evenShares the
      // busiest one gives way whatever its connection does, else only
      // with one still unsettled.
      if (!share && sources && (opts.evenShares || r == Room::later) && evenShareLocked(source, !opts.evenShares))
        continue;
      return share ? Admit::share : Admit::full;
    }
  }

  // Closes the oldest connection of the source holding the most, when that
  // one holds at least two more than source; with unsettledOnly, only one
  // that isn't busy with a request it passed with; whether it did. Called
  // with mu held.
  bool evenShareLocked(const std::string& source, bool unsettledOnly) {
    std::map<std::string, size_t> count;
    for (const auto& [id, c] : conns)
      if (!c->shed && c->state != ConnState::taken) count[c->source]++;
    auto most = base::overShare(count, source);
    if (!most) return false;
    for (auto& [id, c] : conns) {
      if (c->shed || c->state == ConnState::taken || c->source != *most) continue;
      if (unsettledOnly && c->trusted && c->state != ConnState::idle) continue;
      shed(*c);
      return true;
    }
    return false;
  }

  size_t sourceCountLocked(const std::string& source) const {
    return size_t(std::ranges::count_if(conns, [&](const auto& e) { return !e.second->shed && e.second->source == source; }));
  }

  // Answers a connection refused for want of room; its descriptor stays
  // the caller's to close.
  void refuse(int fd, bool tls, const std::string& source, bool ownShare) {
    if (!tls) {
      ServerResponse res;
      if (opts.busy) {
        opts.busy(source, ownShare, res);
      } else {
        res.text(503, "too many connections\n");
      }
      // What the client sent is taken first: closing with it unread would
      // reset the connection and could cost the client the answer.
      char sink[16 << 10];
      for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; i++) {
      }
      bhttp::response<bhttp::empty_body> msg;
      msg.version(11);
      msg.result(unsigned(res.status));
      for (const auto& [k, v] : res.headers)
        if (safeHeaderText(k) && safeHeaderText(v) && !equalFold(k, "Content-Length") && !equalFold(k, "Connection"))
          msg.insert(k, v);
      msg.set(bhttp::field::content_length, std::to_string(res.body.size()));
      msg.set(bhttp::field::connection, "close");
      std::ostringstream os;
      os << msg.base();
      std::string out = os.str() + res.body;
      [[maybe_unused]] auto r = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(fd, SHUT_WR);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
  }

  void serveConn(Conn& conn, std::unique_ptr<detail::SocketStream> stream, SSL_CTX* ssl) {
    auto now = [] { return std::chrono::steady_clock::now(); };
    stream->setDeadline(now() + opts.headerTimeout);
    if (ssl) {
      if (auto hs = stream->handshakeServer(ssl); !hs) return;
    }
    boost::beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      if (buf.size() == 0) {
        if (!setState(conn, ConnState::idle)) return;
        if (!first) stream->setReadDeadline(opts.idleTimeout.count() ? std::optional(now() + opts.idleTimeout) : std::nullopt);
        if (opts.beforeRequest) opts.beforeRequest(first);
        auto mb = buf.prepare(16 << 10);
        auto r = stream->read(mb.data(), mb.size());
        if (!r) return;
        buf.commit(*r);
      }
      setState(conn, ConnState::active);
      if (!first) stream->setReadDeadline(now() + opts.headerTimeout);
      first = false;
      auto writeBy = [&] {
        stream->setWriteDeadline(opts.writeTimeout.count() ? std::optional(now() + opts.writeTimeout) : std::nullopt);
      };
      writeBy();

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(uint32_t(std::min<size_t>(opts.maxHeaderBytes, UINT32_MAX)));
      // The limit is set once the header shows whether the body is streamed.
      parser.body_limit(boost::none);
      detail::BeastIO io(*stream);
      boost::system::error_code ec;
      bhttp::read_header(io, buf, parser, ec);
      if (ec) {
        if (io.error() || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
        if (ec == bhttp::error::header_limit)
          simple(*stream, 431, "request header too large\n");
        else if (ec == bhttp::error::body_limit)
          simple(*stream, 413, "request body too large\n");
        else
          simple(*stream, 400, "bad request\n");
        return;
      }
      auto& h = parser.get();
      int version = h.version() == 10 ? 10 : 11;
      ServerRequest req;
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      req.version = version;
      for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
      req.remote = stream->remote();
      req.local = stream->local();
      req.tls = ssl != nullptr;
      bool head = req.method == "HEAD";
      const bool streamed = opts.streamBody && opts.streamBody(req);
      if (auto len = parser.content_length(); !streamed && len && *len > opts.maxBodyBytes) {
        // Not a caller the screen let through: not waited for either.
        tooLarge(*stream, opts.maxBodyBytes, false);
        return;
      }
      if (opts.screen) {
        ServerResponse res;
        if (!opts.screen(req, res)) {
          // Refused on its header: the body is never read, so the
          // connection can't carry another request after it.
          writeBy();
          (void)writeAnswer(*stream, version, res.status, res.headers, res.body, head, false, opts.log);
          return;
        }
      }
      if (h.count(bhttp::field::host) > 1) {
        // Which of them names the server can't be told.
        simple(*stream, 400, "bad request: more than one Host header\n");
        return;
      }
      // The route's own limit, for a caller the screen let through; a
      // streamed body is the handler's to bound, bar that limit.
      std::optional<size_t> routeLimit = opts.bodyLimit ? opts.bodyLimit(req) : std::nullopt;
      const size_t bodyLimit = streamed ? routeLimit.value_or(SIZE_MAX)
                                        : std::min(opts.maxBodyBytes, routeLimit.value_or(opts.maxBodyBytes));
      if (auto len = parser.content_length(); len && *len > bodyLimit) {
        tooLarge(*stream, bodyLimit);
        return;
      }
      if (!setTrusted(conn)) return;
      std::optional<StreamedBody> body;
      if (streamed) {
        auto expect = h[bhttp::field::expect];
        bool cont = version == 11 && equalFold(std::string_view(expect.data(), expect.size()), "100-continue");
        auto len = parser.content_length();
        body.emplace(*stream, buf, len ? std::optional<uint64_t>(*len) : std::nullopt, cont, opts.bodyTimeout,
                     opts.minRateBytes, opts.minRateWindow);
        req.bodyReader = &*body;
      } else if (!parser.is_done()) {
        parser.body_limit(bodyLimit);
        auto expect = h[bhttp::field::expect];
        if (version == 11 && equalFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
          if (!stream->write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))) return;
        }
        stream->setReadDeadline(opts.bodyTimeout.count() ? std::optional(now() + opts.bodyTimeout) : std::nullopt);
        bhttp::read(io, buf, parser, ec);
        if (ec) {
          if (ec == bhttp::error::body_limit) tooLarge(*stream, bodyLimit);
          else if (!io.error() && ec != bhttp::error::partial_message) simple(*stream, 400, "bad request\n");
          return;
        }
      }
      stream->setReadDeadline(std::nullopt);

      req.body = std::move(h.body());
      bool keepAlive = parser.keep_alive();

      auto [rctx, rcancel] = base::withCancel(root);
      req.ctx = rctx;
      ServerResponse res;
      watch(conn.id, stream->core()->fd, rcancel);
      try {
        handler(req, res);
      } catch (const std::exception& e) {
        opts.log("http: handler for {} {} failed: {}", req.method, req.path, e.what());
        res = ServerResponse();
        res.text(500, "internal server error\n");
      }
      unwatch(conn.id, stream->core()->fd);
      rcancel();
      // Whatever of a streamed body is left unread can't be told from the
      // next request.
      if (body && !body->whole()) keepAlive = false;
      // The answer gets its own time, however long the handler took.
      writeBy();

      if (res.mode() == ServerResponse::Mode::hijack || res.mode() == ServerResponse::Mode::upgrade) {
        if (res.mode() == ServerResponse::Mode::upgrade) {
          if (!writeAnswer(*stream, version, res.status, res.headers, {}, false, true, opts.log)) return;
        }
        {
          std::lock_guard l(mu);
          conn.state = ConnState::taken;
        }
        if (buf.size()) {
          auto d = buf.data();
          stream->unread(std::string(static_cast<const char*>(d.data()), d.size()));
        }
        stream->setDeadline(std::nullopt);
        try {
          res.takeOver()(std::move(stream));
        } catch (const std::exception& e) {
          // What took the connection over couldn't go on (no thread for
          // it, say): the connection ends, the server doesn't.
          opts.log("http: {} {} ended: {}", req.method, req.path, e.what());
        }
        return;
      }
      {
        std::lock_guard l(mu);
        if (stopping) keepAlive = false;
      }
      if (res.closeConnection) keepAlive = false;
      if (!writeAnswer(*stream, version, res.status, res.headers, res.body, head, keepAlive, opts.log)) return;
      if (body && !body->whole()) lingerClose(*stream);
      if (!keepAlive) return;
    }
  }

  // A client still sending a body the handler didn't read would get a
  // reset on close, which can cost it the answer: stop writing, and take
  // in what comes for a moment before closing.
  void lingerClose(detail::SocketStream& s) {
    ::shutdown(s.core()->fd, SHUT_WR);
    s.setReadDeadline(std::chrono::steady_clock::now() + kLinger);
    char buf[16 << 10];
    for (size_t drained = 0; drained < kLingerBytes;) {
      auto r = s.read(buf, sizeof buf);
      if (!r) break;
      drained += *r;
    }
  }

  // A body over its limit: refused, and the connection closed, when
  // linger once the client had a moment to stop sending (else a client
  // still sending could lose the answer to the reset).
  void tooLarge(detail::SocketStream& s, size_t limit, bool linger = true) {
    if (!opts.tooLarge) {
      simple(s, 413, "request body too large\n");
    } else {
      ServerResponse res;
      res.status = 413;
      opts.tooLarge(limit, res);
      if (!writeAnswer(s, 11, res.status, res.headers, res.body, false, false, opts.log)) return;
    }
    if (linger) lingerClose(s);
  }

  void simple(Stream& s, int status, std::string_view text) {
    Headers hs{{"Content-Type", "text/plain; charset=utf-8"}};
    (void)writeAnswer(s, 11, status, hs, std::string(text), false, false, opts.log);
  }

  void stop(base::Duration grace) {
    std::vector<Listener> ls;
    {
      std::lock_guard l(mu);
      if (stopped) return;
      stopping = true;
      stopped = true;
      ls = std::move(listeners);
      listeners.clear();
      for (auto& [id, c] : conns)
        if (c->state == ConnState::idle) c->core->close();
    }
    stopFd.set();
    for (auto& l : ls) {
      if (l.thread.joinable()) l.thread.join();
      ::close(l.fd);
    }
    std::unique_lock l(mu);
    cv.wait_for(l, grace, [&] { return conns.empty(); });
    if (!conns.empty()) {
      l.unlock();
      cancelRoot();
      l.lock();
      for (auto& [id, c] : conns) c->core->close();
      while (!cv.wait_for(l, 5s, [&] { return conns.empty(); }))
        opts.log("http: waiting for {} connection(s) to finish", conns.size());
    }
    l.unlock();
    cancelRoot();
    watcherStopFd.set();
    if (watcher.joinable()) watcher.join();
  }
};

Server::Server(Handler h, ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(h), std::move(opts))) {}

Server::~Server() { stop(0s); }

base::Result<uint16_t> Server::listen(std::string_view hostPort, std::optional<ServerTLS> tls) {
  VASSIGN(auto hp, splitHostPort(hostPort));
  std::shared_ptr<detail::SSLCtxPtr> ssl;
  if (tls) {
    VASSIGN(auto c, detail::serverSSLContext(*tls));
    ssl = std::make_shared<detail::SSLCtxPtr>(std::move(c));
  }
  std::lock_guard l(impl_->mu);
  if (impl_->stopping) return base::failf("listen {}: server stopped", std::string(hostPort));
  VASSIGN(int fd, detail::listenTCP(hp.first, hp.second, impl_->opts.bindDevice));
  if (impl_->opts.deferAccept) {
    // Whole seconds; the kernel waits for data through as many SYN-ACK
    // retransmissions as cover them.
    auto secs = std::chrono::ceil<std::chrono::seconds>(impl_->opts.headerTimeout).count();
    int v = int(std::clamp<int64_t>(secs, 1, 3600));
    if (::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &v, sizeof v) != 0) {
      int e = errno;
      ::close(fd);
      return base::fail(base::sysError("listen " + std::string(hostPort) + ": defer accept", e));
    }
  }
  uint16_t port = detail::localEndpoint(fd).port;
  Impl::Listener li;
  li.fd = fd;
  li.ssl = ssl;
  try {
    if (!impl_->watcher.joinable() && !impl_->startWatcher()) throw std::system_error(EAGAIN, std::generic_category());
    li.thread = std::thread([impl = impl_.get(), fd, ssl] { impl->acceptLoop(fd, ssl); });
  } catch (const std::system_error& e) {
    ::close(fd);
    return base::failf("listen {}: no thread to serve it: {}", std::string(hostPort), e.what());
  }
  impl_->listeners.push_back(std::move(li));
  return port;
}

void Server::serve(int fd) { impl_->serveFd(fd, nullptr); }

void Server::serveTLS(int fd, std::shared_ptr<const ServerCert> cert) {
  auto c = cert->current();
  // The connection keeps the context it started with alive.
  impl_->serveFd(fd, std::shared_ptr<detail::SSLCtxPtr>(c, &c->ctx));
}

base::Status Server::wait(const base::Context& ctx) {
  auto reg = ctx.onCancel([impl = impl_] {
    std::lock_guard l(impl->mu);  // the waiter is either before its check or asleep
    impl->cv.notify_all();
  });
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return ctx.done() || impl_->failure.has_value(); });
  if (impl_->failure && !ctx.done()) return base::fail(*impl_->failure);
  return {};
}

void Server::stop(base::Duration grace) { impl_->stop(grace); }

size_t Server::openConnections() const {
  std::lock_guard l(impl_->mu);
  return impl_->conns.size();
}

size_t Server::idleConnections() const {
  std::lock_guard l(impl_->mu);
  return size_t(std::ranges::count_if(impl_->conns, [](const auto& e) {
    return !e.second->shed && e.second->state == Impl::ConnState::idle;
  }));
}

size_t Server::silentConnections() const {
  std::lock_guard l(impl_->mu);
  return size_t(std::ranges::count_if(impl_->conns, [](const auto& e) {
    return !e.second->shed && e.second->state != Impl::ConnState::taken && Impl::showsNothing(*e.second);
  }));
}

// ---- Router ----

namespace {
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    size_t s = p.find('/');
    out.emplace_back(p.substr(0, s));
    if (s == std::string_view::npos) break;
    p.remove_prefix(s + 1);
  }
  return out;
}

bool isParam(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }
bool isRest(const std::string& seg) { return isParam(seg) && seg.size() > 5 && seg.ends_with("...}"); }

bool matchRoute(const std::vector<std::string>& pat, const std::vector<std::string>& path,
                std::map<std::string, std::string, std::less<>>& params) {
  params.clear();
  for (size_t i = 0; i < pat.size(); ++i) {
    const std::string& s = pat[i];
    if (isRest(s)) {
      std::string rest;
      for (size_t j = i; j < path.size(); ++j) rest += (j > i ? "/" : "") + path[j];
      params[s.substr(1, s.size() - 5)] = rest;
      return true;
    }
    if (i >= path.size()) return false;
    if (isParam(s)) {
      if (path[i].empty()) return false;
      params[s.substr(1, s.size() - 2)] = path[i];
    } else if (s != path[i]) {
      return false;
    }
  }
  return pat.size() == path.size();
}
}  // namespace

void Router::handle(std::string method, std::string pattern, Handler h, std::optional<size_t> maxBody) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), std::move(h), maxBody});
}

const Router::Route* Router::match(const ServerRequest& req, std::map<std::string, std::string, std::less<>>& params,
                                   std::vector<std::string>* allowed) const {
  auto path = splitPath(req.path);
  const Route* get = nullptr;
  std::map<std::string, std::string, std::less<>> getParams;
  for (const auto& r : routes_) {
    if (!matchRoute(r.segments, path, params)) continue;
    if (r.method == req.method) return &r;
    if (r.method == "GET" && req.method == "HEAD" && !get) {
      get = &r;
      getParams = params;
    }
    if (allowed) {
      allowed->push_back(r.method);
      if (r.method == "GET") allowed->push_back("HEAD");
    }
  }
  params = std::move(getParams);
  return get;
}

std::optional<size_t> Router::bodyLimit(const ServerRequest& req) const {
  std::map<std::string, std::string, std::less<>> params;
  const Route* r = match(req, params, nullptr);
  return r ? r->maxBody : std::nullopt;
}

void Router::serve(ServerRequest& req, ServerResponse& res) const {
  std::vector<std::string> allowed;
  std::map<std::string, std::string, std::less<>> params;
  if (const Route* r = match(req, params, &allowed)) {
    req.params = std::move(params);
    r->h(req, res);
    return;
  }
  if (allowed.empty()) {
    res.text(404, "404 page not found\n");
    return;
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  res.text(405, "Method Not Allowed\n");
  res.headers.set("Allow", allow);
}

}  // namespace vintrel::http
