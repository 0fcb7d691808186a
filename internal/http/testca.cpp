#include "http/testca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/owned.h"
#include "http/tls_internal.h"

namespace vintrel::http {

namespace {

using KeyPtr = base::Owned<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = base::Owned<X509, X509_free>;
using BioPtr = base::Owned<BIO, BIO_free_all>;

base::Error sslError(std::string_view op) { return base::Error(fmt::format("{}: {}", op, detail::sslErrors("failed"))); }

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

base::Status addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return base::fail(sslError("certificate extension " + value));
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

base::Result<CertPtr> newCert(EVP_PKEY* key, const std::string& cn, std::chrono::seconds validity) {
  CertPtr c(X509_new());
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), long(validity.count()));
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
  return c;
}

base::Result<std::string> certPEM(X509* cert) {
  BioPtr cb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), cert) != 1) return base::fail(sslError("write certificate"));
  return bioText(cb.get());
}

base::Result<CertKey> finish(std::string cert, EVP_PKEY* key) {
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::fail(sslError("write key"));
  return CertKey{std::move(cert), bioText(kb.get())};
}

}  // namespace

base::Result<CertKey> makeTestCA(const std::string& commonName, std::chrono::hours validity) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::fail(sslError("generate CA key"));
  VASSIGN(CertPtr cert, newCert(key.get(), commonName, validity));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  VTRY(addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  VTRY(addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  VTRY(addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::fail(sslError("sign CA certificate"));
  VASSIGN(std::string pem, certPEM(cert.get()));
  return finish(std::move(pem), key.get());
}

base::Result<CertKey> issueServerCert(const CertKey& ca, const std::vector<std::string>& names,
                                      std::chrono::hours validity) {
  if (names.empty()) return base::failf("issue certificate: no names given");
  BioPtr cab(BIO_new_mem_buf(ca.certPEM.data(), int(ca.certPEM.size())));
  CertPtr caCert(PEM_read_bio_X509(cab.get(), nullptr, nullptr, nullptr));
  if (!caCert) return base::fail(sslError("read CA certificate"));
  BioPtr kb(BIO_new_mem_buf(ca.keyPEM.data(), int(ca.keyPEM.size())));
  KeyPtr caKey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!caKey) return base::fail(sslError("read CA key"));

  std::string san;
  for (const auto& n : names) {
    in_addr a4;
    in6_addr a6;
    bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
    if (n.empty() || n.find_first_of(",\r\n") != std::string::npos)
      return base::failf("issue certificate: invalid name {:?}", n);
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::fail(sslError("generate server key"));
  VASSIGN(std::string pem, signServerCert(caCert.get(), caKey.get(), key.get(), LeafSpec{names.front(), san, validity}));
  return finish(std::move(pem), key.get());
}

base::Result<std::string> signServerCert(X509* caCert, EVP_PKEY* caKey, EVP_PKEY* pub, const LeafSpec& spec) {
  VASSIGN(CertPtr cert, newCert(pub, spec.commonName, spec.validity));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert));
  VTRY(addExt(cert.get(), caCert, NID_basic_constraints, "critical,CA:FALSE"));
  VTRY(addExt(cert.get(), caCert, NID_key_usage, "critical,digitalSignature"));
  VTRY(addExt(cert.get(), caCert, NID_ext_key_usage, "serverAuth"));
  VTRY(addExt(cert.get(), caCert, NID_subject_alt_name, spec.altNames));
  VTRY(addExt(cert.get(), caCert, NID_authority_key_identifier, "keyid:always"));
  if (X509_sign(cert.get(), caKey, EVP_sha256()) == 0) return base::fail(sslError("sign server certificate"));
  return certPEM(cert.get());
}

}  // namespace vintrel::http
