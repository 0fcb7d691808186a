#include "base/files.h"
#include "client/options.h"
#include "client/serve_config.h"
#include "client/test_util.h"
#include "cmd/vintrel/testutil_test.h"

namespace vintrel::cli {
namespace {

using client::testing::TempDir;

TEST(Serve, DirectlyOnTheStateFolder) {
  TempDir dir;
  testing::captured c;
  std::string sd = "--state-dir=" + dir.path();
  std::string example = fmt::format(
      "This machine serves nothing. Example: {} serve --service=svc:web --tcp=443 127.0.0.1:8080\n", client::programName);

  EXPECT_EQ(c.run({"serve", sd}), 0);
  EXPECT_EQ(c.out, example);

  c.out.clear();
  EXPECT_EQ(c.run({"serve", sd, "--service=svc:web", "--tcp=443", "8080"}), 0);
  EXPECT_EQ(c.out,
            "Serving svc:web on port 443 from 8080.\n"
            "If this machine isn't an approved host yet, approve it in the dashboard under Services.\n\n"
            "SERVICE  PORT  TARGET\n"
            "svc:web  443   127.0.0.1:8080\n");

  c.out.clear();
  EXPECT_EQ(c.run({"serve", sd, "--service=api", "--tcp=80", "localhost:3000"}), 0);
  EXPECT_EQ(c.out,
            "Serving svc:api on port 80 from localhost:3000.\n"
            "If this machine isn't an approved host yet, approve it in the dashboard under Services.\n\n"
            "SERVICE  PORT  TARGET\n"
            "svc:api  80    localhost:3000\n"
            "svc:web  443   127.0.0.1:8080\n");

  // "status" lists and changes nothing, even with a service and a port.
  c.out.clear();
  EXPECT_EQ(c.run({"serve", sd, "--service=svc:web", "--tcp=443", "status"}), 0);
  EXPECT_EQ(c.out, "SERVICE  PORT  TARGET\nsvc:api  80    localhost:3000\nsvc:web  443   127.0.0.1:8080\n");

  // "off" removes and prints only the list.
  c.out.clear();
  EXPECT_EQ(c.run({"serve", sd, "--service=svc:web", "--tcp=443", "off"}), 0);
  EXPECT_EQ(c.out, "SERVICE  PORT  TARGET\nsvc:api  80    localhost:3000\n");
  c.out.clear();
  EXPECT_EQ(c.run({"serve", sd, "--service=svc:api", "--tcp=80", "off"}), 0);
  EXPECT_EQ(c.out, example);
  EXPECT_EQ(*base::readFile(dir.path() + "/serve.json"), "{\n  \"entries\": []\n}");
}

TEST(Serve, IncompleteOrBadChanges) {
  TempDir dir;
  testing::captured c;
  std::string sd = "--state-dir=" + dir.path();
  EXPECT_EQ(c.run({"serve", sd, "--service=svc:web", "8080"}), 2);
  EXPECT_TRUE(c.err.starts_with("Usage:\n  " + client::programName + " serve --service=svc:NAME --tcp=PORT TARGET"))
      << c.err;
  EXPECT_NE(c.err.find("  -tcp int\n    \tservice port, e.g. 443\n"), std::string::npos) << c.err;
  EXPECT_TRUE(c.err.ends_with(client::programName + ": need --service, --tcp and a target (or off)\n")) << c.err;

  c.err.clear();
  EXPECT_EQ(c.run({"serve", sd, "--service=my.app", "--tcp=80", "80"}), 1);
  EXPECT_EQ(c.err, client::programName + ": --service must look like svc:web\n");
  EXPECT_FALSE(base::fileExists(dir.path() + "/serve.json"));
}

}  // namespace
}  // namespace vintrel::cli
