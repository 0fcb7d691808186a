// Trust settings shared by the request client and the upgrade dialer, and
// the server side's certificate.
#pragma once

#include <string>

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

}  // namespace vintrel::http
