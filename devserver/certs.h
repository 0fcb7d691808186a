// The development server's certificate authority for node certificates: a
// node posts a signing request for its own DNS name, gets a job id, and
// polls the job until it is done (the certificate chain in PEM) or failed.
// Tests steer how many polls a job stays pending, how long certificates
// last and whether jobs fail.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/codec.h"
#include "base/error.h"
#include "devserver/coord.h"
#include "http/testca.h"

namespace vintrel::devserver {

// A certificate for the one DNS name of a DER signing request, which must
// name exactly that name and carry a valid signature; the chain (leaf, CA)
// in PEM.
base::Result<std::string> signRequest(const http::CertKey& ca, std::span<const uint8_t> der, const std::string& name,
                                      base::Duration validity);

class CertJobs {
 public:
  // No authority: every request is refused.
  explicit CertJobs(std::optional<http::CertKey> ca) : ca_(std::move(ca)) {}

  // POST /machine/cert for the machine with the given id and DNS name.
  Reply submit(const std::string& machineId, const std::string& name, const Json& body);
  // GET /machine/cert/{job} by the same machine.
  Reply poll(const std::string& machineId, const std::string& job);

  // {validityMs, pendingPolls, fail}; GET shows them and the jobs.
  Json settings() const;
  void configure(const Json& changes);

 private:
  struct Job {
    std::string machineId, name, status = "pending", cert, error;
    int pollsLeft = 0;
  };
  std::optional<http::CertKey> ca_;
  mutable std::mutex mu_;
  base::Duration validity_ = std::chrono::hours(24 * 90);
  int pendingPolls_ = 1;
  std::string fail_;
  std::map<std::string, Job> jobs_;
};

}  // namespace vintrel::devserver
