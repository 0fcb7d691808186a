#include "update/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/test_util.h"
#include "http/server.h"
#include "lock/lock.h"

namespace vintrel::update {
namespace {

using namespace std::chrono_literals;
using base::testing::modeOf;
using base::testing::readAll;
using base::testing::TempDir;

std::string sha256Hex(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return base::hexEncode(std::span<const uint8_t>(d, n));
}

struct keyPair {
  lock::PrivateKey priv;
  PublicKey pub{};
  keyPair() {
    priv = *lock::GenerateKey();
    std::copy(priv.pub().begin(), priv.pub().end(), pub.begin());
  }
  std::string sign(std::string_view msg) const {
    auto s = lock::ed25519Sign(priv, msg);
    return base::base64Encode(std::span<const uint8_t>(s->data(), s->size()));
  }
  std::string text() const { return base::base64Encode(std::span<const uint8_t>(pub.data(), pub.size())); }
};

// A coordination server's "/download" path, over loopback http.
struct releaseServer {
  http::Router router;
  std::unique_ptr<http::Server> srv;
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> paths;  // path: status, body
  std::vector<std::string> asked;
  std::string url;

  releaseServer() {
    router.handle("GET", "/{p...}", [this](http::ServerRequest& req, http::ServerResponse& res) {
      std::lock_guard l(mu);
      asked.push_back(req.path);
      auto it = paths.find(req.path);
      if (it == paths.end()) return res.text(404, "404 page not found\n");
      res.status = it->second.first;
      res.body = it->second.second;
    });
    srv = std::make_unique<http::Server>(router.handler());
    url = "http://127.0.0.1:" + std::to_string(*srv->listen("127.0.0.1:0")) + "/download";
  }
  ~releaseServer() { srv->stop(0s); }
  void put(const std::string& path, std::string body, int status = 200) {
    std::lock_guard l(mu);
    paths["/download" + path] = {status, std::move(body)};
  }
  void publish(const std::string& manifest, const std::string& sig) {
    put("/latest/manifest.json", manifest);
    put("/latest/manifest.json.sig", sig);
  }
  size_t requests() {
    std::lock_guard l(mu);
    return asked.size();
  }
};

std::string manifestFor(const std::string& version, const std::string& name, const std::string& sha) {
  return R"({"version":")" + version + R"(","released":"2024-05-01T12:00:00Z","files":{")" + kPlatform +
         R"(":{"name":")" + name + R"(","sha256":")" + sha + R"(","size":5}}})";
}

TEST(Update, Versions) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"v0.9.0", "0.8.23", true},   {"0.8.23", "0.8.23", false}, {"0.8.23-beta", "0.8.23", false},
      {"0.8.23", "0.8.23-beta", false}, {"0.10.0", "0.9.9", true}, {"1.2", "1.1.9", true},
      {"0.8.24.1", "0.8.1", false},  // reads as 0.8.0: its third piece is no number
      {"0.8.22", "0.8.23", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(parts("0.8.24.1"), (std::array<int64_t, 3>{0, 8, 0}));
  EXPECT_EQ(parts("v1"), (std::array<int64_t, 3>{1, 0, 0}));
  EXPECT_EQ(parts(""), (std::array<int64_t, 3>{0, 0, 0}));
}

TEST(Update, Verify) {
  keyPair maker, other;
  std::string good = manifestFor("0.9.0", "setup", std::string(64, 'a'));
  struct Case {
    const char* name;
    std::string manifest, sig;
    std::string err;  // "" for success
  };
  const Case cases[] = {
      {"signed", good, maker.sign(good), ""},
      {"blanks around the signature", good, "\n " + maker.sign(good) + " \r\n", ""},
      {"another key", good, other.sign(good), kNotSignedText},
      {"empty signature", good, "", kNotSignedText},
      {"not base64", good, "@@@", kNotSignedText},
      {"a byte changed", good + " ", maker.sign(good), kNotSignedText},
      {"no version", R"({"files":{}})", maker.sign(R"({"files":{}})"), "release manifest has no version"},
      {"not JSON", "[", maker.sign("["), "release manifest: "},
      {"version as number", R"({"version":1})", maker.sign(R"({"version":1})"), "release manifest: version: want a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Verify(c.manifest, c.sig, maker.pub);
    if (c.err.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->version, "0.9.0");
      EXPECT_EQ(m->files.at(kPlatform).name, "setup");
      EXPECT_EQ(m->files.at(kPlatform).size, 5);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message().substr(0, c.err.size()), c.err);
    }
  }
}

TEST(Update, ReleaseBase) {
  EXPECT_EQ(*releaseBase("https://control.example//"), "https://control.example/download");
  EXPECT_EQ(*releaseBase("http://127.0.0.1:8080/x/"), "http://127.0.0.1:8080/x/download");
  auto plain = releaseBase("http://control.example");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "update: plain http is allowed only for a coordination server on this machine; use an https URL instead "
            "of \"http://control.example\"");
  EXPECT_FALSE(releaseBase("ftp://control.example"));
}

TEST(Update, FetchNeedsTheReleaseKeyAndItsSignature) {
  releaseServer rs;
  keyPair maker, other;
  std::string m = manifestFor("0.9.0", "setup", std::string(64, 'a'));
  rs.publish(m, maker.sign(m));

  setReleaseKey("");
  auto none = Fetch(base::Context::background(), rs.url);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoReleaseKeyText);
  EXPECT_EQ(rs.requests(), 0u);

  setReleaseKey(maker.text());
  auto ok = Fetch(base::Context::background(), rs.url);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->version, "0.9.0");

  setReleaseKey(other.text());
  auto foreign = Fetch(base::Context::background(), rs.url);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), kNotSignedText);

  // A manifest over the limit is refused as too large, whoever signed it;
  // one of exactly the limit is read whole.
  setReleaseKey(maker.text());
  std::string head = R"({"version":"0.9.0","pad":")", tail = R"("})";
  std::string big = head + std::string(kManifestLimit - head.size() - tail.size() + 1, 'p') + tail;
  rs.publish(big, maker.sign(big));
  auto cut = Fetch(base::Context::background(), rs.url);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "the release manifest is too large (over 1048576 bytes): it can't be the release's");
  std::string full = head + std::string(kManifestLimit - head.size() - tail.size(), 'p') + tail;
  rs.publish(full, maker.sign(full));
  auto whole = Fetch(base::Context::background(), rs.url);
  ASSERT_TRUE(whole) << whole.error().message();

  rs.put("/latest/manifest.json", "", 503);
  auto down = Fetch(base::Context::background(), rs.url);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), rs.url + "/latest/manifest.json: 503 Service Unavailable");
  setReleaseKey("");
}

TEST(Update, DownloadChecksAndPlacesTheFile) {
  releaseServer rs;
  TempDir dir;
  std::string folder = dir / "update";
  std::string content = "#!/bin/sh\nexit 0\n";
  rs.put("/0.9.0/setup", content);

  auto upper = sha256Hex(content);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto m = parseManifest(manifestFor("0.9.0", "setup", upper));
  ASSERT_TRUE(m);
  auto v = Download(base::Context::background(), rs.url, folder, *m);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->path, folder + "/setup");
  EXPECT_EQ(readAll(v->path), content);
  EXPECT_EQ(modeOf(v->path), 0700);
  EXPECT_EQ(modeOf(folder), 0700);
  ASSERT_TRUE(v->fd);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no temporary file is left";
}

TEST(Update, DownloadRefusals) {
  releaseServer rs;
  TempDir dir;
  std::string folder = dir / "update";
  ASSERT_TRUE(base::ensurePrivateDir(folder));
  ASSERT_TRUE(base::writeFileAtomic(folder + "/setup", "the one before", 0700));
  rs.put("/0.9.0/setup", "tampered");
  struct Case {
    const char* name;
    std::string manifest;
    std::string err;
    bool asks;  // whether anything is downloaded
  };
  const Case cases[] = {
      {"digest differs", manifestFor("0.9.0", "setup", sha256Hex("original")),
       "setup doesn't match the release (checksum)", true},
      {"empty name", manifestFor("0.9.0", "", ""), "release file name \"\"", false},
      {"two dots", manifestFor("0.9.0", "..", ""), "release file name \"..\"", false},
      {"slash", manifestFor("0.9.0", "a/b", ""), "release file name \"a/b\"", false},
      {"backslash", manifestFor("0.9.0", "a\\\\b", ""), "release file name \"a\\\\b\"", false},
      {"missing file", manifestFor("0.9.0", "other", ""), "download other: 404 Not Found", true},
      {"nothing for this platform", R"({"version":"0.9.0","files":{"windows-amd64":{"name":"x"}}})",
       std::string("release 0.9.0 has nothing for ") + kPlatform, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseManifest(c.manifest);
    ASSERT_TRUE(m) << m.error().message();
    size_t before = rs.requests();
    auto v = Download(base::Context::background(), rs.url, folder, *m);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.err);
    EXPECT_EQ(rs.requests() > before, c.asks);
    // The folder is as it was: the earlier file kept, nothing added.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    EXPECT_EQ(readAll(folder + "/setup"), "the one before");
  }
}

TEST(Update, InstallRunsTheVerifiedFileDetached) {
  releaseServer rs;
  TempDir dir;
  std::string marker = dir / "marker";
  // Writes its argument, its session and its parent.
  std::string script = "#!/bin/sh\nset -e\necho \"$1 $(cut -d' ' -f6 /proc/$$/stat) $PPID\" > " + marker +
                       ".tmp\nmv " + marker + ".tmp " + marker + "\n";
  rs.put("/0.9.0/setup", script);
  auto m = parseManifest(manifestFor("0.9.0", "setup", sha256Hex(script)));
  auto v = Download(base::Context::background(), rs.url, dir / "update", *m);
  ASSERT_TRUE(v) << v.error().message();
  // A build that checked the release has its key.
  keyPair maker;
  setReleaseKey(maker.text());
  // Whatever takes the path's place afterwards is not what runs.
  ASSERT_TRUE(base::writeFileAtomic(v->path, "#!/bin/sh\necho replaced > " + marker + "\n", 0700));

  auto inst = Install(*v);
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_GT(inst->pid, 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!base::fileExists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::string got = readAll(marker);
  char arg[32];
  int sid = 0, ppid = 0;
  ASSERT_EQ(std::sscanf(got.c_str(), "%31s %d %d", arg, &sid, &ppid), 3) << got;
  EXPECT_STREQ(arg, "--update");
  EXPECT_NE(sid, ::getsid(0)) << "the installer runs in a session of its own";
  EXPECT_NE(ppid, ::getpid()) << "and is no child of the service";
  if (inst->pidfd) {
    pollfd p{*inst->pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "its end shows on the pidfd";
  }

  installable = [] { return base::Status(base::fail(base::Error("not this install"))); };
  auto refused = Install(*v);
  installable = [] { return base::Status{}; };
  setReleaseKey("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not this install");
}

// A release must carry the installer of the version it announces: the
// installer is asked (from the verified file, whatever lies at its path
// afterwards), and anything but "VelmoraSetup <that version>" refuses the
// release, while a failure of this machine or the service's stop doesn't.
TEST(Update, TheInstallerMustBeTheVersionItsReleaseAnnounces) {
  releaseServer rs;
  TempDir dir;
  const std::string publish = ": publish the installer of a 0.9.0 build instead";
  struct Case {
    const char* name;
    std::string installer;
    std::string err;  // "" when it is the release's
    bool stopped = false;  // the service stops while it asks
  };
  const Case cases[] = {
      {"its own version", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'VelmoraSetup 0.9.0'\n", ""},
      {"with a v and blanks", "#!/bin/sh\nprintf ' VelmoraSetup v0.9.0 \\nmore\\n'\n", ""},
      {"the same build under a higher number", "#!/bin/sh\necho 'VelmoraSetup 0.8.23'\n",
       "release 0.9.0 carries the installer of version 0.8.23" + publish},
      {"another program", "#!/bin/sh\necho hello\n",
       "the installer of release 0.9.0 didn't tell its version (it answered \"hello\")" + publish},
      {"a failing one", "#!/bin/sh\necho 'VelmoraSetup 0.9.0'\nexit 3\n",
       "the installer of release 0.9.0 didn't tell its version (it ended with exit status 3)" + publish},
      {"no program at all", "just bytes",
       "the installer of release 0.9.0 didn't tell its version (it ended with exit status 127)" + publish},
      {"the service stops", "#!/bin/sh\nsleep 60\n", "ask the installer its version: context canceled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rs.put("/0.9.0/setup", c.installer);
    auto m = parseManifest(manifestFor("0.9.0", "setup", sha256Hex(c.installer)));
    auto v = Download(base::Context::background(), rs.url, dir / "update", *m);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(base::writeFileAtomic(v->path, "#!/bin/sh\necho 'VelmoraSetup 0.9.0'\n", 0700));
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    if (c.stopped) cancel();
    auto ok = installerIsRelease("0.9.0", InstallerVersion(ctx, *v));
    if (c.err.empty()) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), c.err);
      EXPECT_EQ(ok.error().is(ErrNotTheRelease), !c.stopped);
    }
  }
  auto broken = installerIsRelease("0.9.0", base::fail(base::Error("fork: Resource temporarily unavailable")));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().is(ErrNotTheRelease)) << "this machine's failure isn't the release's";
}

TEST(Update, APackageInstallIsAptsToUpdate) {
  TempDir dir;
  struct tc {
    std::string name, record;
    bool refused;
  };
  for (const auto& c : std::vector<tc>{
           {"no record: a build installed by hand", "", false},
           {"the installer's record", R"({"DisplayName":"Velmora","InstallLocation":"/opt/Vintrel"})", false},
           {"the package's record", R"({"DisplayName":"Velmora","Package":"vintrel"})", true},
           {"a damaged record", "{", false},
       }) {
    SCOPED_TRACE(c.name);
    std::string record = dir / "uninstall.json";
    std::filesystem::remove(record);
    if (!c.record.empty()) {
      ASSERT_TRUE(base::writeFileAtomic(record, c.record, 0644));
    }
    auto r = installableBy(record);
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      EXPECT_EQ(r.error().message(), "installed from the Debian package vintrel: update it with apt");
    }
  }
}

// A build made without a release key says so wherever updates are offered
// (the status's "unsupported"); a package's install is apt's all the same.
TEST(Update, ABuildWithoutAReleaseKeyCantUpdateItself) {
  TempDir dir;
  std::string record = dir / "uninstall.json";
  keyPair maker;
  struct tc {
    std::string name;
    bool key;
    std::string record;
    std::string want;  // empty: it may update itself
  };
  for (const auto& c : std::vector<tc>{
           {"no key", false, "", "this build can't update itself (no release key)"},
           {"no key, installed from the package", false, R"({"Package":"vintrel"})",
            "installed from the Debian package vintrel: update it with apt"},
           {"a key", true, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    setReleaseKey(c.key ? maker.text() : "");
    std::filesystem::remove(record);
    if (!c.record.empty()) ASSERT_TRUE(base::writeFileAtomic(record, c.record, 0644));
    installable = [&] { return installableBy(record); };
    auto r = Installable();
    installable = [] { return base::Status{}; };
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
  }
  setReleaseKey("");
}

TEST(Update, StatusJSON) {
  UpdateStatus s;
  s.current = "0.8.23";
  EXPECT_EQ(base::json::compact(s.toJSON()), R"({"current":"0.8.23","available":false})");
  s = {"0.8.23", "0.9.0", true, "error", "boom", true, "why"};
  EXPECT_EQ(base::json::compact(s.toJSON()),
            R"({"current":"0.8.23","latest":"0.9.0","available":true,"state":"error","error":"boom","auto":true,"unsupported":"why"})");
  EXPECT_EQ(UpdateStatus::fromJSON(s.toJSON()), s);
}

}  // namespace
}  // namespace vintrel::update
