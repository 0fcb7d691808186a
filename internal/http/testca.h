// A throw-away certificate authority for tests and the development server:
// an ECDSA P-256 CA and server certificates it signs for given names.
#pragma once

#include <openssl/types.h>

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

// What a server certificate says besides its key.
struct LeafSpec {
  std::string commonName;  // empty: the subject holds no name
  // The subjectAltName extension in OpenSSL's configuration syntax
  // ("DNS:a.example,IP:10.0.0.1", "critical,DNS:a.example").
  std::string altNames;
  std::chrono::seconds validity;
};

// The PEM of a server certificate for the public key pub, signed by the CA
// whose certificate and key are given.
base::Result<std::string> signServerCert(X509* caCert, EVP_PKEY* caKey, EVP_PKEY* pub, const LeafSpec& spec);

}  // namespace vintrel::http
