#include <openssl/evp.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <condition_variable>
#include <future>

#include <gmock/gmock.h>

#include "base/codec.h"
#include "daemon/testutil_test.h"
#include "http/server.h"
#include "lock/lock.h"

namespace vintrel::daemon {
namespace {

using namespace testing;

std::string sha256Hex(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return base::hexEncode(std::span<const uint8_t>(d, n));
}

// A process the test can end, standing in for an installer.
struct fakeInstaller {
  pid_t pid = -1;
  update::Installer inst;
  explicit fakeInstaller(const char* seconds) {
    const char* argv[] = {"sleep", seconds, nullptr};
    ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), nullptr);
    inst.pid = pid;
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    inst.pidfd = std::shared_ptr<const int>(new int(fd), [](const int* p) {
      ::close(*p);
      delete p;
    });
  }
  ~fakeInstaller() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A daemon whose coordination server publishes releases under /download,
// signed with a key of the test's, and whose installs are recorded.
struct updFixture : fixture {
  lock::PrivateKey maker = *lock::GenerateKey();
  http::Router router;
  std::unique_ptr<http::Server> srv;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> files;
  std::vector<std::string> installed;  // contents of the files started
  bool holdFile = false;
  size_t manifestGets = 0;
  std::function<base::Result<update::Installer>()> installResult;
  // What the installers say their version is; empty: the one announced.
  std::string installerSays;
  std::string announced;

  updFixture() {
    router.handle("GET", "/download/{p...}", [this](http::ServerRequest& req, http::ServerResponse& res) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return !holdFile || req.path.find("/latest/") != std::string::npos; });
      if (req.path == "/download/latest/manifest.json") manifestGets++;
      auto it = files.find(req.path);
      if (it == files.end()) return res.text(404, "404 page not found\n");
      res.text(200, it->second);
    });
    srv = std::make_unique<http::Server>(router.handler());
    client::State st;
    st.serverUrl = "http://127.0.0.1:" + std::to_string(*srv->listen("127.0.0.1:0"));
    st.nodeToken = "tok";
    st.name = "alpha";
    st.ipv4 = "100.64.0.1";
    EXPECT_TRUE(client::SaveState(dir.path(), st));
    update::setReleaseKey(base::base64Encode(maker.pub()));
    d.updates().times.installerGrace = 0s;
    d.updates().install = [this](const update::Verified& v) -> base::Result<update::Installer> {
      {
        std::lock_guard l(mu);
        installed.push_back(readAll(v.path));
      }
      if (installResult) return installResult();
      return update::Installer{};
    };
    d.updates().installerVersion = [this](const base::Context&,
                                          const update::Verified&) -> base::Result<std::string> {
      std::lock_guard l(mu);
      return installerSays.empty() ? announced : installerSays;
    };
  }
  ~updFixture() {
    release();
    srv->stop(0s);
    update::setReleaseKey("");
  }
  static std::string readAll(const std::string& p) { return client::testing::readAll(p); }
  void publish(const std::string& version, const std::string& content, const std::string& digestOf = "") {
    std::string m = R"({"version":")" + version + R"(","files":{")" + update::kPlatform +
                    R"(":{"name":"setup","sha256":")" + sha256Hex(digestOf.empty() ? content : digestOf) + R"("}}})";
    auto sig = lock::ed25519Sign(maker, m);
    std::lock_guard l(mu);
    announced = version;
    files["/download/latest/manifest.json"] = m;
    files["/download/latest/manifest.json.sig"] = base::base64Encode(std::span<const uint8_t>(sig->data(), 64));
    files["/download/" + version + "/setup"] = content;
  }
  void release() {
    std::lock_guard l(mu);
    holdFile = false;
    cv.notify_all();
  }
  size_t installs() {
    std::lock_guard l(mu);
    return installed.size();
  }
  update::UpdateStatus status() { return d.updates().status(); }
  // The control loop reports these features once, then runs on.
  void featuresAre(std::vector<std::string> features) {
    d.backend.run = [features](const base::Context& ctx, const client::Options& o) -> base::Status {
      client::Status st;
      st.features = features;
      o.OnStatus(st);
      ctx.wait();
      return {};
    };
  }
};

TEST(Updater, Checks) {
  updFixture f;
  auto bg = base::Context::background();
  f.publish("0.9.0", "x");
  auto st = f.d.updates().check(bg);
  EXPECT_EQ(st.current, "0.8.23");
  EXPECT_EQ(st.latest, "0.9.0");
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.state, "");

  // A manifest of another key: an error, the last release stays known.
  auto other = *lock::GenerateKey();
  {
    std::lock_guard l(f.mu);
    auto sig = lock::ed25519Sign(other, f.files["/download/latest/manifest.json"]);
    f.files["/download/latest/manifest.json.sig"] = base::base64Encode(std::span<const uint8_t>(sig->data(), 64));
  }
  st = f.d.updates().check(bg);
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.error, "the release isn't signed by the release key");
  EXPECT_EQ(st.latest, "0.9.0");
  EXPECT_TRUE(st.available);

  // An older release than this build is refused, not shown as the latest.
  f.publish("0.8.22", "x");
  st = f.d.updates().check(bg);
  EXPECT_EQ(st.error, "the release manifest offers 0.8.22, older than this build (0.8.23)");
  EXPECT_EQ(st.latest, "0.9.0");

  f.publish("0.8.23", "x");
  st = f.d.updates().check(bg);
  EXPECT_EQ(st.latest, "0.8.23");
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.error, "");
}

TEST(Updater, InstallAttempts) {
  updFixture f;
  auto bg = base::Context::background();
  std::string folder = f.dir / "update";

  f.publish("0.8.22", "old");
  auto r = f.d.updates().apply(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(f.status().state, "error");
  EXPECT_EQ(f.installs(), 0u);

  f.publish("0.8.23", "same");
  ASSERT_TRUE(f.d.updates().apply(bg));
  EXPECT_EQ(f.status(), (update::UpdateStatus{"0.8.23", "0.8.23", false, "", "", false, ""})) << "nothing newer";

  f.publish("0.9.0", "tampered", "original");
  r = f.d.updates().apply(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(f.status().error, "setup doesn't match the release (checksum)");
  EXPECT_TRUE(f.logged("update: setup doesn't match the release (checksum)"));
  EXPECT_FALSE(base::fileExists(folder + "/setup"));

  // A second attempt while one downloads returns at once and changes nothing.
  f.publish("0.9.0", "installer");
  {
    std::lock_guard l(f.mu);
    f.holdFile = true;
  }
  fakeInstaller running("30");
  f.installResult = [&]() -> base::Result<update::Installer> { return running.inst; };
  auto first = std::async(std::launch::async, [&] { return f.d.updates().apply(bg); });
  ASSERT_TRUE(eventually([&] { return f.status().state == "downloading"; }));
  EXPECT_TRUE(f.d.updates().apply(bg));
  EXPECT_EQ(f.status().state, "downloading");
  f.release();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(f.status().state, "installing");
  EXPECT_TRUE(f.logged("update: installing 0.9.0"));
  {
    std::lock_guard l(f.mu);
    EXPECT_EQ(f.installed, (std::vector<std::string>{"installer"}));
  }
  EXPECT_TRUE(f.d.updates().apply(bg));
  EXPECT_EQ(f.installs(), 1u) << "installing: further attempts return at once";

  // The installer ends while this service still runs: it didn't replace it.
  running.end();
  ASSERT_TRUE(eventually([&] { return f.status().state == "error"; }));
  EXPECT_EQ(f.status().error,
            "the installer ended without replacing this service; see update.log in the state folder");
}

// A release whose installer is another version (the same build published
// under a higher number) is refused before it runs, said where people look
// (the status, the service's log, update.log), and never offered or tried
// again, also after a restart; another build of that version is.
TEST(Updater, ARefusedReleaseIsNeverOfferedAgain) {
  const std::string why =
      "release 0.9.0 carries the installer of version 0.8.23: publish the installer of a 0.9.0 build instead";
  const update::UpdateStatus refused{"0.8.23", "", false, "error", why, false, ""};
  std::string record;
  {
    updFixture f;
    auto bg = base::Context::background();
    f.installerSays = "0.8.23";
    f.publish("0.9.0", "the same build");
    ASSERT_TRUE(f.d.updates().check(bg).available);
    auto r = f.d.updates().apply(bg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), why);
    EXPECT_EQ(f.installs(), 0u);
    EXPECT_EQ(f.status(), refused);
    EXPECT_TRUE(f.logged("update: " + why));
    EXPECT_THAT(f.readAll(f.dir / "update.log"), ::testing::EndsWith(" not updating to 0.9.0: " + why + "\n"));
    EXPECT_FALSE(base::fileExists(f.dir / "update/setup")) << "the refused installer is removed";
    EXPECT_EQ(f.d.updates().check(bg), refused) << "a check doesn't offer it again";
    record = f.readAll(f.dir / "update-refused");
  }
  updFixture f;
  auto bg = base::Context::background();
  ASSERT_TRUE(base::writeFileAtomic(f.dir / "update-refused", record));
  f.publish("0.9.0", "the same build");
  EXPECT_EQ(f.d.updates().check(bg), refused) << "nor after a restart";
  ASSERT_FALSE(f.d.updates().apply(bg));
  EXPECT_EQ(f.installs(), 0u);
  // Another build under that number is the release it says.
  f.publish("0.9.0", "a build of 0.9.0");
  EXPECT_TRUE(f.d.updates().check(bg).available);
  ASSERT_TRUE(f.d.updates().apply(bg));
  EXPECT_EQ(f.installs(), 1u);
}

TEST(Updater, InstallerThatNeverFinishes) {
  updFixture f;
  f.publish("0.9.0", "installer");
  fakeInstaller hung("300");
  f.installResult = [&]() -> base::Result<update::Installer> { return hung.inst; };
  ASSERT_TRUE(f.d.updates().apply(base::Context::background()));
  EXPECT_EQ(f.status().state, "installing");
  f.clock.advance(f.d.updates().times.installerLimit + 1s);
  ASSERT_TRUE(eventually([&] { return f.status().state == "error"; }));
  EXPECT_EQ(f.status().error, "the installer didn't finish within 15m0s");
}

TEST(Updater, Loop) {
  updFixture f;
  f.d.updates().loop = true;
  std::vector<std::string> features = {"auto-update"};
  std::mutex fmu;
  f.d.backend.run = [&](const base::Context& ctx, const client::Options& o) -> base::Status {
    client::Status st;
    {
      std::lock_guard l(fmu);
      st.features = features;
    }
    o.OnStatus(st);
    ctx.wait();
    return {};
  };
  f.publish("0.9.0", "tampered", "original");
  f.d.Start();
  ASSERT_TRUE(f.stateIs(kRunning));
  EXPECT_TRUE(f.d.updates().status().autoUpdate);

  // A tick every 30 s from 60 s on; the first checks, finds a release and
  // tries it at once, and fails.
  auto tick = [&](base::Duration d) {
    ASSERT_TRUE(f.clock.waitForSleepers(1));
    f.clock.advance(d);
  };
  tick(60s);
  ASSERT_TRUE(eventually([&] { return f.status().error == "setup doesn't match the release (checksum)"; }));
  // The next attempt waits an hour after the last one began...
  f.publish("0.9.0", "installer");
  tick(1h - 30s);
  tick(10s);
  ASSERT_TRUE(f.clock.waitForSleepers(1));
  EXPECT_EQ(f.installs(), 0u);
  // ...and 30 s after a live remote-desktop session was last reported.
  f.d.updates().noteRemoteSession();
  tick(20s);
  ASSERT_TRUE(f.clock.waitForSleepers(1));
  EXPECT_EQ(f.installs(), 0u);
  tick(30s);
  ASSERT_TRUE(eventually([&] { return f.installs() == 1; }));
}

// An install the Debian package made is apt's to update: with auto-update
// and update-now on and a newer release published, the loop's ticks
// themselves never check or try (the local API's route refuses on its own).
TEST(Updater, TheLoopLeavesAPackageInstallToApt) {
  updFixture f;
  std::string record = f.dir / "uninstall.json";
  ASSERT_TRUE(base::writeFileAtomic(record, R"({"DisplayName":"Velmora","Package":"vintrel"})", 0644));
  update::installable = [record] { return update::installableBy(record); };
  struct restore {
    ~restore() { update::installable = [] { return base::Status{}; }; }
  } restored;
  f.d.updates().loop = true;
  f.featuresAre({"auto-update", "update-now"});
  f.publish("0.9.0", "installer");
  f.d.Start();
  ASSERT_TRUE(f.stateIs(kRunning));
  for (base::Duration d : std::initializer_list<base::Duration>{60s, 30s, 30s, 1h}) {
    ASSERT_TRUE(f.clock.waitForSleepers(1));
    f.clock.advance(d);
  }
  ASSERT_TRUE(f.clock.waitForSleepers(1));
  {
    std::lock_guard l(f.mu);
    EXPECT_EQ(f.manifestGets, 0u) << "a tick checked for a release";
  }
  EXPECT_EQ(f.installs(), 0u);
  auto st = f.status();
  EXPECT_EQ(st.state, "");
  EXPECT_EQ(st.latest, "");
  EXPECT_EQ(st.unsupported, update::kPackageText);
  EXPECT_FALSE(f.logged("update:"));
}

// A service restarted after a failed attempt (by the installer, or by a
// crash) keeps waiting the hour: the attempt's time is in the state folder.
TEST(Updater, TheWaitBetweenAttemptsOutlastsARestart) {
  std::string lastAttempt;
  {
    updFixture before;
    before.publish("0.9.0", "tampered", "original");
    ASSERT_FALSE(before.d.updates().apply(base::Context::background()));
    lastAttempt = before.readAll(before.dir / "update-attempt");
    EXPECT_EQ(lastAttempt, "2023-11-14T22:13:20Z\n");
  }
  updFixture f;
  ASSERT_TRUE(base::writeFileAtomic(f.dir / "update-attempt", lastAttempt));
  f.clock.advance(2min);  // the restart took a while
  f.d.updates().loop = true;
  f.featuresAre({"auto-update"});
  f.publish("0.9.0", "installer");
  f.d.Start();
  ASSERT_TRUE(f.stateIs(kRunning));
  auto tick = [&](base::Duration d) {
    ASSERT_TRUE(f.clock.waitForSleepers(1));
    f.clock.advance(d);
  };
  tick(60s);
  ASSERT_TRUE(eventually([&] { return f.status().available; }));
  for (int i = 0; i < 110; i++) tick(30s);  // 2 + 1 + 55 = 58 minutes after the attempt
  ASSERT_TRUE(f.clock.waitForSleepers(1));
  EXPECT_EQ(f.installs(), 0u) << "an attempt within the hour of the one before the restart";
  tick(2min);
  ASSERT_TRUE(eventually([&] { return f.installs() == 1; }));
}

}  // namespace
}  // namespace vintrel::daemon
