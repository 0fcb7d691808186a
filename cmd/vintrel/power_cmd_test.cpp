#include <unistd.h>

#include <mutex>

#include "base/files.h"
#include "boot/fake_firmware_test.h"
#include "client/test_util.h"
#include "cmd/vintrel/local_api_test.h"
#include "cmd/vintrel/testutil_test.h"
#include "daemon/localapi.h"
#include "http/server.h"
#include "http/testutil_test.h"

namespace vintrel::cli {
namespace {

using boot::testing::fakeFirmware;
using client::testing::TempDir;
using testing::captured;

// A node service that lists two systems, answers wakes and records
// restarts; restarts into an entry are refused as they are for anyone but
// the desktop app.
struct machineService : testing::fakeLocalAPI {
  std::mutex mu;
  std::vector<std::string> restarts;  // the bodies
  decltype(isElevated) savedElevated = isElevated;
  decltype(rebootNow) savedReboot = rebootNow;
  int reboots = 0;
  std::vector<std::string> reasons;  // given to the restart

  machineService() {
    router.handle("GET", "/localapi/v0/boot", [](http::ServerRequest&, http::ServerResponse& res) {
      res.json(200, R"([{"id":"0000","name":"Windows Boot Manager"},{"id":"0003","name":"debian","current":true}])");
    });
    router.handle("POST", "/localapi/v0/restart", [this](http::ServerRequest& req, http::ServerResponse& res) {
      std::lock_guard l(mu);
      restarts.push_back(req.body);
      if (req.body != R"({"entry":""})") {
        res.json(403, R"x({"error":"choose the system in the Velmora app, or run `vintrel restart --into <system>` in a root shell (sudo)"})x");
        return;
      }
      res.status = 202;
    });
    router.handle("POST", "/localapi/v0/wake", [](http::ServerRequest& req, http::ServerResponse& res) {
      if (req.body == R"({"machine":"ghost"})") return res.json(409, R"({"error":"you have no machine called ghost"})");
      res.json(202, R"({"id":"w","machine":"nas","via":[{"machine":"pc","state":"asked"},{"machine":"tv","state":"asked"}]})");
    });
    listen(false);
    isElevated = [] { return false; };
    rebootNow = [this](const std::string& why) -> base::Status {
      reasons.push_back(why);
      reboots++;
      return {};
    };
  }
  ~machineService() {
    stop();
    isElevated = savedElevated;
    rebootNow = savedReboot;
  }
};

TEST(Wake, Command) {
  machineService svc;
  const std::string usage =
      "vintrel: usage: vintrel wake <device>\n\nWakes one of your machines that's asleep: another machine on its "
      "network, online, sends it\nthe Wake-on-LAN packet. Wake-on-LAN must be on in its BIOS or network card "
      "settings\n";
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string out, err;
  } cases[] = {
      {"no device", {"wake"}, 2, "", usage},
      {"two devices", {"wake", "a", "b"}, 2, "", usage},
      {"help", {"wake", "--help"}, 0, usage.substr(std::string("vintrel: ").size()), ""},
      {"woken through two", {"wake", "nas"}, 0,
       "Waking nas through pc, tv. It's usually online within a minute; check with `vintrel status`.\n", ""},
      {"refused", {"wake", "ghost"}, 1, "", "vintrel: you have no machine called ghost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captured cap;
    EXPECT_EQ(cap.run(c.args), c.status);
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, c.err);
  }
}

TEST(Restart, Command) {
  const std::string usage =
      "vintrel: usage: vintrel restart [--into <system>]   restart, into another system once (dual boot)\n"
      "       vintrel restart --list             the systems this machine can start\n";
  const std::string refusal =
      "vintrel: choose the system in the Velmora app, or run `vintrel restart --into <system>` in a root shell "
      "(sudo)\n";
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string out, err;
    std::vector<std::string> restarts;
  } cases[] = {
      {"list", {"restart", "--list"}, 0, "0000  Windows Boot Manager\n0003  debian  (running now)\n", "", {}},
      {"list and more", {"restart", "--list", "x"}, 2, "", usage, {}},
      {"unknown flag", {"restart", "--now"}, 2, "", usage, {}},
      {"plain", {"restart"}, 0, "Restarting.\n", "", {R"({"entry":""})"}},
      {"into by name, without root", {"restart", "--into", "windows"}, 1, "Restarting into Windows Boot Manager.\n",
       refusal, {R"({"entry":"0000"})"}},
      {"into by id", {"restart", "--into", "0003"}, 1, "Restarting into debian.\n", refusal, {R"({"entry":"0003"})"}},
      {"into nothing: the first", {"restart", "--into", ""}, 1, "Restarting into Windows Boot Manager.\n", refusal,
       {R"({"entry":"0000"})"}},
      {"no such system", {"restart", "--into", "BeOS"}, 1, "",
       "vintrel: no system called \"BeOS\" here; see `vintrel restart --list`\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machineService svc;
    captured cap;
    EXPECT_EQ(cap.run(c.args), c.status);
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, c.err);
    EXPECT_EQ(svc.restarts, c.restarts);
    EXPECT_EQ(svc.reboots, 0);
  }
}

TEST(Restart, AsRootSetsTheNextBootItself) {
  machineService svc;
  fakeFirmware fw;
  fw.dualBoot();
  isElevated = [] { return true; };
  http::testing::envGuard env;
  env.set("SUDO_USER", "alice");
  captured cap;
  EXPECT_EQ(cap.run({"restart", "--into", "WINDOWS"}), 0) << cap.err;
  EXPECT_EQ(cap.out, "Restarting into Windows Boot Manager.\n");
  EXPECT_EQ(fw.raw("BootNext"), (base::Bytes{7, 0, 0, 0, 0, 0}));
  EXPECT_EQ(svc.reboots, 1);
  EXPECT_TRUE(svc.restarts.empty());

  // An entry that can't be set restarts nothing.
  fw.set("Boot0003", fakeFirmware::option(boot::kActive | boot::kHidden, u"debian"));
  EXPECT_EQ(cap.run({"restart", "--into", "0003"}), 1);
  EXPECT_EQ(svc.reboots, 1);

  // The reason says who asked: the user sudo ran it for, else this one.
  env.set("SUDO_USER", "");
  EXPECT_EQ(cap.run({"restart"}), 0) << cap.err;
  EXPECT_EQ(svc.reasons,
            (std::vector<std::string>{
                R"(Velmora: restart into "Windows Boot Manager" asked by alice (sudo) on the command line)",
                "Velmora: restart asked by " + daemon::userText(::getuid()) + " on the command line"}));
}

}  // namespace
}  // namespace vintrel::cli
