// The program's HTTP(S) request client (libcurl underneath). A request ends
// when its Context ends, when its time limit passes, or when the answer is
// complete. TLS certificates and host names are always verified; redirects
// are never followed (a 3xx comes back as it is).
// Proxies named in the environment are used, except for loopback hosts and
// requests that ask for none (mesh peers).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/tls.h"

namespace vintrel::http {

using namespace std::chrono_literals;

// The request's own time limit passed (the Context's deadline gives
// base::ErrDeadlineExceeded instead).
inline const base::Sentinel ErrTimeout{"timeout"};
// Nothing accepted the connection (refused, or no route to the host).
inline const base::Sentinel ErrConnect{"connection refused"};
// The answer's body was larger than the limit.
inline const base::Sentinel ErrBodyTooLarge{"response body too large"};
// The server's certificate comes from an authority this process doesn't
// trust (not a wrong name or an expired certificate).
inline const base::Sentinel ErrUntrustedCert{"certificate authority not trusted"};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overall limit (connect, send, whole answer); zero: the client's.
  base::Duration timeout{0};
  // Largest answer body accepted; zero: the client's.
  size_t maxBodyBytes = 0;
  // When set, the answer's body is handed here piece by piece as it comes
  // (head: the status, reason and header fields) instead of being kept in
  // Response::body, and maxBodyBytes does not apply. An error stops the
  // transfer and is what request() returns.
  std::function<base::Status(const Response& head, std::string_view piece)> onBody;
  // A longer body is cut to maxBodyBytes instead of failing.
  bool truncateBody = false;
  // A connection of its own, closed after the answer and never through a
  // proxy: for devices on the machine's own network (a home router).
  bool freshConnection = false;
  // Never through a proxy from the environment: for mesh peers, reached
  // straight over the tunnel (a proxy would see what is sent to them).
  bool noProxy = false;
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's reason phrase, as sent ("Not Found")
  Headers headers;
  std::string body;
};

struct ClientOptions {
  TLSOptions tls;
  base::Duration timeout = 60s;
  size_t maxBodyBytes = size_t{64} << 20;
  std::string userAgent = "vintrel";
  // Never through a proxy: requests to mesh peers go straight over the
  // tunnel.
  bool noProxy = false;
};

// Safe to use from many threads at once. Finished connections are kept for
// reuse by later requests of the same client.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A transport failure is an error; any HTTP status is a Response.
  // Errors read like `Post "https://host/machine/map": context canceled`
  // and keep base::ErrCanceled, base::ErrDeadlineExceeded, ErrTimeout,
  // ErrConnect or ErrBodyTooLarge recognisable.
  base::Result<Response> request(const base::Context& ctx, const Request& req);

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request through a process-wide client with default options.
base::Result<Response> request(const base::Context& ctx, const Request& req);

}  // namespace vintrel::http
