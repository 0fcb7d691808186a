#include "client/certs.h"

#include <fcntl.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <optional>

#include "base/codec.h"
#include "base/files.h"
#include "base/owned.h"
#include "base/text.h"
#include "client/api.h"
#include "client/options.h"
#include "client/service_calls.h"

namespace vintrel::client {

namespace json = base::json;
using json::Value;

namespace {

constexpr auto kLockRetry = 100ms;
constexpr char kLockFile[] = ".lock";
constexpr size_t kMaxDNSName = 253;
constexpr size_t kMaxLabel = 63;

using BioPtr = base::Owned<BIO, BIO_free_all>;
using CertPtr = base::Owned<X509, X509_free>;
using ReqPtr = base::Owned<X509_REQ, X509_REQ_free>;
using EncoderPtr = base::Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;

certKey own(EVP_PKEY* k) { return certKey(k, EVP_PKEY_free); }

base::Error notLoggedIn() {
  return base::Error(ErrNotLoggedIn, fmt::format("not logged in: run `{} up` first", programName));
}

// The bytes of the first PEM block of text, whatever its type.
std::optional<base::Bytes> firstPEMBlock(std::string_view text) {
  BioPtr b(BIO_new_mem_buf(text.data(), int(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  base::Bytes out(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

certKey parseECKey(const base::Bytes& der) {
  const unsigned char* p = der.data();
  certKey k = own(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size())));
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return nullptr;
  return k;
}

// The first certificate of a PEM text; nullptr when its first block is none.
CertPtr firstCert(std::string_view text) {
  auto der = firstPEMBlock(text);
  if (!der) return nullptr;
  const unsigned char* p = der->data();
  return CertPtr(d2i_X509(nullptr, &p, long(der->size())));
}

bool certIsKeys(X509* cert, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  return pub && key && EVP_PKEY_eq(pub, key) == 1;
}

// "EC PRIVATE KEY" (SEC 1) in PEM.
base::Result<std::string> encodeKey(EVP_PKEY* key) {
  EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) return base::failf("encode the certificate key");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// A signing request with an empty subject and exactly one DNS name.
base::Result<base::Bytes> makeCSR(EVP_PKEY* key, const std::string& name) {
  ReqPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_REQ_set_pubkey(req.get(), key);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
  if (!exts || !san) {
    sk_X509_EXTENSION_free(exts);
    return base::failf("build the certificate request for {}", name);
  }
  sk_X509_EXTENSION_push(exts, san);
  int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) == 0)
    return base::failf("sign the certificate request for {}", name);
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return base::failf("encode the certificate request");
  base::Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

base::SysTime asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return base::SysTime(std::chrono::seconds(timegm(&tm)));
}

bool isDNSLabel(std::string_view l) {
  if (l.empty() || l.size() > kMaxLabel || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Whether a new certificate is due: none that reads, one that ends within
// 30 days of now, or one that isn't for the key beside it.
bool certDue(const CertFilePaths& p, base::SysTime now) {
  auto end = certExpiry(p.cert);
  if (!end || *end - now < kCertRenewBefore) return true;
  auto certText = base::readFile(p.cert);
  auto keyText = base::readFile(p.key);
  if (!certText || !keyText) return true;
  CertPtr cert = firstCert(*certText);
  auto der = firstPEMBlock(*keyText);
  certKey key = der ? parseECKey(*der) : nullptr;
  return !cert || !certIsKeys(cert.get(), key.get());
}

// One certificate request at a time per state folder, across processes:
// an exclusive lock on a file in the certs folder, held while it lives.
class certsLock {
 public:
  // Tries again every kLockRetry on the clock while another holds it.
  static base::Result<certsLock> take(const base::Context& ctx, const std::string& certsDir, base::Clock& clock) {
    std::string path = joinPath(certsDir, kLockFile);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail(base::sysError("open " + path, errno));
    certsLock l(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return base::fail(base::sysError("lock " + path, errno));
      if (!clock.sleep(ctx, kLockRetry)) return base::fail(ctx.err());
    }
    return l;
  }
  certsLock(certsLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  certsLock& operator=(certsLock&&) = delete;
  ~certsLock() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
  }

 private:
  explicit certsLock(int fd) : fd_(fd) {}
  int fd_;
};

struct certTarget {
  State st;
  std::string name;
  CertFilePaths paths;
};

// The node state, its DNS name and the files, with the certs folder made.
base::Result<certTarget> target(const std::string& stateDir, bool missingIsLoggedOut) {
  VASSIGN(Loaded<State> st, LoadState(stateDir));
  if (!st.exists && missingIsLoggedOut) return base::fail(notLoggedIn());
  VASSIGN(std::string name, CertName(st.value));
  VTRY(base::ensurePrivateDir(joinPath(stateDir, kCertsDir)));
  return certTarget{st.value, name, CertPaths(stateDir, name)};
}

// Steps 4 to 8 of a request, with the certs lock held.
base::Result<CertFilePaths> requestLocked(const base::Context& ctx, const certTarget& t, const base::Logger& logf,
                                          base::Clock& clock) {
  VASSIGN(certKey key, loadOrCreateCertKey(t.paths.key));
  VASSIGN(base::Bytes csr, makeCSR(key.get(), t.name));
  api a(t.st.serverUrl);
  Value ans;
  VTRY(a.post(ctx, kCertPath, t.st.nodeToken, Value{{"csr", base::base64Encode(csr)}}, &ans));
  VASSIGN(std::string job, idSegment(json::stringOr(ans, "job")));
  logf("requested a certificate for {}; waiting for the certificate authority\u2026", t.name);

  base::Duration pause = kCertPollFirst;
  for (;;) {
    Value r;
    VTRY(a.get(ctx, std::string(kCertPath) + "/" + job, t.st.nodeToken, &r));
    std::string status = json::stringOr(r, "status");
    if (status == "done") {
      std::string cert = json::stringOr(r, "cert");
      CertPtr first = firstCert(cert);
      if (!first) return base::failf("the coordinator sent something that isn't a certificate");
      // A certificate for another key would be useless beside ours.
      if (!certIsKeys(first.get(), key.get()))
        return base::failf("the coordinator sent a certificate for another key; run `{} cert` again", programName);
      VTRY(base::writeFileAtomic(t.paths.cert, cert, 0644));
      return t.paths;
    }
    if (status == "failed") return base::failf("certificate: {}", json::stringOr(r, "error"));
    if (ctx.done()) return base::fail(ctx.err());
    // A job takes seconds to minutes; asking without pause only loads the server.
    if (!clock.sleep(ctx, pause)) return base::fail(ctx.err());
    pause = std::min<base::Duration>(pause * 2, kCertPollLongest);
  }
}

}  // namespace

CertFilePaths CertPaths(const std::string& stateDir, const std::string& name) {
  std::string dir = joinPath(stateDir, kCertsDir);
  return {joinPath(dir, name + ".crt"), joinPath(dir, name + ".key")};
}

base::Result<std::string> CertName(const State& st) {
  if (st.nodeToken.empty() || st.name.empty() || st.domain.empty()) return base::fail(notLoggedIn());
  std::string n = st.name + "." + st.domain;
  bool ok = n.size() <= kMaxDNSName;
  for (size_t at = 0; ok && at <= n.size();) {
    size_t dot = n.find('.', at);
    if (dot == std::string::npos) dot = n.size();
    ok = isDNSLabel(std::string_view(n).substr(at, dot - at));
    at = dot + 1;
  }
  if (!ok)
    return base::failf("this machine's name {} isn't a DNS name, so it can't have a certificate; ask the network's "
                       "admin to rename it",
                       base::quote(n));
  return n;
}

base::Result<certKey> loadOrCreateCertKey(const std::string& keyPath) {
  if (auto text = base::readFile(keyPath)) {
    if (auto der = firstPEMBlock(*text))
      if (certKey k = parseECKey(*der)) return k;
  }
  certKey k = own(EVP_EC_gen("P-256"));
  if (!k) return base::failf("make a certificate key");
  VASSIGN(std::string pem, encodeKey(k.get()));
  // Written whole and private from the start: no moment where another user
  // could read a half-written or wider-open key.
  VTRY_WRAP(base::writeFileAtomic(keyPath, pem, 0600), "write " + keyPath);
  return k;
}

base::Result<base::SysTime> certExpiry(const std::string& certPath) {
  VASSIGN(std::string text, base::readFile(certPath));
  auto der = firstPEMBlock(text);
  if (!der) return base::failf("not a certificate");
  const unsigned char* p = der->data();
  CertPtr c(d2i_X509(nullptr, &p, long(der->size())));
  if (!c) return base::failf("{}: can't parse the certificate", certPath);
  return asn1Time(X509_get0_notAfter(c.get()));
}

base::Result<CertFilePaths> RequestCert(const base::Context& ctx, const std::string& stateDir,
                                        const base::Logger& logf) {
  return requestCertWithClock(ctx, stateDir, logf, base::systemClock());
}

base::Result<CertFilePaths> requestCertWithClock(const base::Context& ctx, const std::string& stateDir,
                                                 const base::Logger& logf, base::Clock& clock) {
  VASSIGN(certTarget t, target(stateDir, true));
  VASSIGN(certsLock lock, certsLock::take(ctx, joinPath(stateDir, kCertsDir), clock));
  return requestLocked(ctx, t, logf, clock);
}

base::Result<CertPEM> MachineCert(const base::Context& ctx, const std::string& stateDir, const base::Logger& logf) {
  VASSIGN(certTarget t, target(stateDir, false));
  VASSIGN(certsLock lock, certsLock::take(ctx, joinPath(stateDir, kCertsDir), base::systemClock()));
  // Checked under the lock: a request that just finished elsewhere counts.
  if (certDue(t.paths, base::systemClock().now())) VTRY(requestLocked(ctx, t, logf, base::systemClock()));
  VASSIGN(std::string cert, base::readFile(t.paths.cert));
  VASSIGN(std::string key, base::readFile(t.paths.key));
  return CertPEM{std::move(cert), std::move(key)};
}

void renewCerts(const base::Context& ctx, const std::string& stateDir, const std::function<State()>& state,
                const base::Logger& log, base::Clock& clock) {
  if (!clock.sleep(ctx, kRenewFirstCheck)) return;
  do {
    auto name = CertName(state());
    if (!name) continue;
    CertFilePaths paths = CertPaths(stateDir, *name);
    // A node that never obtained a certificate is left alone.
    if (!certExpiry(paths.cert) || !certDue(paths, clock.now())) continue;
    auto [c, cancel] = base::withTimeout(ctx, kCertRequestTimeout);
    base::ScopedCancel done(cancel);
    // Whether this step renewed it.
    auto r = [&]() -> base::Result<bool> {
      VASSIGN(certTarget t, target(stateDir, true));
      VASSIGN(certsLock lock, certsLock::take(c, joinPath(stateDir, kCertsDir), clock));
      // Another process may have renewed it while this one waited.
      if (!certDue(t.paths, clock.now())) return false;
      VTRY(requestLocked(c, t, log, clock));
      return true;
    }();
    if (!r) {
      log("renew certificate for {}: {}", *name, r.error());
    } else if (*r) {
      log("renewed the certificate for {}", *name);
    }
  } while (clock.sleep(ctx, kRenewPeriod));
}

}  // namespace vintrel::client
