// A throw-away certificate authority for tests and the development server:
// an ECDSA P-256 CA and server certificates it signs for given names.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace vintrel::http {

struct CertKey {
  std::string certPEM;
  std::string keyPEM;
};

base::Result<CertKey> makeTestCA(const std::string& commonName,
                                 std::chrono::hours validity = std::chrono::hours(24 * 365));

// A server certificate for the names, each a DNS name or an IP address.
base::Result<CertKey> issueServerCert(const CertKey& ca, const std::vector<std::string>& names,
                                      std::chrono::hours validity = std::chrono::hours(24 * 90));

}  // namespace vintrel::http
