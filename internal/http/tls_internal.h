// OpenSSL contexts for the package's clients and servers.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/tls.h"

namespace vintrel::http::detail {

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// The options every context of ours has.
void commonOptions(SSL_CTX* c);
// Verifying client context trusting the CAs chosen by the options.
base::Result<SSLCtxPtr> clientSSLContext(const TLSOptions& o);
// Server context with the given chain and key.
base::Result<SSLCtxPtr> serverSSLContext(const ServerTLS& t);
// A server context with the DNS names of its leaf.
struct serverCtx {
  SSLCtxPtr ctx;
  std::vector<std::string> dnsNames;
};

// Sets SNI (for names) and the name or address the certificate must match.
base::Status setExpectedHost(SSL* ssl, const std::string& host);

// The queued OpenSSL errors as one text (queue emptied); `fallback` when
// there are none.
std::string sslErrors(std::string_view fallback);

}  // namespace vintrel::http::detail
