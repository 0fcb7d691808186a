// The node's TLS certificate for its own DNS name in the network, issued by
// a certificate authority through the coordination server: a P-256 key and
// a signing request, a job polled until the certificate is done, PEM files
// in the folder "certs" of the state folder, and renewal while the control
// loop runs. Requests for one state folder (renewal, the local API, the
// command line in another process) take turns.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "client/state.h"

namespace vintrel::client {

using namespace std::chrono_literals;

inline constexpr char kCertsDir[] = "certs";
inline constexpr char kCertPath[] = "/machine/cert";
// A certificate that ends sooner than this is renewed.
inline constexpr auto kCertRenewBefore = std::chrono::hours(24 * 30);
// Renewal checks: the first this long after a loop starts, then every period.
inline constexpr auto kRenewFirstCheck = 60s;
inline constexpr auto kRenewPeriod = 12h;
// Limits of a whole request: the command line and renewal, the local API.
inline constexpr auto kCertRequestTimeout = 10min;
inline constexpr auto kMachineCertTimeout = 5min;
// Pauses between polls of a certificate job: from the first, doubling up
// to the longest.
inline constexpr auto kCertPollFirst = 1s;
inline constexpr auto kCertPollLongest = 8s;

using certKey = std::shared_ptr<EVP_PKEY>;

struct CertFilePaths {
  std::string cert;
  std::string key;
};

// <stateDir>/certs/<name>.crt and .key.
CertFilePaths CertPaths(const std::string& stateDir, const std::string& name);

// The node's DNS name, name "." domain. Without a node token, name or
// domain: "not logged in: run `vintrel up` first". Every label must be a
// DNS label, since the name becomes file names.
base::Result<std::string> CertName(const State& st);

// The key in the file when its first PEM block holds an EC private key;
// otherwise a new P-256 key written there (SEC 1 "EC PRIVATE KEY", mode
// 0600, through a temporary file), with the write's error.
base::Result<certKey> loadOrCreateCertKey(const std::string& keyPath);

// The end of validity of the first certificate in the file.
base::Result<base::SysTime> certExpiry(const std::string& certPath);

// Requests a new certificate and writes it; the two paths. The caller's
// context bounds the whole wait.
base::Result<CertFilePaths> RequestCert(const base::Context& ctx, const std::string& stateDir,
                                        const base::Logger& logf);
// The same with the job polls paced on the given clock.
base::Result<CertFilePaths> requestCertWithClock(const base::Context& ctx, const std::string& stateDir,
                                                 const base::Logger& logf, base::Clock& clock);

// The renewal task of one run of the control loop: the first check
// kRenewFirstCheck after it starts, then every kRenewPeriod. A certificate
// that is due is renewed, unless another process renewed it meanwhile; a
// node that never obtained one is left alone.
void renewCerts(const base::Context& ctx, const std::string& stateDir, const std::function<State()>& state,
                const base::Logger& log, base::Clock& clock);

struct CertPEM {
  std::string cert;
  std::string key;
};
// The certificate and key texts; requests a new certificate first when
// there is none, it ends within 30 days, or it is not the key's.
base::Result<CertPEM> MachineCert(const base::Context& ctx, const std::string& stateDir, const base::Logger& logf);

}  // namespace vintrel::client
