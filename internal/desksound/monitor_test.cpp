#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "desksound/pump.h"
#include "desksound/sound_test.h"

namespace vintrel::desksound {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr char kServerProgram[] = "/usr/bin/pulseaudio";
constexpr auto kWait = 10s;  // generous bound for conditions

// A sound server of the test's own: its own runtime folder, a null sink
// "out" as the default output, and a socket no one else uses.
class privateServer {
 public:
  privateServer() {
    char tmpl[] = "/tmp/desksound-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/native";
    base::Command cmd{kServerProgram,
                      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false", "--log-target=stderr",
                       "-L", "module-null-sink sink_name=out rate=48000 channels=2", "-L",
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
  const std::string& output() const { return output_; }

 private:
  std::string dir_, socket_, output_;
  std::pair<base::Context, base::CancelFn> ctx_ = base::withCancel(base::Context::background());
  std::jthread thread_;
};

// Plays the tone into "out" for as long as it lives.
class tonePlayer {
 public:
  // False when the server took no player within the bound.
  bool start(const std::string& server) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, kChannels};
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!pa_ && std::chrono::steady_clock::now() < until) {
      int err = 0;
      pa_ = pa_simple_new(server.c_str(), "tone", PA_STREAM_PLAYBACK, "out", "tone", &spec, nullptr, nullptr, &err);
      if (!pa_) std::this_thread::sleep_for(20ms);  // the server is still starting
    }
    if (!pa_) return false;
    thread_ = std::jthread([this] {
      size_t at = 0;
      while (!stop_) {
        auto chunk = tone(kFrameSamples, at);
        at += kFrameSamples;
        int err = 0;
        if (pa_simple_write(pa_, chunk.data(), chunk.size() * sizeof(int16_t), &err) < 0) return;
      }
    });
    return true;
  }
  ~tonePlayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pa_) pa_simple_free(pa_);
  }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// A private server playing the tone into its default output, and this
// package's monitor of that output.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kServerProgram, X_OK) != 0)
      GTEST_SKIP() << kServerProgram << " is missing: scripts/setup installs pulseaudio";
    ASSERT_TRUE(player.start(srv.server())) << srv.output();
    auto m = openMonitor(base::Context::background(), {.server = srv.server()});
    ASSERT_TRUE(m) << m.error().message();
    src = std::move(*m);
  }

  privateServer srv;
  tonePlayer player;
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
