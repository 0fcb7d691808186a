// Test tooling of the daemon package: a daemon on a temporary state folder
// with a fake control loop and fake coordination-server calls.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/testing/eventually.h"
#include "client/fake_server.h"
#include "client/state.h"
#include "client/test_util.h"
#include "daemon/access.h"
#include "daemon/daemon.h"
#include "localclient/local_client.h"
#include "inputhelper/inputhelper.h"

namespace vintrel::daemon {

// The service's tests call it through the command line's client.
using localclient::ErrNeedRoot;
using localclient::ErrNoTokenAccess;
using localclient::ErrServiceNoAnswer;
using localclient::ErrServiceNotRunning;
using localclient::ErrServiceTimeout;
using localclient::kCallTimeout;
using localclient::kRootCallTimeout;
using localclient::LocalClient;

}  // namespace vintrel::daemon

namespace vintrel::daemon::testing {

using namespace std::chrono_literals;
using client::testing::TempDir;

using ::vintrel::base::testing::eventually;

// Counts control loops in flight: a fault shows as two at once.
struct loopCounter {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};

  struct scope {
    loopCounter& c;
    explicit scope(loopCounter& cc) : c(cc) {
      int n = ++c.running;
      ++c.runs;
      int m = c.most.load();
      while (n > m && !c.most.compare_exchange_weak(m, n)) {
      }
    }
    ~scope() { --c.running; }
  };
};

// The person at the screen, as polkit asks them: confirms or refuses as
// told (cancelled unless byRule), or can't be asked at all (unavailable
// holds the sentence); remembers what each prompt named.
struct scriptedVerifier : userVerifier {
  std::atomic<bool> confirm{true};
  std::atomic<bool> byRule{false};
  std::mutex mu;
  std::string why;
  std::vector<std::string> asked;
  std::string unavailable() override {
    std::lock_guard l(mu);
    return why;
  }
  base::Status verify(const base::Context&, pid_t pid, uint32_t uid, const std::string& what) override {
    std::lock_guard l(mu);
    asked.push_back(fmt::format("{} {} {}", pid, uid, what));
    if (!confirm) return base::fail(byRule ? ErrVerifyRefused : ErrVerifyCancelled);
    return {};
  }
  void cantAsk(std::string sentence) {
    std::lock_guard l(mu);
    why = std::move(sentence);
  }
  size_t prompts() {
    std::lock_guard l(mu);
    return asked.size();
  }
};

// A daemon on a temporary state folder. The control loop, by default,
// runs until cancelled; sign-ins and registrations succeed at once; the
// person at the screen confirms what the app asks (verifier).
struct fixture {
  TempDir dir;
  base::FakeClock clock;
  loopCounter loops;
  std::mutex logMu;
  std::vector<std::string> logLines;
  std::shared_ptr<scriptedVerifier> verifier = std::make_shared<scriptedVerifier>();
  Daemon d;  // last: its tasks use the members above

  fixture() {
    d.verifier = verifier;
    d.opts.StateDir = dir.path();
    d.logf = base::Logger([this](std::string_view s) {
      std::lock_guard l(logMu);
      logLines.emplace_back(s);
    });
    d.opts.Logf = d.logf;
    d.opts.Wake = d.wake;
    d.clock = &clock;
    d.updates().loop = false;
    d.backend.run = [this](const base::Context& ctx, const client::Options&) -> base::Status {
      loopCounter::scope s(loops);
      ctx.wait();
      return {};
    };
    d.backend.login = [this](const base::Context&, const std::string&, const std::string&,
                             const client::LinkFunc& link, const client::Options&) -> base::Status {
      link("https://login.example/a");
      return registered();
    };
    d.backend.registerKey = [this](const base::Context&, const client::UpOptions&) -> base::Status {
      return registered();
    };
    d.backend.logout = [this](const client::Options&) -> base::Status {
      auto st = client::LoadState(dir.path());
      client::State s = st ? st->value : client::State{};
      s.nodeToken.clear();
      return client::SaveState(dir.path(), s);
    };
  }
  ~fixture() { d.Stop(); }

  // Writes a registered node's "state.json".
  base::Status registered() {
    client::State s;
    s.serverUrl = "https://control.example";
    s.nodeToken = "tok";
    s.name = "alpha";
    s.domain = "example.vintrel";
    s.ipv4 = "100.64.0.1";
    return client::SaveState(dir.path(), s);
  }
  void wantRunning(bool on) {
    Prefs p;
    p.wantRunning = on;
    ASSERT_TRUE(savePrefsFile(dir.path(), p));
  }
  Prefs savedPrefs() { return loadPrefsFile(dir.path()); }
  bool logged(std::string_view part) {
    std::lock_guard l(logMu);
    for (const auto& s : logLines)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  // The whole log, for a failure's message.
  std::string logText() {
    std::lock_guard l(logMu);
    std::string out;
    for (const auto& s : logLines) out += s + "\n";
    return out;
  }
  bool stateIs(const std::string& s) {
    return eventually([&] { return d.backendState() == s; });
  }
};

// A daemon serving its local API on a port of 127.0.0.1, signed in (or
// not) to a stand-in coordination server; prepare runs before it serves.
struct servedAPI {
  client::testing::FakeServer coord;
  fixture f;
  std::promise<uint16_t> ready;
  base::CancelFn stop;
  std::future<base::Status> served;
  LocalClient lc;

  explicit servedAPI(bool loggedIn = true, const std::function<void(Daemon&)>& prepare = {}) {
    client::State s;
    s.serverUrl = coord.url();
    if (loggedIn) s.nodeToken = "tok";
    EXPECT_TRUE(client::SaveState(f.dir.path(), s));
    std::string tokenPath = f.dir / "gui/localapi.token";
    if (prepare) prepare(f.d);
    f.d.onServing = [this](uint16_t p) { ready.set_value(p); };
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    served = std::async(std::launch::async, [this, ctx, tokenPath] { return f.d.Serve(ctx, "127.0.0.1:0", tokenPath); });
    lc.Addr = "127.0.0.1:" + std::to_string(ready.get_future().get());
    lc.TokenPath = tokenPath;
  }
  ~servedAPI() {
    stop();
    served.wait();
  }
};

// The desktop-app caller check made to answer as told: while app is true
// the caller is the installed app, run by the user at the computer's
// screen, as it starts; otherwise some other program of that user. Its
// process is this test's own (its confirmation is kept for its run).
struct fakeAppCaller {
  static constexpr uint32_t kUID = 1000;
  std::atomic<bool> app{false};
  decltype(findCaller) savedFind = findCaller;
  decltype(installedApp) savedApp = installedApp;
  decltype(appProcessProblem) savedProblem = appProcessProblem;
  decltype(inputhelper::activeSeatUser) savedSeat = inputhelper::activeSeatUser;

  fakeAppCaller() {
    findCaller = [](const http::Endpoint&, const http::Endpoint&) -> base::Result<callerInfo> {
      return callerInfo{1, kUID, {::getpid()}, "/opt/Vintrel/Velmora"};
    };
    installedApp = [this](const std::string&) { return app.load(); };
    appProcessProblem = [](const callerInfo&, uint32_t) { return std::string(); };
    inputhelper::activeSeatUser = [] { return std::optional<inputhelper::SeatUser>({kUID, "c1"}); };
  }
  ~fakeAppCaller() {
    findCaller = savedFind;
    installedApp = savedApp;
    appProcessProblem = savedProblem;
    inputhelper::activeSeatUser = savedSeat;
  }
};

// Python running script with args, as the app would run for the service's
// checks of it: nothing in its environment but PATH and env, and the
// descriptor hold, when given, as its descriptor 3. line is the first line
// it wrote; closing its standard input (end) ends it.
struct pythonChild {
  pid_t pid = -1;
  std::string line;

  pythonChild(const std::string& script, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, int hold = -1) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script}, envv = {"PATH=/usr/bin:/bin"};
    argv.insert(argv.end(), args.begin(), args.end());
    envv.insert(envv.end(), env.begin(), env.end());
    std::vector<char*> a, e;
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    for (auto& x : envv) e.push_back(x.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (hold >= 0) posix_spawn_file_actions_adddup2(&fa, hold, 3);
    if (::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdinW_ = in[1];
    out_ = out[0];
    line = nextLine();
  }
  pythonChild(const pythonChild&) = delete;
  pythonChild& operator=(const pythonChild&) = delete;
  ~pythonChild() { end(); }

  void end() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    if (stdinW_ < 0) return;
    ::close(stdinW_);
    stdinW_ = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // Writes a line to the script's input and returns the next line it prints.
  std::string again() {
    if (stdinW_ < 0 || ::write(stdinW_, "\n", 1) != 1) return "";
    return nextLine();
  }

 private:
  std::string nextLine() {
    std::string got;
    for (char c = 0;;) {
      ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      got += c;
    }
    return got;
  }
  int stdinW_ = -1;
  int out_ = -1;
};

}  // namespace vintrel::daemon::testing
