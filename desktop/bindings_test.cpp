#include "desktop/bindings.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop/app.h"
#include "desktop/testutil_test.h"

namespace vintrel::desktop {
namespace {

using namespace testing;
using base::json::Value;

TEST(Bindings, EveryMethodOfTheTableOnce) {
  App app{AppOptions{}};
  const auto names = boundMethods(app);
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  for (const char* n : {"State", "Connect", "Routing", "SetUseSharedNetworks", "RemoteFit", "ForgetRemoteDevice",
                        "RemoteRunning", "RemoteWaiting", "RemoteUnreachable"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

TEST(Bindings, Calls) {
  FakeService svc;
  svc.on("POST /localapi/v0/up", Answer{409, R"({"error":"log in first"})"});
  svc.on("GET /localapi/v0/routing", Answer{200, R"({"exitNode":"nas"})"});
  FakeShell shell;
  base::testing::TempDir home;
  AppOptions o;
  o.apiBase = svc.base();
  o.tokenPath = svc.tokenPath();
  o.remoteDir = home.path() + "/Velmora";
  App app(std::move(o));
  app.startup(&shell);
  struct Case {
    const char* name;
    const char* method;
    const char* args;
    const char* result;  // JSON, or nullptr for a failure
    const char* err;
  };
  const Case cases[] = {
      {"a result", "Platform", "[]", R"("linux")", nullptr},
      {"no result", "RemoteStop", "[]", "null", nullptr},
      {"a record", "Routing", "[]", R"({"exitNode":"nas"})", nullptr},
      {"null list", "RemotePermissions", "[]", "null", nullptr},
      {"the service's text", "Connect", "[]", nullptr, "log in first"},
      {"the method's own text", "AskPermission", R"(["screen"])", nullptr, "nothing to allow on this system"},
      {"no files to send", "SendFiles", R"(["100.64.0.2", []])", "null", nullptr},
      {"an unknown method", "Explode", "[]", nullptr, R"(App has no method "Explode")"},
      {"too few arguments", "OpenURL", "[]", nullptr, "OpenURL takes 1 argument"},
      {"too many arguments", "Connect", "[1]", nullptr, "Connect takes 0 arguments"},
      {"a wrong kind", "RemoteView", R"(["yes"])", nullptr, "RemoteView: argument 1 must be true or false"},
      {"a fraction for a whole number", "RemoteFit", "[1.5, 2]", nullptr,
       "RemoteFit: argument 1 must be a whole number"},
      {"a list of texts", "SendFiles", R"(["100.64.0.2", [1]])", nullptr,
       "SendFiles: argument 2 must be a list of texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = callBound(app, c.method, Value::parse(c.args));
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(base::json::compact(*r), c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  auto copied = callBound(app, "Copy", Value::parse(R"(["100.64.0.1"])"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"clipboard 100.64.0.1"});
  app.shutdown();
}

}  // namespace
}  // namespace vintrel::desktop
