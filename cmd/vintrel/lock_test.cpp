#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "base/testing/eventually.h"
#include "client/lock_ops.h"
#include "client/test_util.h"
#include "cmd/vintrel/lock_cmd.h"
#include "cmd/vintrel/local_api_test.h"
#include "cmd/vintrel/testutil_test.h"
#include "daemon/access.h"
#include "daemon/lock_routes.h"
#include "http/server.h"

namespace vintrel::cli {
namespace {

namespace json = base::json;
using client::LockMachine;
using client::testing::TempDir;

std::string nodeKeyN(uint8_t n) { return base::base64Encode(std::string(32, char(n))); }

// A stand-in for the node service's lock routes.
struct fakeLock : testing::fakeLocalAPI {
  std::mutex mu;
  client::LockStatus status;
  daemon::LockResult result;
  std::vector<std::string> posts;  // bodies, "(root)" added when the root token came
  decltype(isElevated) savedElevated = isElevated;
  decltype(readLine) savedRead = readLine;
  decltype(readSecret) savedSecret = readSecret;
  std::vector<std::string> input;  // lines standard input gives
  int reads = 0;

  fakeLock() {
    status.minVersion = "0.8.0";
    status.key = "lk:MINE";
    status.selfName = "alpha";
    status.machines = {LockMachine{"n1", "alpha", "linux", "0.8.23", nodeKeyN(1), "", false, true},
                       LockMachine{"n2", "beta", "linux", "0.7.0", nodeKeyN(2), "", true, false}};
    router.handle("GET", localapi::kLockGet.path, [this](http::ServerRequest&, http::ServerResponse& res) {
      std::lock_guard l(mu);
      res.json(200, json::compact(status.toJSON()));
    });
    router.handle("POST", localapi::kLockSet.path, [this](http::ServerRequest& req, http::ServerResponse& res) {
      std::lock_guard l(mu);
      posts.push_back(req.body + (req.headers.get("X-Vintrel-Root-Token") == "ROOT" ? " (root)" : ""));
      res.json(200, json::compact(result.toJSON()));
    });
    listen(true);
    isElevated = [] { return true; };
    readLine = [this] {
      ++reads;
      if (input.empty()) return std::string();
      std::string l = input.front();
      input.erase(input.begin());
      return l;
    };
    readSecret = readLine;
  }
  ~fakeLock() {
    stop();
    isElevated = savedElevated;
    readLine = savedRead;
    readSecret = savedSecret;
  }
};

const std::string kUsage =
    "vintrel: usage: vintrel lock status\n"
    "       vintrel lock init [--yes] [lk:... more keys to trust]\n"
    "       vintrel lock add lk:...\n"
    "       vintrel lock remove lk:...\n"
    "       vintrel lock sign [--yes] <device>...\n"
    "       vintrel lock disable [<disablement secret>]  (without it, or with -, the secret is read from standard "
    "input)\n";

TEST(LockCmd, UsageErrors) {
  fakeLock svc;
  for (Args a : {Args{"lock", "status", "now"}, Args{"lock", "nope"}, Args{"lock", "add"}, Args{"lock", "sign"},
                 Args{"lock", "remove"}, Args{"lock", "disable", "a", "b"}}) {
    testing::captured cap;
    EXPECT_EQ(cap.run(a), 2) << a[1];
    EXPECT_EQ(cap.err, kUsage) << a[1];
  }
  EXPECT_TRUE(svc.posts.empty());
}

TEST(LockCmd, StatusOnAndOff) {
  fakeLock svc;
  svc.status.enabled = true;
  svc.status.keyTrusted = true;
  svc.status.behind = true;
  svc.status.trusted = std::vector<client::LockKeyInfo>{{"lk:MINE", "n1", "alpha"}, {"lk:GONE", "", ""}};
  svc.status.waiting = {"beta", "gamma"};
  testing::captured cap;
  EXPECT_EQ(cap.run({"lock"}), 0) << cap.err;
  EXPECT_EQ(cap.out,
            "Device signing is on: your devices only connect to devices a trusted device signed.\n"
            "This device's lock key: lk:MINE (trusted)\n"
            "This device hasn't taken the workspace's latest change yet (`vintrel status` says if it refused one).\n"
            "This device isn't signed yet: locked devices won't connect to it. On a trusted device, run:\n"
            "  vintrel lock sign alpha\n"
            "\nTrusted keys:\n"
            "  lk:MINE  alpha\n"
            "  lk:GONE  a device not in this list (or one before 0.8.0)\n"
            "\nWaiting for a signature (locked devices don't connect to them):\n"
            "  beta\n  gamma\n"
            "Sign them on a trusted device: vintrel lock sign beta gamma\n"
            "\nThese run a version before 0.8.0 and connect to every device, signed or not, until they update: beta "
            "(0.7.0)\n");

  svc.status = client::LockStatus{};
  svc.status.key = "lk:MINE";
  svc.status.disabled = true;
  testing::captured off;
  EXPECT_EQ(off.run({"lock", "status"}), 0) << off.err;
  EXPECT_EQ(off.out,
            "Device signing is off (it was turned off with a disablement secret).\n"
            "This device's lock key: lk:MINE\n"
            "Turn it on with `vintrel lock init` (as an administrator) on one of your own computers.\n");
}

TEST(LockCmd, InitShowsWhatItSignsAndAsksFirst) {
  const std::string plan =
      "Device signing: your devices will only connect to devices a trusted device signed.\n"
      "This device's lock key becomes the first trusted one: lk:MINE\n"
      "Also trusted: lk:OTHER\n"
      "\nThese devices will be signed now, as they are:\n"
      "  alpha (key 01010101)\n"
      "  beta (key 02020202) (shared with you) (runs 0.7.0: connects to every device until it updates to 0.8.0)\n";
  struct Case {
    const char* name;
    Args args;
    std::vector<std::string> input;
    bool sent;
  } cases[] = {
      {"--yes asks nothing", {"lock", "init", "--yes", "lk:OTHER"}, {}, true},
      {"Y answers yes", {"lock", "init", "lk:OTHER"}, {"Y"}, true},
      {"anything else is no", {"lock", "init", "lk:OTHER"}, {"yes please"}, false},
      {"no answer is no", {"lock", "init", "lk:OTHER"}, {}, false},
  };
  for (const auto& c : cases) {
    fakeLock svc;
    svc.input = c.input;
    svc.result.secrets = {"SECRETONE", "SECRETTWO"};
    svc.result.signedNames = {"alpha", "beta"};
    testing::captured cap;
    EXPECT_EQ(cap.run(c.args), c.sent ? 0 : 1) << c.name << cap.err;
    EXPECT_TRUE(cap.out.starts_with(plan)) << c.name << "\n" << cap.out;
    if (!c.sent) {
      EXPECT_EQ(cap.err, "vintrel: nothing changed\n") << c.name;
      EXPECT_TRUE(svc.posts.empty()) << c.name;
      continue;
    }
    // The devices go by the node keys shown, so nothing else is signed.
    ASSERT_EQ(svc.posts.size(), 1u) << c.name;
    EXPECT_EQ(svc.posts[0], R"({"action":"init","keys":["lk:OTHER"],"machines":[")" + nodeKeyN(1) + R"(",")" +
                                nodeKeyN(2) + R"("]} (root))")
        << c.name;
    EXPECT_TRUE(cap.out.ends_with(
        "\nDevice signing is on. Signed: alpha, beta.\n"
        "\nYour disablement secrets, shown only this once. Keep them somewhere safe and apart (a password manager, "
        "a printout):\n\n  SECRETONE\n  SECRETTWO\n"
        "\nIf every trusted device is lost, any device turns device signing off with one:\n"
        "  vintrel lock disable <secret>\n"
        "\nA new device joins unsigned: sign it here with `vintrel lock sign <name>`.\n"
        "Add another trusted device (so losing this one isn't a problem): run `vintrel lock status` there for its "
        "key, then `vintrel lock add <key>` here.\n"))
        << c.name << "\n"
        << cap.out;
  }
}

TEST(LockCmd, PartialInitPrintsTheSecretsThenFails) {
  fakeLock svc;
  svc.result.secrets = {"SECRETONE", "SECRETTWO"};
  svc.result.error = "signing beta: coordinator: busy (HTTP 500)";
  testing::captured cap;
  EXPECT_EQ(cap.run({"lock", "init", "--yes"}), 1);
  EXPECT_NE(cap.out.find("  SECRETONE\n  SECRETTWO\n"), std::string::npos) << cap.out;
  EXPECT_EQ(cap.err, "vintrel: signing beta: coordinator: busy (HTTP 500)\n");

  svc.status.enabled = true;
  testing::captured again;
  EXPECT_EQ(again.run({"lock", "init", "--yes"}), 1);
  EXPECT_EQ(again.err, "vintrel: device signing is already on in this workspace (`vintrel lock status`)\n");
}

// The genesis went out but its answer was lost: signing may be on, so the
// secrets are shown, and the command fails saying what to check.
TEST(LockCmd, InitWhoseAnswerWasLostShowsTheSecretsAsUncertain) {
  fakeLock svc;
  svc.result.secrets = {"SECRETONE", "SECRETTWO"};
  svc.result.uncertain = true;
  svc.result.error = "device signing may or may not be on: the coordination server's answer was lost (timeout)";
  testing::captured cap;
  EXPECT_EQ(cap.run({"lock", "init", "--yes"}), 1);
  EXPECT_EQ(cap.out.find("Device signing is on."), std::string::npos) << cap.out;
  EXPECT_TRUE(cap.out.ends_with(
      "\nDevice signing may or may not be on: the answer to turning it on was lost.\n"
      "\nThe disablement secrets it was turned on with, if it was, shown only this once. Keep them somewhere safe "
      "and apart (a password manager, a printout):\n\n  SECRETONE\n  SECRETTWO\n"
      "\nIf every trusted device is lost, any device turns device signing off with one:\n"
      "  vintrel lock disable <secret>\n"))
      << cap.out;
  EXPECT_EQ(cap.err, "vintrel: " + svc.result.error + "\n");
}

TEST(LockCmd, ChangesNeedRootAndNeverPrintTheSecret) {
  fakeLock svc;
  svc.input = {"SECRETFROMSTDIN"};
  isElevated = [] { return false; };
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"lock", "init"}, "vintrel: run it from a root shell (sudo): `vintrel lock init`\n"},
      {{"lock", "add", "lk:A", "lk:B"}, "vintrel: run it from a root shell (sudo): `vintrel lock add lk:A lk:B`\n"},
      {{"lock", "sign", "beta", "gamma"}, "vintrel: run it from a root shell (sudo): `vintrel lock sign beta gamma`\n"},
      {{"lock", "disable", "TOPSECRET"}, "vintrel: run it from a root shell (sudo): `vintrel lock disable <secret>`\n"},
      {{"lock", "disable"}, "vintrel: run it from a root shell (sudo): `vintrel lock disable <secret>`\n"},
  };
  for (const auto& c : cases) {
    testing::captured cap;
    EXPECT_EQ(cap.run(c.args), 1);
    EXPECT_EQ(cap.err, c.err);
  }
  EXPECT_TRUE(svc.posts.empty());
  EXPECT_EQ(svc.reads, 0) << "nothing is read before the elevation test";
}

TEST(LockCmd, DisableReadsTheSecretFromStandardInput) {
  for (Args a : {Args{"lock", "disable"}, Args{"lock", "disable", "-"}, Args{"lock", "disable", "SECRET"}}) {
    fakeLock svc;
    svc.input = {"SECRET"};
    testing::captured cap;
    EXPECT_EQ(cap.run(a), 0) << cap.err;
    ASSERT_EQ(svc.posts.size(), 1u);
    EXPECT_EQ(svc.posts[0], R"({"action":"disable","secret":"SECRET"} (root))");
    EXPECT_EQ(cap.out,
              "Device signing is off: your devices connect to every device in the workspace again. That secret won't "
              "work again.\n");
  }
}

TEST(LockCmd, KeysAndSigning) {
  fakeLock svc;
  svc.result.unsignedNames = {"beta", "gamma"};
  testing::captured rm;
  EXPECT_EQ(rm.run({"lock", "remove", "lk:B"}), 0) << rm.err;
  EXPECT_EQ(rm.out,
            "No longer trusted: lk:B.\n"
            "These devices were signed with it and now need signing again, or no locked device connects to them:\n"
            "  vintrel lock sign beta gamma\n");
  svc.result = {};
  testing::captured add;
  EXPECT_EQ(add.run({"lock", "add", "lk:A", "lk:B"}), 0) << add.err;
  EXPECT_EQ(add.out, "Trusted: lk:A, lk:B. That device can now sign devices and change who's trusted.\n");

  // Sign shows the device with its key and sends that key, once asked.
  svc.posts.clear();
  svc.input = {"y"};
  svc.result.signedNames = {"beta"};
  testing::captured sign;
  EXPECT_EQ(sign.run({"lock", "sign", "BETA"}), 0) << sign.err;
  EXPECT_EQ(sign.out,
            "These devices will be signed:\n  beta (key 02020202)\n\nSign them? [y/N] Signed: beta. Your devices "
            "connect to them within a few seconds.\n");
  EXPECT_EQ(svc.posts, std::vector<std::string>{R"({"action":"sign","machines":[")" + nodeKeyN(2) + R"("]} (root))"});

  // Named by its node key: what to sign is already exact, nothing asked.
  svc.result = {};
  testing::captured byKey;
  EXPECT_EQ(byKey.run({"lock", "sign", nodeKeyN(1)}), 0) << byKey.err;
  EXPECT_EQ(byKey.out, "These devices will be signed:\n  alpha (key 01010101)\n");

  // Stopped part way: who was signed, then why it stopped.
  svc.result.signedNames = {"alpha"};
  svc.result.error = "signing beta: coordinator: busy (HTTP 500)";
  testing::captured partly;
  EXPECT_EQ(partly.run({"lock", "sign", "--yes", "alpha", "beta"}), 1);
  EXPECT_TRUE(partly.out.ends_with("Signed: alpha. Your devices connect to them within a few seconds.\n"))
      << partly.out;
  EXPECT_EQ(partly.err, "vintrel: signing beta: coordinator: busy (HTTP 500)\n");
  svc.posts.pop_back();

  testing::captured nobody;
  EXPECT_EQ(nobody.run({"lock", "sign", "--yes", "delta"}), 1);
  EXPECT_EQ(nobody.err, "vintrel: no device \"delta\" in this workspace (`vintrel lock status` lists them)\n");
  EXPECT_EQ(svc.posts.size(), 2u);
}

// A pseudo-terminal stands in for the admin's.
struct terminal {
  int master = -1, slave = -1;
  terminal() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~terminal() {
    ::close(master);
    ::close(slave);
  }
  bool echoing() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
};

using ::vintrel::base::testing::eventually;

std::string drain(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

TEST(LockCmd, ASecretIsTypedUnseen) {
  terminal t;
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  ASSERT_TRUE(t.echoing());
  std::string got;
  std::thread reader([&] { got = readSecretFrom(t.slave, err[1]); });
  bool quiet = eventually([&] { return !t.echoing(); });
  ASSERT_EQ(::write(t.master, "s3cret\n", 7), 7);
  reader.join();
  EXPECT_TRUE(quiet) << "the echo is off while the secret is typed";
  EXPECT_EQ(got, "s3cret");
  EXPECT_TRUE(t.echoing()) << "and on again once it is read";
  ::close(err[1]);
  EXPECT_EQ(drain(err[0]), "Disablement secret: \n");
  ::close(err[0]);

  // Piped in: no prompt, the line as it comes.
  int in[2], err2[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(err2), 0);
  ASSERT_EQ(::write(in[1], "piped\n", 6), 6);
  EXPECT_EQ(readSecretFrom(in[0], err2[1]), "piped");
  ::close(err2[1]);
  EXPECT_EQ(drain(err2[0]), "");
  for (int fd : {in[0], in[1], err2[0]}) ::close(fd);
}

// Ctrl-C while the secret is typed ends the command as usual, and leaves
// the terminal echoing.
TEST(LockCmd, CtrlCWhileASecretIsTypedLeavesTheEchoOn) {
  terminal t;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    (void)readSecretFrom(t.slave, null);
    ::_exit(0);
  }
  bool quiet = eventually([&] { return !t.echoing(); });
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(quiet);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(t.echoing());
}

}  // namespace
}  // namespace vintrel::cli
