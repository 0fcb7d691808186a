#include "remotehost/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/shares.h"
#include "http/socket.h"
#include "http/websocket.h"
#include "sys/sockdiag_linux.h"

namespace vintrel::remotehost {

namespace json = base::json;

namespace {

constexpr char kNotAPeer[] = "not a machine in this network\n";
constexpr char kNotMyName[] = "that name isn't this machine's: open the address of this machine itself\n";
constexpr char kNotOurs[] = "not a capture helper of this app\n";
constexpr char kStreamTaken[] = "that stream is already connected\n";
constexpr char kThisOS[] = "linux";

// The viewer's and the capture pages' WebSockets as the session sees them.
class wsChannel final : public remotedesk::channel {
 public:
  explicit wsChannel(std::unique_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}

  base::Result<remotedesk::message> read(size_t limit, std::optional<base::Duration> timeout) override {
    VASSIGN(auto m, ws_->read(limit, timeout));
    return remotedesk::message{remotedesk::msgKind(m.kind), std::move(m.data)};
  }
  base::Status write(remotedesk::msgKind kind, std::string_view data, base::Duration timeout) override {
    return ws_->write(http::wsKind(kind), data, timeout);
  }
  void close(uint16_t code, std::string_view reason) override { ws_->close(code, reason); }

 private:
  std::unique_ptr<http::WebSocket> ws_;
};

// self: the viewer is this machine, which the page asks about as its own.
std::string requestJSON(const remotedesk::RemoteRequest& r, bool self) {
  json::Value v = json::Value::object();
  v["id"] = r.ID;
  v["name"] = r.Name;
  v["fqdn"] = r.FQDN;
  v["os"] = r.OS;
  if (r.Auto) v["auto"] = true;
  if (self) v["self"] = true;
  return json::compact(v);
}

std::string stringJSON(const std::string& s) { return json::compact(json::Value(s)); }

// Text from a page as one log line of at most limit bytes, cut before a
// character rather than inside one.
std::string oneLine(std::string_view text, size_t limit) {
  size_t n = std::min(limit, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  std::string out(text.substr(0, n));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// Before there is a session: the refusal straight to the socket.
void refuse(remotedesk::channel& ch, std::string_view reason, std::string_view message) {
  json::Value v = json::Value::object();
  v["t"] = "closed";
  v["reason"] = reason;
  v["message"] = message;
  (void)ch.write(remotedesk::msgKind::text, json::compact(v), remotedesk::kHandshakeWriteWait);
  ch.close();
}

// A machine held back after its last request wasn't let in, as its viewer
// reads it.
std::string heldBackMessage(base::Duration wait) {
  auto minutes = std::chrono::ceil<std::chrono::minutes>(wait).count();
  return fmt::format("Your last request wasn't accepted, so this one wasn't shown to anyone. Ask again in {} {}.",
                     minutes, minutes == 1 ? "minute" : "minutes");
}

std::string hostAddr(const std::string& ip) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, kHostPort);
  return fmt::format("{}:{}", ip, kHostPort);
}

// A listener on 127.0.0.1:port, -1 when it can't be had.
int listenLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

host::host(std::string addr, bool self, hostDeps deps)
    : addr_(std::move(addr)),
      self_(self),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : base::systemClock()),
      quit_(base::withCancel(base::Context::background())),
      gate_(clock_) {
  if (!deps_.hasFeature) deps_.hasFeature = [](std::string_view) { return false; };
  if (!deps_.session.hasFeature) deps_.session.hasFeature = deps_.hasFeature;
  if (!deps_.session.emit) deps_.session.emit = deps_.emit;
  if (!deps_.session.clock) deps_.session.clock = &clock_;
  if (!deps_.session.log) deps_.session.log = deps_.log;
}

host::~host() { close(); }

base::Result<std::shared_ptr<host>> host::start(const std::string& ip, bool self, hostDeps deps) {
  std::shared_ptr<host> h(new host(hostAddr(ip), self, std::move(deps)));
  h->token_ = randomID();
  h->routes();
  http::ServerOptions o;
  o.headerTimeout = kHeaderWait;
  o.idleTimeout = {};
  o.bodyTimeout = {};
  o.writeTimeout = {};
  o.log = h->deps_.log;
  h->local_ = std::make_unique<http::Server>(h->localRouter_.handler(), o);
  // Whatever the service hands over, the app serves a bounded number,
  // shared evenly among the machines, and a client that doesn't take its
  // answers is let go.
  o.maxConnections = kMeshConnections;
  o.sourceOf = [](const http::Endpoint& remote, const http::Endpoint&) { return remote.ip; };
  o.perSource = kMeshConnectionsPerSource;
  o.evenShares = true;
  o.writeTimeout = kMeshWriteWait;
  h->srv_ = std::make_unique<http::Server>(h->router_.handler(), o);
  http::Sorter::Options so;
  so.most = kSortingMost;
  so.wait = kFirstByteWait;
  so.peek = 1;
  so.decide = [](std::string_view first) {
    return int(static_cast<unsigned char>(first[0]) == http::detail::kTLSHandshake);
  };
  so.deliver = [p = h.get()](int fd, int tls, const std::string&) {
    if (tls) {
      p->srv_->serveTLS(fd, p->cert_);
    } else {
      p->srv_->serve(fd);
    }
  };
  VASSIGN(h->sorter_, http::Sorter::start(std::move(so)));
  VASSIGN(uint16_t port, h->local_->listen("127.0.0.1:0"));
  h->localURL_ = fmt::format("ws://127.0.0.1:{}/capture?token={}", port, h->token_);
  h->pageURL_ = fmt::format("http://127.0.0.1:{}/capture.html?token={}", port, h->token_);
  h->tasks_.spawn([p = h.get()] { p->keepCert(); });
  if (h->deps_.receive) h->tasks_.spawn([p = h.get()] { p->keepRegistered(); });
  // This machine's own viewer may also come through loopback; when the
  // port is taken there, only the mesh address serves.
  if (self) {
    // Any program here may connect from any loopback address: together
    // they are one source beside the machines of the mesh.
    if (int fd = listenLoopback(kHostPort); fd >= 0)
      h->sorter_->listen(fd, [](const sockaddr_storage&) { return std::string("this machine"); });
  }
  return h;
}

void host::routes() {
  auto peer = [this](const http::ServerRequest& req) {
    return deps_.peerByAddr ? deps_.peerByAddr(req.remote.str()) : std::nullopt;
  };
  auto file = [this](std::string_view path, http::ServerResponse& res) {
    auto a = deps_.asset ? deps_.asset(path) : std::nullopt;
    if (!a) {
      res.text(404, "404 page not found\n");
      return;
    }
    res.status = 200;
    res.headers.set("Content-Type", a->second);
    res.body = std::move(a->first);
  };
  router_.handle("GET", "/", [this, peer, file](http::ServerRequest& req, http::ServerResponse& res) {
    if (!peer(req)) return res.text(403, kNotAPeer);
    if (!hostIsOwn(req.host(), ownNames())) return res.text(403, kNotMyName);
    file("/viewer.html", res);
  });
  router_.handle("GET", "/remote/v0/os", [peer](http::ServerRequest& req, http::ServerResponse& res) {
    if (!peer(req)) return res.text(403, kNotAPeer);
    res.status = 200;
    res.headers.set("Content-Type", "text/plain");
    res.body = kThisOS;
  });
  // The viewer page's scripts and styles: the same public files as the page.
  for (std::string dir : {"/assets/", "/src/", "/vendor/"}) {
    router_.handle("GET", dir + "{rest...}", [file, dir](http::ServerRequest& req, http::ServerResponse& res) {
      file(dir + req.param("rest"), res);
    });
  }
  router_.handle("GET", "/remote/v0/connect", [this, peer](http::ServerRequest& req, http::ServerResponse& res) {
    auto p = peer(req);
    if (!p) return res.text(403, kNotAPeer);
    bool self = viewerIsSelf(p->ipv4, addr_);
    if (auto why = accessRefusal(p->ipv4, p->name, self, deps_.hasFeature); !why.empty()) return res.text(403, why + "\n");
    auto origin = [this](const http::ServerRequest& r) {
      return originAllowed(r.headers.get("Origin"), r.host(), deps_.appOrigin, ownNames());
    };
    http::acceptWebSocket(req, res, origin, [this, p = *p, self](std::unique_ptr<http::WebSocket> ws) {
      connect(std::move(ws), p, self);
    });
  });
  localRouter_.handle("GET", "/capture", [this](http::ServerRequest& req, http::ServerResponse& res) { capture(req, res); });
  // The capture page for the helpers' browsers, and its own scripts only.
  localRouter_.handle("GET", "/capture.html", [this, file](http::ServerRequest& req, http::ServerResponse& res) {
    auto s = session();
    if (auto v = remotedesk::checkCapture(token_, req.query, s ? s->id() : "");
        v.status == 0 && deps_.capturePage && ownCaller(req))
      deps_.capturePage(*s, v.index);
    file("/capture.html", res);
  });
  // A helper's page tells why its capture failed, with its own query.
  localRouter_.handle("POST", "/capture/failed", [this](http::ServerRequest& req, http::ServerResponse& res) {
    if (!ownCaller(req)) return res.text(403, kNotOurs);
    auto s = session();
    auto v = remotedesk::checkCapture(token_, req.query, s ? s->id() : "");
    if (v.status != 0) return res.text(v.status, v.body + "\n");
    res.status = 204;
    if (deps_.captureFailed) deps_.captureFailed(*s, v.index, oneLine(req.body, kCaptureFailureLimit));
  });
  localRouter_.handle("GET", "/src/{name}", [file](http::ServerRequest& req, http::ServerResponse& res) {
    if (!req.param("name").starts_with("capture")) return res.text(404, "404 page not found\n");
    file("/src/" + req.param("name"), res);
  });
}

void host::take(int fd) { sorter_->add(fd, http::detail::peerEndpoint(fd).ip); }

void host::connect(std::unique_ptr<http::WebSocket> ws, viewerPeer peer, bool self) {
  auto ch = std::make_unique<wsChannel>(std::move(ws));
  remotedesk::RemoteRequest rq{randomID(), peer.name, peer.fqdn, peer.os, false};
  hostSettings st = deps_.settings ? deps_.settings() : hostSettings{};
  if (st.off) return refuse(*ch, "off", "Remote control is turned off on this machine.");
  if (!st.unsupported.empty()) return refuse(*ch, "unsupported", st.unsupported);
  // A remembered name lets a machine in only with the node key it had
  // then: a new machine that took the name is asked for.
  std::vector<std::string> known;
  for (const auto& m : st.allowed)
    if (!m.nodeKey.empty() && m.nodeKey == peer.nodeKey) known.push_back(m.fqdn);
  rq.Auto = acceptsAutomatically(self, peer.fqdn, known, deps_.hasFeature);
  const std::string machine = peer.nodeKey.empty() ? peer.ipv4 : peer.nodeKey;
  if (auto wait = gate_.heldBack(machine); !rq.Auto && wait > base::Duration::zero())
    return refuse(*ch, "declined", heldBackMessage(wait));
  if (!gate_.enter(rq.ID, machine, rq.Auto)) return refuse(*ch, "busy", "Someone else is connected to this machine.");

  auto s = remotedesk::remoteSession::start({rq, self}, std::move(ch), deps_.session);
  if (!s) return gate_.leave(rq.ID);
  const std::string told = requestJSON(rq, self);
  // Kept before each event goes out, so a page that asks after its
  // listeners are in place misses nothing.
  auto keep = [this](std::string& what, const std::string& v) {
    std::lock_guard l(mu_);
    what = v;
  };
  if (!rq.Auto) {
    keep(asking_, told);
    if (deps_.emit) deps_.emit("remote:request", told);
    if (deps_.show) deps_.show();
  }
  bool ok = gate_.await(rq.ID, rq.Auto, s->done(), clock_, kAskWait, nullptr);
  if (ok) {
    // The place is the session's; it opens outside the gate's and the
    // host's locks (its input waits on the X server and on threads of its
    // own), so other viewers and session() are answered meanwhile. The
    // flags are in place before the session can act on a message.
    remotedesk::sessionFlags f{deps_.hasFeature("remote-view-only"), deps_.hasFeature("remote-no-clipboard")};
    ok = s->accept(f);
    if (ok) {
      std::lock_guard l(mu_);
      sess_ = s;
    } else {
      gate_.finish(rq.ID);
    }
  }
  if (!rq.Auto) keep(asking_, "");
  if (deps_.emit) deps_.emit("remote:request-done", stringJSON(rq.ID));
  if (!ok) {
    s->closeWith("declined", "The request wasn't accepted.");
    s->end();
    return;
  }
  s->run([&] {
    keep(started_, told);
    if (deps_.emit) deps_.emit("remote:start", told);
  });
  s->end();
  {
    std::lock_guard l(mu_);
    if (sess_ == s) sess_.reset();
    started_.clear();
  }
  gate_.finish(rq.ID);
  if (deps_.emit) deps_.emit("remote:end", stringJSON(rq.ID));
}

// Only the app's own helpers, which run as its user: another account of
// this computer that learnt the token is still refused.
bool host::ownCaller(const http::ServerRequest& req) {
  auto uid = deps_.callerUid ? deps_.callerUid(req.remote, req.local) : [&]() -> base::Result<uint32_t> {
    VASSIGN(uint32_t r, sys::parseIPv4(req.remote.ip));
    VASSIGN(uint32_t l, sys::parseIPv4(req.local.ip));
    VASSIGN(auto info, sys::findTCPSocket({r, req.remote.port}, {l, req.local.port}));
    return info.uid;
  }();
  if (uid && *uid == ::geteuid()) return true;
  deps_.log("remote desktop: refused a capture connection from {}: {}", req.remote.str(),
            uid ? fmt::format("it belongs to uid {}", *uid) : uid.error().message());
  return false;
}

void host::capture(http::ServerRequest& req, http::ServerResponse& res) {
  if (!ownCaller(req)) return res.text(403, kNotOurs);
  auto s = session();
  auto v = remotedesk::checkCapture(token_, req.query, s ? s->id() : "");
  if (v.status != 0) return res.text(v.status, v.body + "\n");
  // The helper that holds a stream keeps it; a second one is not swapped in,
  // also while the first one's upgrade is still being answered.
  auto claim = s->claimStream(v.index);
  if (!claim) return res.text(409, kStreamTaken);
  http::acceptWebSocket(req, res, {}, [s, claim, index = v.index](std::unique_ptr<http::WebSocket> ws) {
    s->serveCapture(std::make_unique<wsChannel>(std::move(ws)), index);
  });
}

void host::keepCert() {
  for (;;) {
    base::Status st = deps_.fetchCert ? base::Status{} : base::fail(base::Error("no certificate source"));
    if (st) {
      if (auto pair = deps_.fetchCert(quit_.first); !pair) {
        st = base::fail(std::move(pair).error());
      } else {
        st = cert_->set(*pair);
      }
    }
    if (quit_.first.done()) return;
    if (!st) deps_.log("remote desktop: no HTTPS certificate, browsers can't connect: {}", st.error());
    if (!clock_.sleep(quit_.first, st ? kCertEvery : kCertRetry)) return;
  }
}

void host::keepRegistered() {
  std::string last;
  for (;;) {
    auto st = deps_.receive(quit_.first, [this](int fd) { take(fd); });
    if (quit_.first.done()) return;
    // Said once per new reason: the service may be away for long.
    std::string why = st ? "the node service let the app go" : st.error().message();
    if (why != last) deps_.log("remote desktop: {}", why);
    last = why;
    if (!base::systemClock().sleep(quit_.first, kRegisterRetry)) return;
  }
}

void host::close() {
  std::call_once(closed_, [this] {
    quit_.second();
    if (sorter_) sorter_->close();
    stop();
    if (srv_) srv_->stop(0s);
    if (local_) local_->stop(0s);
    tasks_.close();
  });
}

void host::stop() {
  if (auto s = session()) s->end();
}

void host::decide(const std::string& id, bool allow) { gate_.decide(id, allow); }

std::vector<std::string> host::ownNames() {
  auto names = cert_->dnsNames();
  std::string ip = addr_.substr(0, addr_.rfind(':'));
  if (ip.starts_with('[')) ip = ip.substr(1, ip.size() - 2);
  names.push_back(ip);
  if (self_) names.push_back("127.0.0.1");
  return names;
}

std::string host::browserURL() {
  auto names = cert_->dnsNames();
  if (names.empty()) return "";
  const std::string& n = names.front();
  if (n.find(':') != std::string::npos) return fmt::format("https://[{}]:{}", n, kHostPort);
  return fmt::format("https://{}:{}", n, kHostPort);
}

std::shared_ptr<remotedesk::remoteSession> host::session() {
  std::lock_guard l(mu_);
  return sess_;
}

std::string host::running() {
  std::lock_guard l(mu_);
  return started_;
}

std::string host::waiting() {
  std::lock_guard l(mu_);
  return asking_;
}

}  // namespace vintrel::remotehost
