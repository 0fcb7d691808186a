#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "client/test_util.h"
#include "cmd/vintrel/local_api_test.h"
#include "cmd/vintrel/testutil_test.h"
#include "daemon/access.h"
#include "http/server.h"

namespace vintrel::cli {
namespace {

using client::testing::TempDir;

// A stand-in for the service's terminal routes.
struct fakeTerminal : testing::fakeLocalAPI {
  std::mutex mu;
  bool on = false;
  std::vector<std::string> posts;  // bodies, "(root)" added when the root token came

  fakeTerminal() {
    router.handle("GET", "/localapi/v0/terminal", [this](http::ServerRequest&, http::ServerResponse& res) {
      std::lock_guard l(mu);
      res.json(200, on ? R"({"on":true})" : R"({"on":false})");
    });
    router.handle("POST", "/localapi/v0/terminal", [this](http::ServerRequest& req, http::ServerResponse& res) {
      std::lock_guard l(mu);
      posts.push_back(req.body + (req.headers.get("X-Vintrel-Root-Token") == "ROOT" ? " (root)" : ""));
      on = base::json::boolOr(*base::json::parse(req.body), "on");
      res.json(200, on ? R"({"on":true})" : R"({"on":false})");
    });
    listen(true);
  }
  ~fakeTerminal() {
    stop();
  }
};

constexpr char kOnText[] =
    "Terminal sessions are on: people your workspace allows can open a shell on this machine from the dashboard, as "
    "root.\nEvery session is recorded. Turn them off here with `vintrel terminal off`.\n";
constexpr char kOffText[] =
    "Terminal sessions are off on this machine: nobody can open a shell here from the dashboard.\nTurn them on with "
    "`vintrel terminal on` (as an administrator).\n";

TEST(TerminalCmd, Words) {
  struct Case {
    const char* name;
    Args args;
    bool startOn;
    int status;
    std::string out, err;
    std::vector<std::string> posts;
  };
  const Case cases[] = {
      {"alone shows the setting", {"terminal"}, false, 0, kOffText, "", {}},
      {"status changes nothing", {"terminal", "status"}, true, 0, kOnText, "", {}},
      {"on, with the root token", {"terminal", "on"}, false, 0, kOnText, "", {R"({"on":true} (root))"}},
      {"off", {"terminal", "off"}, true, 0, kOffText, "", {R"({"on":false} (root))"}},
      {"on and off together", {"terminal", "on", "off"}, false, 2, "", "vintrel: usage: vintrel terminal [on | off]\n", {}},
      {"another word", {"terminal", "yes"}, false, 2, "", "vintrel: usage: vintrel terminal [on | off]\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTerminal f;
    f.on = c.startOn;
    testing::captured cap;
    EXPECT_EQ(cap.run(c.args), c.status);
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, c.err);
    EXPECT_EQ(f.posts, c.posts);
  }
}

}  // namespace
}  // namespace vintrel::cli
