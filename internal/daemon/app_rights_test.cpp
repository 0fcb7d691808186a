// The app's rights past its user's (the node's key, the input helper,
// viewers' connections) need the person at the screen to confirm, once for
// each run of the app: a program of the user's own that passes every check
// of the app's process (a library preloaded into the installed app) can't
// take them unasked.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/fake_server.h"
#include "localclient/local_client.h"
#include "daemon/localapi.h"
#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace json = base::json;

TEST(AppRights, TheAppsRightsWaitForThePersonsConfirmation) {
  fakeAppCaller caller;
  caller.app = true;
  // Every check of the process passes, as it did for the preloaded library.
  std::atomic<pid_t> callerPid{::getpid()};
  findCaller = [&](const http::Endpoint&, const http::Endpoint&) -> base::Result<callerInfo> {
    return callerInfo{1, fakeAppCaller::kUID, {callerPid.load()}, "/opt/Vintrel/Velmora"};
  };
  servedAPI a(true);
  auto& verifier = a.f.verifier;
  auto cert = [&] {
    json::Value v;
    auto r = a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/cert", std::nullopt, &v);
    return r ? std::string("ok") : r.error().message();
  };

  struct tc {
    const char* name;
    bool byRule;
    std::string got;
  };
  const tc refusals[] = {
      {"the rules refuse it", true,
       "Only the Velmora app can do this. polkit's rules on this computer don't allow it for you."},
      {"the person dismisses the prompt", false, "Only the Velmora app can do this. You didn't confirm it."},
  };
  verifier->confirm = false;
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    verifier->byRule = c.byRule;
    size_t before = verifier->prompts();
    EXPECT_EQ(cert(), c.got);
    EXPECT_EQ(verifier->prompts(), before + 1);
  }
  {
    std::lock_guard l(verifier->mu);
    EXPECT_EQ(verifier->asked[0], fmt::format("{} {} {}", ::getpid(), fakeAppCaller::kUID, Daemon::kConfirmAppRights));
  }

  // Confirmed once, the same run of the app isn't asked again.
  verifier->confirm = true;
  // Past the gate: the route goes on to the node's certificate.
  EXPECT_EQ(cert(), "not logged in: run `vintrel up` first");
  EXPECT_EQ(cert(), "not logged in: run `vintrel up` first");
  EXPECT_EQ(verifier->prompts(), 3u);
  EXPECT_TRUE(a.f.d.confirmAppProcess(base::Context::background(), ::getpid(), fakeAppCaller::kUID));
  EXPECT_EQ(verifier->prompts(), 3u);

  // Another process (a fork of the app) is another run: asked anew.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  callerPid = child;
  verifier->confirm = false;
  verifier->byRule = true;
  EXPECT_EQ(cert(), "Only the Velmora app can do this. polkit's rules on this computer don't allow it for you.");
  EXPECT_EQ(verifier->prompts(), 4u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace vintrel::daemon
