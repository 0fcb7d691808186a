#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "base/testing/eventually.h"
#include "desksound/pump.h"
#include "desksound/sound_test.h"

namespace vintrel::desksound {
namespace {

using namespace testing;
using ::vintrel::base::testing::eventually;
namespace fs = std::filesystem;

constexpr char kServerProgram[] = "/usr/bin/pulseaudio";
constexpr auto kWait = 10s;  // generous bound for conditions

// A sound server of the test's own: its own runtime folder, a null sink
// "out" as the default output with the tone playing into it, and a socket
// no one else uses. The server makes the tone itself: a player of the
// test's that a loaded machine holds up would leave gaps of silence, and
// a second sound client in this process would make the sanitizer stop the
// monitor's thread for the races it sees inside libpulse.
class privateServer {
 public:
  privateServer() {
    char tmpl[] = "/tmp/desksound-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/native";
    base::Command cmd{kServerProgram,
                      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false", "--log-target=stderr",
                       "-L", "module-null-sink sink_name=out rate=48000 channels=2", "-L",
                       fmt::format("module-sine sink=out frequency={}", int(kToneHz)), "-L",
                       "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
                      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_}};
    thread_ = std::jthread([this, cmd] {
      auto r = base::runProcess(ctx_.first, cmd);
      if (r) output_ = r->output;
    });
  }
  ~privateServer() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void stop() {
    ctx_.second();
    if (thread_.joinable()) thread_.join();
  }
  std::string server() const { return "unix:" + socket_; }
  // True once the server takes connections, its modules loaded.
  bool accepting() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socket_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }
  const std::string& output() const { return output_; }

 private:
  std::string dir_, socket_, output_;
  std::pair<base::Context, base::CancelFn> ctx_ = base::withCancel(base::Context::background());
  std::jthread thread_;
};

// A private server playing the tone into its default output, and this
// package's monitor of that output.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kServerProgram, X_OK) != 0)
      GTEST_SKIP() << kServerProgram << " is missing: scripts/setup installs pulseaudio";
    if (!eventually([&] { return srv.accepting(); })) {
      srv.stop();  // its output is whole once it ended
      FAIL() << "the sound server took no connection: " << srv.output();
    }
    auto m = openMonitor(base::Context::background(), {.server = srv.server()});
    ASSERT_TRUE(m) << m.error().message();
    src = std::move(*m);
  }

  privateServer srv;
  std::unique_ptr<soundSource> src;
};

TEST_F(Monitor, HearsWhatTheDefaultOutputPlays) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> packets;
  soundSink sink;
  sink.packet = [&](const soundPacket& p) {
    std::lock_guard l(mu);
    packets.emplace_back(p.opus);
    cv.notify_all();
  };
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  base::Status result;
  std::jthread pumping([&, ctx = ctx] { result = run(ctx, *src, sink); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, kWait, [&] { return packets.size() >= 50; }));  // a second of sound
  }
  cancel();
  pumping.join();
  EXPECT_TRUE(result);
  std::lock_guard l(mu);
  EXPECT_NEAR(frequency(decode(packets)), kToneHz, 10);
}

TEST_F(Monitor, ServerGoneEndsTheRecordingWithAnError) {
  base::Status result;
  std::jthread pumping([&] { result = run(base::Context::background(), *src, soundSink{}); });
  srv.stop();
  pumping.join();  // ends by itself once the server is gone
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("read sound: the sound server ended the recording: "))
      << result.error().message();
}

TEST(MonitorOpen, NoServerFailsAtOnce) {
  auto dir = fs::temp_directory_path() / fmt::format("desksound-none-{}", getpid());
  struct tc {
    const char* name;
    std::string server;
  };
  const std::vector<tc> cases = {
      {"no socket there", "unix:" + (dir / "native").string()},
      {"nothing listening on the port", "tcp:127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = openMonitor(base::Context::background(), {.server = c.server, .connectWait = kWait});
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().message(), "connect to the sound server: Connection refused");
  }
}

}  // namespace
}  // namespace vintrel::desksound
