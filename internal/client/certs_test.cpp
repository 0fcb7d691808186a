#include "client/certs.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/codec.h"
#include "base/log.h"
#include "client/fake_server.h"
#include "client/state.h"
#include "client/test_util.h"
#include "http/testca.h"

namespace vintrel::client {
namespace {

using testing::FakeServer;
using testing::modeOf;
using testing::readAll;
using testing::TempDir;
namespace json = base::json;
auto bg() { return base::Context::background(); }

constexpr auto kDay = std::chrono::hours(24);

// Signs a request's key for the name in it, with a throw-away authority
// (or, with otherKey, a certificate for a different key).
std::string sign(const http::CertKey& ca, const std::string& csrB64, base::Duration validity, bool otherKey = false) {
  auto der = base::base64Decode(csrB64).value();
  const unsigned char* p = der.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(der.size()));
  EVP_PKEY* pub = otherKey ? EVP_EC_gen("P-256") : X509_REQ_get_pubkey(req);
  BIO* b = BIO_new_mem_buf(ca.keyPEM.data(), int(ca.keyPEM.size()));
  EVP_PKEY* caKey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), long(std::chrono::duration_cast<std::chrono::seconds>(validity).count()));
  X509_set_pubkey(c, pub);
  X509_sign(c, caKey, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, size_t(n));
  BIO_free(out);
  X509_free(c);
  EVP_PKEY_free(caKey);
  BIO_free(b);
  EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return pem + ca.certPEM;
}

// A coordination server with a certificate authority whose jobs stay
// pending for a number of polls.
struct certServer {
  http::CertKey ca = http::makeTestCA("test CA").value();
  std::atomic<int> pendingPolls{0};
  std::atomic<int> posts{0};
  base::Duration postDelay{0};
  base::Duration validity = 90 * kDay;
  std::string doneAnswer;  // replaces the signed certificate when set
  bool otherKey = false;
  std::string lastCSR;
  std::mutex mu;
  // Last, so that it goes first: its stop waits for the handlers, which
  // use the fields above.
  FakeServer srv;

  certServer() {
    srv.on("/machine/cert", [this](const http::ServerRequest& q, http::ServerResponse& r) {
      posts++;
      std::this_thread::sleep_for(postDelay);
      std::lock_guard l(mu);
      lastCSR = json::stringOr(json::parse(q.body).value(), "csr");
      r.json(200, R"({"job":"j/1"})");
    });
    srv.on("/machine/cert/j%2F1", [this](const http::ServerRequest&, http::ServerResponse& r) {
      if (pendingPolls > 0) {
        pendingPolls--;
        r.json(200, R"({"status":"working"})");
        return;
      }
      std::lock_guard l(mu);
      json::Value v{{"status", "done"}, {"cert", doneAnswer.empty() ? sign(ca, lastCSR, validity, otherKey) : doneAnswer}};
      r.json(200, json::compact(v));
    });
  }
};

struct node {
  certServer cs;
  TempDir dir;
  node() {
    State st;
    st.serverUrl = cs.srv.url() + "/";
    st.nodeToken = "TOKEN";
    st.name = "alpha";
    st.domain = "net.example";
    EXPECT_TRUE(SaveState(dir.path(), st));
  }
  const std::string& d() const { return dir.path(); }
  CertFilePaths paths() const { return CertPaths(d(), "alpha.net.example"); }
};

// Sleeps a little real time whatever it is asked for, and notes the asks.
class pacingClock final : public base::Clock {
 public:
  base::SysTime now() const override { return std::chrono::system_clock::now(); }
  base::SteadyTime monotonic() const override { return std::chrono::steady_clock::now(); }
  bool sleep(const base::Context& ctx, base::Duration d) override {
    {
      std::lock_guard l(mu);
      asked.push_back(d);
    }
    return base::sleepFor(ctx, 2ms);
  }
  std::mutex mu;
  std::vector<base::Duration> asked;
};

TEST(Certs, Names) {
  State st;
  st.nodeToken = "t";
  st.name = "alpha";
  st.domain = "net.example";
  EXPECT_EQ(CertName(st).value(), "alpha.net.example");
  EXPECT_EQ(CertPaths("/s", "alpha.net.example").cert, "/s/certs/alpha.net.example.crt");
  EXPECT_EQ(CertPaths("/s", "alpha.net.example").key, "/s/certs/alpha.net.example.key");

  struct Case {
    const char* name;
    std::string token, machine, domain;
    const char* want;  // start of the error
  } cases[] = {
      {"no token", "", "alpha", "net.example", "not logged in: run `vintrel up` first"},
      {"no name", "t", "", "net.example", "not logged in: run `vintrel up` first"},
      {"no domain", "t", "alpha", "", "not logged in: run `vintrel up` first"},
      {"path in the name", "t", "../../etc/x", "net.example", "this machine's name"},
      {"slash in the domain", "t", "alpha", "net/../x", "this machine's name"},
      {"empty label", "t", "alpha", "net..example", "this machine's name"},
      {"leading hyphen", "t", "-alpha", "net.example", "this machine's name"},
      {"label over 63", "t", std::string(64, 'a'), "net.example", "this machine's name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.nodeToken = c.token;
    s.name = c.machine;
    s.domain = c.domain;
    auto r = CertName(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST(Certs, KeyFile) {
  TempDir dir;
  std::string path = dir / "k.key";
  // Garbage is replaced by a new key, private from the start.
  ASSERT_TRUE(base::writeFileAtomic(path, "garbage", 0644));
  auto k = loadOrCreateCertKey(path);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(modeOf(path), 0600);
  std::string pem = readAll(path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << pem;
  // The same key is used next time.
  auto again = loadOrCreateCertKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(EVP_PKEY_eq(k->get(), again->get()), 1);
  EXPECT_EQ(readAll(path), pem);

  EXPECT_EQ(certExpiry(dir / "none").error().is(base::ErrNotFound), true);
  ASSERT_TRUE(base::writeFileAtomic(dir / "x.crt", "no pem here"));
  EXPECT_EQ(certExpiry(dir / "x.crt").error().message(), "not a certificate");
}

TEST(Certs, RequestPollsPacedAndWritesFiles) {
  node n;
  n.cs.pendingPolls = 3;
  std::vector<std::string> logs;
  pacingClock clock;
  auto r = requestCertWithClock(bg(), n.d(), base::Logger([&](std::string_view s) { logs.emplace_back(s); }), clock);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cert, n.paths().cert);
  EXPECT_EQ(logs, std::vector<std::string>{
                      "requested a certificate for alpha.net.example; waiting for the certificate authority\u2026"});
  EXPECT_EQ(clock.asked, (std::vector<base::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(modeOf(n.d() + "/certs"), 0700);
  EXPECT_EQ(modeOf(r->key), 0600);
  EXPECT_EQ(modeOf(r->cert), 0644);
  auto end = certExpiry(r->cert);
  ASSERT_TRUE(end);
  EXPECT_GT(*end, std::chrono::system_clock::now() + 89 * kDay);
  // The request: the node's one DNS name, signed by its key, sent to the
  // URL without its trailing slash.
  auto der = base::base64Decode(n.cs.lastCSR).value();
  const unsigned char* p = der.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(der.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 0);
  EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
  X509_REQ_free(req);
  EXPECT_EQ(n.cs.srv.seen()[0].path, "/machine/cert");
  EXPECT_EQ(n.cs.srv.seen()[1].path, "/machine/cert/j%2F1");
}

TEST(Certs, RequestFailures) {
  struct Case {
    const char* name;
    std::function<void(certServer&)> setup;
    std::string want;
  } cases[] = {
      {"failed job", [](certServer& s) { s.srv.answer("/machine/cert/j%2F1", 200, R"({"status":"failed","error":"CA down"})"); },
       "certificate: CA down"},
      {"no PEM block", [](certServer& s) { s.doneAnswer = "not a certificate"; },
       "the coordinator sent something that isn't a certificate"},
      {"another key's certificate", [](certServer& s) { s.otherKey = true; },
       "the coordinator sent a certificate for another key; run `vintrel cert` again"},
      {"refused", [](certServer& s) { s.srv.answer("/machine/cert", 403, R"({"error":"certificates are off"})"); },
       "coordinator: certificates are off (HTTP 403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node n;
    ASSERT_TRUE(base::writeFileAtomic(n.paths().cert, "old", 0644));
    c.setup(n.cs);
    auto r = RequestCert(bg(), n.d(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // What was there stays; the new key stays for next time.
    EXPECT_EQ(readAll(n.paths().cert), "old");
    EXPECT_EQ(modeOf(n.paths().key), 0600);
  }
}

TEST(Certs, RequestEndsWithTheCallersLimit) {
  node n;
  n.cs.pendingPolls = 1'000'000;
  pacingClock clock;
  auto [ctx, cancel] = base::withTimeout(bg(), 150ms);
  auto r = requestCertWithClock(ctx, n.d(), {}, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded)) << r.error().message();
  cancel();
}

TEST(Certs, MachineCertRenewsOnlyWhenDue) {
  struct Case {
    const char* name;
    base::Duration left;
    bool otherKey;
    bool requested;
  } cases[] = {
      {"29 days left", 29 * kDay, false, true},
      {"31 days left", 31 * kDay, false, false},
      {"another key's certificate", 90 * kDay, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node n;
    n.cs.validity = c.left;
    ASSERT_TRUE(RequestCert(bg(), n.d(), {}));
    if (c.otherKey) {
      ASSERT_TRUE(base::writeFileAtomic(n.paths().cert, sign(n.cs.ca, n.cs.lastCSR, 90 * kDay, true)));
    }
    n.cs.validity = 90 * kDay;
    int before = n.cs.posts;
    auto pem = MachineCert(bg(), n.d(), {});
    ASSERT_TRUE(pem) << pem.error().message();
    EXPECT_EQ(n.cs.posts - before, c.requested ? 1 : 0);
    EXPECT_EQ(pem->cert, readAll(n.paths().cert));
    EXPECT_EQ(pem->key, readAll(n.paths().key));
  }
}

TEST(Certs, MachineCertWithoutLoginFails) {
  TempDir dir;
  auto r = MachineCert(bg(), dir.path(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not logged in: run `vintrel up` first");
  EXPECT_EQ(RequestCert(bg(), dir.path(), {}).error().message(), "not logged in: run `vintrel up` first");
}

TEST(Certs, OverlappingRequestsTakeTurns) {
  node n;
  // A slow answer keeps the first request in flight while the others start.
  n.cs.postDelay = 150ms;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (MachineCert(bg(), n.d(), {})) ok++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  // The first asked; the others found its certificate under the lock.
  EXPECT_EQ(n.cs.posts, 1);
}

// A node whose certificate is due in 29 days, and the renewal task of its
// control loop on a fake clock, with what it logs.
struct renewal {
  node n;
  base::FakeClock clock{std::chrono::system_clock::now()};
  std::mutex mu;
  std::vector<std::string> logs;
  State st;

  renewal() {
    n.cs.validity = 29 * kDay;
    EXPECT_TRUE(RequestCert(bg(), n.d(), {}));
    st = LoadState(n.d())->value;
  }
  void renew(const base::Context& ctx) {
    base::Logger log([this](std::string_view s) {
      std::lock_guard lk(mu);
      logs.emplace_back(s);
    });
    renewCerts(ctx, n.d(), [this] { return st; }, log, clock);
  }
  std::vector<std::string> logged() {
    std::lock_guard lk(mu);
    return logs;
  }
};

TEST(Certs, LoopRenewsANearlyExpiredCertificate) {
  renewal r;
  node& n = r.n;
  std::string old = readAll(n.paths().cert);
  n.cs.validity = 90 * kDay;
  auto [ctx, cancel] = base::withCancel(bg());
  std::thread t([&, c = ctx] { r.renew(c); });
  ASSERT_TRUE(r.clock.waitForSleepers(1));
  EXPECT_EQ(n.cs.posts, 1);
  r.clock.advance(kRenewFirstCheck);
  // Done once the task sleeps its twelve hours.
  ASSERT_TRUE(r.clock.waitForSleepers(1));
  EXPECT_EQ(n.cs.posts, 2);
  EXPECT_NE(readAll(n.paths().cert), old);
  EXPECT_GT(certExpiry(n.paths().cert).value(), std::chrono::system_clock::now() + 80 * kDay);
  EXPECT_EQ(r.logged().back(), "renewed the certificate for alpha.net.example");
  // Twelve hours on, the fresh certificate is left alone.
  r.clock.advance(kRenewPeriod);
  ASSERT_TRUE(r.clock.waitForSleepers(1));
  EXPECT_EQ(n.cs.posts, 2);
  cancel();
  t.join();
}

// A certificate renewed by another process (`vintrel cert`, the local API)
// while the loop waited for its turn is left alone, and no renewal is
// logged.
TEST(Certs, LoopLeavesACertificateRenewedElsewhereAlone) {
  renewal r;
  node& n = r.n;
  // The other process holds the certificates' lock.
  int other = ::open((n.d() + "/certs/.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto [ctx, cancel] = base::withCancel(bg());
  std::thread t([&, c = ctx] { r.renew(c); });
  ASSERT_TRUE(r.clock.waitForSleepers(1));
  r.clock.advance(kRenewFirstCheck);
  // Due: the loop waits for its turn, and meanwhile the other renews.
  ASSERT_TRUE(r.clock.waitForSleepers(1));
  ASSERT_TRUE(base::writeFileAtomic(n.paths().cert, sign(n.cs.ca, n.cs.lastCSR, 90 * kDay), 0644));
  ::close(other);
  r.clock.advance(1s);
  // Done once the task sleeps its twelve hours.
  ASSERT_TRUE(r.clock.waitForSleepers(1));
  EXPECT_EQ(n.cs.posts, 1);
  EXPECT_EQ(r.logged(), std::vector<std::string>{});
  cancel();
  t.join();
}

}  // namespace
}  // namespace vintrel::client
