// The program's HTTP/1.1 server: one thread per connection up to a cap, so
// a handler may block (long polls) without holding up other requests.
// Requests are read whole (up to a size limit) before the handler runs;
// an optional screen may refuse one on its header first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "http/headers.h"
#include "http/stream.h"
#include "http/tls.h"

namespace vintrel::http {

using namespace std::chrono_literals;

// A request body the handler reads itself (ServerOptions::streamBody).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Content-Length as sent; none when the request has none, and then the
  // body reads as empty.
  virtual std::optional<uint64_t> length() const = 0;
  // Up to n bytes; 0 once the whole body was read. ErrUnexpectedEOF when
  // the client ends the connection early; ErrIOTimeout when a read waits
  // longer than the server's body timeout.
  virtual base::Result<size_t> read(void* buf, size_t n) = 0;
};

struct ServerRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/machine/map?x=1"
  std::string path;    // target before "?"
  std::string query;   // after "?", raw
  int version = 11;    // 10 or 11
  Headers headers;
  std::string body;
  Endpoint remote;  // the client's address and port
  Endpoint local;   // the server-side address and port of the connection
  bool tls = false;
  // Ends when the client closes its connection or the server stops.
  base::Context ctx = base::Context::background();
  // Set only for a streamed request: its body, not read yet (body stays empty).
  BodyReader* bodyReader = nullptr;
  // Segments matched by a Router pattern ("{id}").
  std::map<std::string, std::string, std::less<>> params;

  std::string host() const { return headers.get("Host"); }
  std::string param(std::string_view name) const;
  // The first value of a query parameter, decoded.
  std::string queryValue(std::string_view key) const;
};

// What the handler answers. The server adds Content-Length, and for a HEAD
// request sends the header only.
class ServerResponse {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // Close the connection after this answer.
  bool closeConnection = false;

  // Sets status, "Content-Type" and body.
  void text(int status, std::string body);
  void json(int status, std::string body);

  // Called with the raw connection after the answer's header was written
  // (status 101 with "Connection: Upgrade" and "Upgrade: protocol"). Runs on
  // the connection's thread; the connection ends when fn returns and drops
  // the stream.
  using TakeOver = std::function<void(std::unique_ptr<Stream>)>;
  void upgrade(std::string protocol, TakeOver fn);
  // Takes the raw connection without writing anything (status and headers
  // are ignored), e.g. to drop it.
  void hijack(TakeOver fn);

  // Internal: what the server does after the handler.
  enum class Mode { answer, upgrade, hijack };
  Mode mode() const { return mode_; }
  TakeOver& takeOver() { return takeOver_; }

 private:
  Mode mode_ = Mode::answer;
  TakeOver takeOver_;
};

using Handler = std::function<void(ServerRequest&, ServerResponse&)>;

struct ServerOptions {
  // At this many connections a new one first makes room: the oldest
  // connection whose client doesn't read its answer is closed, else the
  // oldest that has not yet sent a request the screen let through, else
  // the oldest idle one; only when every connection is busy with a request
  // is the new one refused with 503. So clients that can't pass the screen
  // or don't read can't crowd out those that can. The last two are closed
  // only while their thread waits for the client with nothing unread,
  // never while a request that came is still unread. Admission is decided
  // at once, never by waiting for a connection to settle: with sources,
  // an unsettled one of the source holding at least two more than the
  // newcomer's gives way (as with evenShares), else the new one is
  // refused. Connections closed this way count until their threads end,
  // so the threads are bounded whatever comes.
  size_t maxConnections = 512;
  // From accepting a connection (TLS handshake included), or from the first
  // byte of a later request, to the end of the request's header.
  base::Duration headerTimeout = 5s;
  // How long a kept-alive connection may wait for its next request; zero
  // means no limit.
  base::Duration idleTimeout = 120s;
  // For reading a request's body; zero means no limit.
  base::Duration bodyTimeout = 60s;
  // For writing one answer; zero means no limit.
  base::Duration writeTimeout = 60s;
  size_t maxHeaderBytes = 64 << 10;
  // A larger body is answered 413 and the connection closed.
  size_t maxBodyBytes = 16 << 20;
  // The most body one request may carry, given its header: its route's own
  // limit (Router::bodyLimit). A longer body is answered 413 before any of
  // it is read, also one the handler would read itself (streamBody). None:
  // maxBodyBytes.
  std::function<std::optional<size_t>(const ServerRequest&)> bodyLimit;
  // The answer to a body over its limit, given that limit. Unset: 413
  // "request body too large".
  std::function<void(size_t limit, ServerResponse& res)> tooLarge;
  // When set, runs on each request's header (the body is still empty)
  // before the body is read; returning false sends the answer it filled
  // and closes the connection, so a refused client can't make the server
  // read its body.
  std::function<bool(const ServerRequest&, ServerResponse&)> screen;
  base::Logger log;
  // Requests for which this returns true on their header reach the handler
  // with the body unread, at any size: the handler reads it through
  // bodyReader, each read within bodyTimeout (maxBodyBytes doesn't apply).
  // The connection closes after the answer unless the body was read whole.
  std::function<bool(const ServerRequest&)> streamBody;
  // Listeners take connections only through this network interface.
  std::string bindDevice;
  // A connection reaches the server only once its client has sent
  // something (or after about headerTimeout), so one that connects and
  // says nothing yet takes no place under maxConnections and can't be
  // pushed out for it. For protocols where the client speaks first.
  bool deferAccept = false;
  // For tests: runs on a connection's thread just before it reads the
  // start of a request (first: the connection's first request).
  std::function<void(bool first)> beforeRequest;

  // Shares, so that one client can't take every connection. sourceOf names
  // whom a connection comes from (a user, an address), asked once as it is
  // taken; each source may hold at most perSource connections: at its share
  // its own oldest connection that shows nothing makes room (as above), else
  // its new one is refused. Unset or 0: no shares.
  std::function<std::string(const Endpoint& remote, const Endpoint& local)> sourceOf;
  size_t perSource = 0;
  // Sources for which reserveConnections more are kept past maxConnections
  // and past perSource (the administrator's).
  std::function<bool(std::string_view source)> reserved;
  size_t reserveConnections = 0;
  // The answer to a connection refused for want of room: its source's share
  // is taken (ownShare), or the whole server is. Unset: 503 "too many
  // connections". A TLS connection is closed without one.
  std::function<void(std::string_view source, bool ownShare, ServerResponse& res)> busy;
  // At the cap, when no connection makes room as above: a new connection of
  // a source holding at least two fewer than the source holding the most
  // takes the place of that one's oldest connection, closed at once
  // whatever it is doing (an upgraded one excepted). So a few sources
  // whose bodies keep coming just fast enough can't hold every place; all
  // of them share it evenly. Needs sourceOf. Off: the new one is refused.
  bool evenShares = false;
  // A body must keep coming: within every minRateWindow at least
  // minRateBytes of it, else its reads fail with ErrBodyTooSlow and the
  // connection closes. 0: only bodyTimeout per read.
  size_t minRateBytes = 0;
  base::Duration minRateWindow = base::Duration(0);
  // Starts each connection's thread; when it can't (it throws, as
  // std::thread does at the process's or the system's limit), that
  // connection is refused like one over the cap. Tests make it fail.
  base::ThreadStarter startThread = base::startDetached;
};

// A request's body came slower than ServerOptions::minRateBytes.
inline const base::Sentinel ErrBodyTooSlow{"the body came too slowly"};

class Server {
 public:
  explicit Server(Handler h, ServerOptions opts = {});
  // Stops at once (no grace) if still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" ("127.0.0.1:41112", "[::1]:0", ":8443" for every
  // address) and serves in the background, with TLS when given. Returns the
  // bound port. May be called more than once for several listeners.
  base::Result<uint16_t> listen(std::string_view hostPort, std::optional<ServerTLS> tls = std::nullopt);

  // Serves a plain HTTP connection accepted elsewhere (the descriptor is
  // the server's from now on), as if a listener of its own had taken it.
  void serve(int fd);
  // The same for a TLS connection, with the certificate current when its
  // handshake starts.
  void serveTLS(int fd, std::shared_ptr<const ServerCert> cert);

  // Returns when ctx ends (no error) or when a listener stops accepting for
  // a reason of its own (that error); the server keeps running either way.
  base::Status wait(const base::Context& ctx);

  // Stops listening and closes idle connections at once, waits up to grace
  // for requests in progress, then ends every request's context, closes
  // all connections (upgraded ones too) and waits for their threads.
  void stop(base::Duration grace);

  size_t openConnections() const;
  // Open connections waiting for their next request.
  size_t idleConnections() const;
  // Open connections that show nothing: their threads wait for the client
  // with nothing unread, or for it to take an answer.
  size_t silentConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Routes by method and exact path; a pattern segment "{name}" matches one
// non-empty segment, a last segment "{name...}" the rest of the path. A GET
// route also answers HEAD. Unknown paths get 404 "404 page not found"; a
// known path with another method gets 405 with "Allow".
class Router {
 public:
  // maxBody: the most body the route takes (0: none at all); unset, the
  // server's limit holds.
  void handle(std::string method, std::string pattern, Handler h, std::optional<size_t> maxBody = std::nullopt);
  void serve(ServerRequest& req, ServerResponse& res) const;
  // The body limit of the route that would serve req; none when no route
  // would or it has none (for ServerOptions::bodyLimit).
  std::optional<size_t> bodyLimit(const ServerRequest& req) const;
  // A Handler that serves through this router (which must outlive it).
  Handler handler() const {
    return [this](ServerRequest& q, ServerResponse& r) { serve(q, r); };
  }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler h;
    std::optional<size_t> maxBody;
  };
  // The route that serves the path with this method (a GET one for HEAD),
  // its segment values in params; otherwise null, and allowed gets the
  // methods the path has.
  const Route* match(const ServerRequest& req, std::map<std::string, std::string, std::less<>>& params,
                     std::vector<std::string>* allowed) const;
  std::vector<Route> routes_;
};

// "host:port" into its parts ("[::1]:80" gives "::1"; ":80" gives "").
base::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hostPort);

}  // namespace vintrel::http
