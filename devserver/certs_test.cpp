#include "devserver/certs.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace vintrel::devserver {
namespace {

// A signing request for the names, as DER in standard base64.
std::string csrFor(const std::string& sans) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, key);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sans.c_str()));
  X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_sign(req, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req, &der);
  std::string out = base::base64Encode(std::span<const uint8_t>(der, size_t(n)));
  OPENSSL_free(der);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return out;
}

TEST(CertJobs, SignsOnlyTheMachinesOwnName) {
  CertJobs jobs(http::makeTestCA("t").value());
  jobs.configure(Json{{"pendingPolls", 2}});
  Reply bad = jobs.submit("m1", "alpha.vintrel.test", Json{{"csr", csrFor("DNS:beta.vintrel.test")}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "csr must name exactly this machine's DNS name alpha.vintrel.test");
  EXPECT_EQ(jobs.submit("m1", "alpha.vintrel.test", Json{{"csr", csrFor("DNS:alpha.vintrel.test,DNS:x.test")}}).status,
            400);

  Reply ok = jobs.submit("m1", "alpha.vintrel.test", Json{{"csr", csrFor("DNS:alpha.vintrel.test")}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  std::string job = ok.body["job"];
  EXPECT_EQ(jobs.poll("m2", job).status, 404);
  EXPECT_EQ(jobs.poll("m1", job).body["status"], "pending");
  EXPECT_EQ(jobs.poll("m1", job).body["status"], "pending");
  Reply done = jobs.poll("m1", job);
  EXPECT_EQ(done.body["status"], "done");
  EXPECT_TRUE(done.body["cert"].get<std::string>().starts_with("-----BEGIN CERTIFICATE-----"));

  jobs.configure(Json{{"fail", "CA down"}, {"pendingPolls", 0}});
  job = jobs.submit("m1", "alpha.vintrel.test", Json{{"csr", csrFor("DNS:alpha.vintrel.test")}}).body["job"];
  EXPECT_EQ(jobs.poll("m1", job).body, (Json{{"status", "failed"}, {"error", "CA down"}}));

  EXPECT_EQ(CertJobs(std::nullopt).submit("m1", "a.b", Json::object()).status, 501);
}

}  // namespace
}  // namespace vintrel::devserver
