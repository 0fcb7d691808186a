// Trust settings shared by the request client and the upgrade dialer, and
// the server side's certificate.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace vintrel::http {

// Which certificate authorities a client trusts: the PEM text when given,
// else the PEM file when given, else the file named by SSL_CERT_FILE, else
// the system's bundle. Verification of the chain and of the host name is
// always on.
struct TLSOptions {
  std::string caPEM;
  std::string caFile;
};

// The CA file a client uses under these options ("" = the system default).
std::string effectiveCAFile(const TLSOptions& o);

// A server's certificate chain and private key, both PEM text.
struct ServerTLS {
  std::string certPEM;
  std::string keyPEM;
};

namespace detail {
struct serverCtx;
}

// A server certificate that can be replaced while connections use it: each
// TLS connection takes the one current when it starts. Before the first
// set() every handshake fails.
class ServerCert {
 public:
  ServerCert();
  ~ServerCert();
  ServerCert(const ServerCert&) = delete;
  ServerCert& operator=(const ServerCert&) = delete;

  // Parses the pair and makes it current in one step; on an error the
  // current one stays.
  base::Status set(const ServerTLS& t);
  bool ready() const;
  // The DNS names of the current leaf (subjectAltName), in its order.
  std::vector<std::string> dnsNames() const;

  // Internal: the context for a new connection.
  std::shared_ptr<detail::serverCtx> current() const;

 private:
  std::shared_ptr<detail::serverCtx> none_;
  // Held only to copy or replace the pointer (libstdc++'s atomic
  // shared_ptr is a lock too, one the thread sanitizer can't see).
  mutable std::mutex mu_;
  std::shared_ptr<detail::serverCtx> cur_;
};

}  // namespace vintrel::http
