#include "http/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "http/tls_internal.h"

namespace vintrel::http {

std::string effectiveCAFile(const TLSOptions& o) {
  if (!o.caFile.empty()) return o.caFile;
  if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) return env;
  return {};
}

namespace detail {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace

void commonOptions(SSL_CTX* c) {
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // A peer that just closes is an end of stream to us; our messages carry
  // their own lengths.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

std::string sslErrors(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // Keep the reason text only ("certificate verify failed").
    std::string_view s = buf;
    size_t last = s.rfind(':');
    if (last != std::string_view::npos) s = s.substr(last + 1);
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out.empty() ? std::string(fallback) : out;
}

base::Result<SSLCtxPtr> clientSSLContext(const TLSOptions& o) {
  SSLCtxPtr c(SSL_CTX_new(TLS_client_method()));
  if (!c) return base::fail(base::Error("tls: " + sslErrors("cannot make a TLS context")));
  commonOptions(c.get());
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  if (!o.caPEM.empty()) {
    BioPtr bio(BIO_new_mem_buf(o.caPEM.data(), int(o.caPEM.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(c.get());
    int n = 0;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
      ++n;
    }
    ERR_clear_error();
    if (n == 0) return base::failf("tls: no certificate found in the given CA text");
  } else if (std::string file = effectiveCAFile(o); !file.empty()) {
    if (SSL_CTX_load_verify_locations(c.get(), file.c_str(), nullptr) != 1)
      return base::fail(base::errorf("tls: load CA file {}: {}", file, sslErrors("unreadable")));
  } else if (SSL_CTX_set_default_verify_paths(c.get()) != 1) {
    return base::fail(base::Error("tls: load system CA bundle: " + sslErrors("failed")));
  }
  return c;
}

base::Result<SSLCtxPtr> serverSSLContext(const ServerTLS& t) {
  SSLCtxPtr c(SSL_CTX_new(TLS_server_method()));
  if (!c) return base::fail(base::Error("tls: " + sslErrors("cannot make a TLS context")));
  commonOptions(c.get());
  BioPtr certs(BIO_new_mem_buf(t.certPEM.data(), int(t.certPEM.size())));
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (!leaf) return base::fail(base::Error("tls: no certificate in the server's PEM: " + sslErrors("empty")));
  int ok = SSL_CTX_use_certificate(c.get(), leaf);
  X509_free(leaf);
  if (ok != 1) return base::fail(base::Error("tls: use certificate: " + sslErrors("failed")));
  while (X509* x = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(c.get(), x) != 1) {
      X509_free(x);
      return base::fail(base::Error("tls: add chain certificate: " + sslErrors("failed")));
    }
  }
  ERR_clear_error();
  BioPtr key(BIO_new_mem_buf(t.keyPEM.data(), int(t.keyPEM.size())));
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  if (!pk) return base::fail(base::Error("tls: no private key in the server's key PEM: " + sslErrors("empty")));
  ok = SSL_CTX_use_PrivateKey(c.get(), pk);
  EVP_PKEY_free(pk);
  if (ok != 1 || SSL_CTX_check_private_key(c.get()) != 1)
    return base::fail(base::Error("tls: private key does not match the certificate: " + sslErrors("mismatch")));
  return c;
}

base::Status setExpectedHost(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
  in6_addr a6;
  in_addr a4;
  bool isIP = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (isIP) {
    if (X509_VERIFY_PARAM_set1_ip_asc(p, host.c_str()) != 1) return base::failf("tls: bad address {}", host);
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(p, host.c_str(), host.size()) != 1) return base::failf("tls: bad host name {}", host);
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return base::failf("tls: bad host name {}", host);
  return {};
}

}  // namespace detail

namespace {

std::vector<std::string> leafDNSNames(SSL_CTX* c) {
  std::vector<std::string> out;
  X509* leaf = SSL_CTX_get0_certificate(c);
  if (!leaf) return out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

ServerCert::ServerCert() {
  // Without a certificate the server offers no cipher, so the handshake
  // fails with an alert instead of hanging up without a word.
  none_ = std::make_shared<detail::serverCtx>();
  none_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (none_->ctx) detail::commonOptions(none_->ctx.get());
}

ServerCert::~ServerCert() = default;

base::Status ServerCert::set(const ServerTLS& t) {
  VASSIGN(auto c, detail::serverSSLContext(t));
  auto next = std::make_shared<detail::serverCtx>();
  next->dnsNames = leafDNSNames(c.get());
  next->ctx = std::move(c);
  std::lock_guard l(mu_);
  cur_ = std::move(next);
  return {};
}

bool ServerCert::ready() const {
  std::lock_guard l(mu_);
  return cur_ != nullptr;
}

std::vector<std::string> ServerCert::dnsNames() const {
  std::shared_ptr<detail::serverCtx> c;
  {
    std::lock_guard l(mu_);
    c = cur_;
  }
  return c ? c->dnsNames : std::vector<std::string>{};
}

std::shared_ptr<detail::serverCtx> ServerCert::current() const {
  std::lock_guard l(mu_);
  return cur_ ? cur_ : none_;
}

}  // namespace vintrel::http
