// Test tooling: runs the control loop with the real tunnels (the user-space
// engine, the system WireGuard interface or the configuration file) against
// a coordination server, for the engine's end-to-end tests. Not shipped;
// the real node runs under `vintrel run` or the service.
//
//   vintrel-engine-test -state DIR [-server URL -auth-key KEY [-hostname H]
//                       [-iface NAME] [-port N]] [-engine userspace|system]
//                       [-config-only] [-app-resolve-every D] [-app-learned-for D]
//
// With an auth key it registers first. The loop's log goes to standard
// error. SIGTERM or SIGINT stops the loop (the tunnel is closed, a system
// tunnel stays up); when the loop ends by itself the error is printed as
// "vintrel-engine-test: <error>" and the exit status is 1. The app flags
// shorten the app connector's minute between passes and its hour of
// learned names, so that tests see a name expire.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "client/control_loop.h"
#include "client/tool/driver.h"
#include "engine/app_connector.h"
#include "engine/engine_factory.h"

using namespace vintrel;

namespace {

constexpr char kProg[] = "vintrel-engine-test";

// Lines carry the time of day, so that a test's log shows how long things
// took.
void writeLine(FILE* f, std::string_view l) {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string s = fmt::format("{:02}:{:02}:{:02}.{:03} ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  s += l;
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  client::tool::LoopFlags flags(kProg);
  auto& iface = flags.fs.stringFlag("iface", "", "tunnel interface name to register with");
  auto& port = flags.fs.intFlag("port", 0, "WireGuard listen port to register with");
  auto& engineKind = flags.fs.stringFlag("engine", "userspace", "\"userspace\" or \"system\"");
  auto& configOnly = flags.fs.boolFlag("config-only", false, "write the configuration file only");
  auto& appResolve = flags.fs.durationFlag("app-resolve-every", engine::kAppResolveEvery,
                                           "time between the app connector's resolve passes");
  auto& appLearned = flags.fs.durationFlag("app-learned-for", engine::kAppLearnedFor,
                                           "how long the app connector keeps a learned name");
  if (auto exit = flags.parse(argc, argv)) return *exit;
  engine::appConnectorTimes = {appResolve, appLearned};

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread signals([&set, cancel = cancel] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    cancel();
  });
  signals.detach();

  client::Options opts;
  opts.StateDir = flags.state;
  opts.Engine = engineKind;
  opts.ConfigOnly = configOnly;
  opts.Logf = base::Logger([](std::string_view l) { writeLine(stderr, l); });

  client::UpOptions up;
  up.Options = opts;
  up.Interface = iface;
  up.Port = static_cast<int>(port);
  if (auto r = flags.registerFirst(ctx, up); !r) {
    writeLine(stderr, fmt::format("{}: {}", kProg, r.error()));
    return 1;
  }

  engine::install(opts);
  auto r = client::Run(ctx, opts);
  if (!r) {
    writeLine(stderr, fmt::format("{}: {}", kProg, r.error()));
    return 1;
  }
  writeLine(stderr, "stopped");
  return 0;
}
