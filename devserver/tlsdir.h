// The development server's certificate authority on disk: created once in
// a folder and kept, so nodes that trust its ca.pem keep trusting it across
// restarts; a fresh server certificate is issued at every start.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "http/testca.h"
#include "http/tls.h"

namespace vintrel::devserver {

struct TLSFiles {
  std::string caFile;      // <dir>/ca.pem: what nodes trust (SSL_CERT_FILE)
  http::ServerTLS server;  // the chain and key the server presents
  http::CertKey ca;        // the authority itself, which also signs node certificates
};

// Uses or creates <dir>/ca.pem and <dir>/ca-key.pem (the key with mode 0600).
base::Result<http::CertKey> prepareCA(const std::string& dir);

// Uses or creates <dir>/ca.pem and <dir>/ca-key.pem, and writes a server
// certificate for the names (DNS names or IP addresses) to <dir>/server.pem
// and <dir>/server-key.pem. Keys are written with mode 0600.
base::Result<TLSFiles> prepareTLS(const std::string& dir, const std::vector<std::string>& names);

// The addresses of this machine's interfaces (to name in the certificate
// when listening on every address).
std::vector<std::string> interfaceAddresses();

}  // namespace vintrel::devserver
