#include "devserver/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/owned.h"

namespace vintrel::devserver {

namespace json = base::json;

namespace {

using KeyPtr = base::Owned<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = base::Owned<X509, X509_free>;
using ReqPtr = base::Owned<X509_REQ, X509_REQ_free>;
using BioPtr = base::Owned<BIO, BIO_free_all>;
using NamesPtr = base::Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

Reply refuse(int status, std::string msg) { return Reply{status, Json{{"error", std::move(msg)}}}; }

// The DNS names of the request's subjectAltName extension.
std::vector<std::string> dnsNames(X509_REQ* req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  if (!exts) return out;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    NamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e)));
    for (int j = 0; names && j < sk_GENERAL_NAME_num(names.get()); ++j) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), j);
      int type = 0;
      auto* s = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(g, &type));
      if (type == GEN_DNS) out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
      else out.emplace_back("?");
    }
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

}  // namespace

base::Result<std::string> signRequest(const http::CertKey& ca, std::span<const uint8_t> der, const std::string& name,
                                      base::Duration validity) {
  const unsigned char* p = der.data();
  ReqPtr req(d2i_X509_REQ(nullptr, &p, long(der.size())));
  if (!req || p != der.data() + der.size()) return base::failf("csr is not a DER certificate signing request");
  KeyPtr pub(X509_REQ_get_pubkey(req.get()));
  if (!pub || X509_REQ_verify(req.get(), pub.get()) != 1) return base::failf("csr signature does not verify");
  auto names = dnsNames(req.get());
  if (names != std::vector<std::string>{name})
    return base::failf("csr must name exactly this machine's DNS name {}", name);

  BioPtr cb(BIO_new_mem_buf(ca.certPEM.data(), int(ca.certPEM.size())));
  CertPtr caCert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  BioPtr kb(BIO_new_mem_buf(ca.keyPEM.data(), int(ca.keyPEM.size())));
  KeyPtr caKey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!caCert || !caKey) return base::failf("the certificate authority's files don't read");

  auto validFor = std::chrono::duration_cast<std::chrono::seconds>(validity);
  VASSIGN(std::string leaf, http::signServerCert(caCert.get(), caKey.get(), pub.get(),
                                                  http::LeafSpec{"", "critical,DNS:" + name, validFor}));
  return leaf + ca.certPEM;
}

Reply CertJobs::submit(const std::string& machineId, const std::string& name, const Json& body) {
  if (!ca_) return refuse(501, "this server has no certificate authority");
  auto der = base::base64Decode(json::stringOr(body, "csr"));
  if (!der) return refuse(400, "csr must be standard base64 of a DER signing request");
  std::lock_guard l(mu_);
  Job j;
  j.machineId = machineId;
  j.name = name;
  j.pollsLeft = pendingPolls_;
  if (!fail_.empty()) {
    j.status = "failed";
    j.error = fail_;
  } else {
    auto cert = signRequest(*ca_, *der, name, validity_);
    if (!cert) return refuse(400, cert.error().message());
    j.cert = *cert;
  }
  std::string id = "cj-" + randomHex(8);
  jobs_[id] = std::move(j);
  return Reply{200, Json{{"job", id}}};
}

Reply CertJobs::poll(const std::string& machineId, const std::string& job) {
  std::lock_guard l(mu_);
  auto it = jobs_.find(job);
  if (it == jobs_.end() || it->second.machineId != machineId) return refuse(404, "no such certificate job");
  Job& j = it->second;
  if (j.pollsLeft > 0) {
    --j.pollsLeft;
    return Reply{200, Json{{"status", "pending"}}};
  }
  if (j.status == "failed") return Reply{200, Json{{"status", "failed"}, {"error", j.error}}};
  return Reply{200, Json{{"status", "done"}, {"cert", j.cert}}};
}

Json CertJobs::settings() const {
  std::lock_guard l(mu_);
  Json jobs = Json::array();
  for (const auto& [id, j] : jobs_)
    jobs.push_back(Json{{"job", id}, {"machine", j.machineId}, {"name", j.name}, {"pollsLeft", j.pollsLeft},
                        {"failed", j.status == "failed"}});
  return Json{{"authority", ca_.has_value()},
              {"validityMs", std::chrono::duration_cast<std::chrono::milliseconds>(validity_).count()},
              {"pendingPolls", pendingPolls_},
              {"fail", fail_},
              {"jobs", jobs}};
}

void CertJobs::configure(const Json& c) {
  std::lock_guard l(mu_);
  if (auto v = json::getInt(c, "validityMs"); v && *v > 0) validity_ = std::chrono::milliseconds(*v);
  if (auto v = json::getInt(c, "pendingPolls"); v && *v >= 0) pendingPolls_ = int(*v);
  if (auto v = json::getString(c, "fail")) fail_ = *v;
}

}  // namespace vintrel::devserver
