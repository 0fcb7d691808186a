#include "desksound/pump.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "desksound/sound_test.h"

namespace vintrel::desksound {
namespace {

using namespace testing;

constexpr auto kWait = 10s;  // generous bound for conditions
constexpr size_t kFrameValues = kFrameSamples * kChannels;

size_t framesIn(std::chrono::milliseconds d) { return kSampleRate * d / 1s; }

// A source the test feeds in chunks; read hands out at most one chunk's
// rest at a time. An empty chunk ends the source.
class fakeSource : public soundSource {
 public:
  void feed(std::vector<int16_t> chunk) {
    std::lock_guard l(mu_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void end() { feed({}); }
  // Waits until the reader waits for more with nothing left to read.
  bool waitStarved(int readsAtLeast) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return starved_ && chunks_.empty() && reads_ >= readsAtLeast; });
  }
  int reads() {
    std::lock_guard l(mu_);
    return reads_;
  }

  base::Result<size_t> read(const base::Context& ctx, std::span<int16_t> buf) override {
    auto reg = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    starved_ = chunks_.empty();
    cv_.notify_all();
    cv_.wait(l, [&] { return !chunks_.empty() || ctx.done(); });
    starved_ = false;
    if (ctx.done()) return base::fail(base::ErrCanceled);
    reads_++;
    auto& c = chunks_.front();
    if (c.empty()) return base::fail(base::Error("server went away"));
    size_t n = std::min(buf.size(), c.size() - off_);
    std::copy_n(c.begin() + off_, n, buf.begin());
    off_ += n;
    if (off_ == c.size()) {
      chunks_.pop_front();
      off_ = 0;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<int16_t>> chunks_;
  size_t off_ = 0;
  bool starved_ = false;
  int reads_ = 0;
};

// What the sink got.
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> configs;
  std::vector<int64_t> stamps;
  std::vector<std::string> packets;
  std::atomic<bool> wanted{true};

  soundSink sink() {
    soundSink s;
    s.config = [this](int rate, int ch) {
      std::lock_guard l(mu);
      configs.emplace_back(rate, ch);
    };
    s.wanted = [this] { return wanted.load(); };
    s.packet = [this](const soundPacket& p) {
      std::lock_guard l(mu);
      stamps.push_back(p.timestampUs);
      packets.emplace_back(p.opus);
      cv.notify_all();
    };
    return s;
  }
  bool waitPackets(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return packets.size() >= n; });
  }
  size_t count() {
    std::lock_guard l(mu);
    return packets.size();
  }
};

// Runs the pump in a thread until the source ends or the test is over.
struct pumpRig {
  fakeSource src;
  recorder rec;
  std::pair<base::Context, base::CancelFn> ctx = base::withCancel(base::Context::background());
  base::Status result;
  std::jthread t{[this] { result = run(ctx.first, src, rec.sink()); }};
  ~pumpRig() {
    ctx.second();
    if (t.joinable()) t.join();
  }
  base::Status finish() {
    src.end();
    t.join();
    return result;
  }
};

TEST(Pump, WholeFramesWithTheirTimesWhateverTheReads) {
  // 110 ms of the tone in reads of these lengths (frames of samples): five
  // whole 20 ms packets stamped 0, 20, ... 80 ms; the last 10 ms wait for
  // more and are never sent.
  struct tc {
    const char* name;
    std::vector<size_t> reads;
  };
  const std::vector<tc> cases = {
      {"one read per frame", {960, 960, 960, 960, 960, 480}},
      {"uneven reads", {336, 624, 1584, 1296, 480, 960}},
      {"all at once", {5280}},
      {"one sample pair at a time", std::vector<size_t>(5280, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pumpRig r;
    size_t at = 0;
    for (size_t n : c.reads) {
      r.src.feed(tone(n, at));
      at += n;
    }
    ASSERT_EQ(at, framesIn(110ms));
    ASSERT_TRUE(r.src.waitStarved(static_cast<int>(c.reads.size())));
    auto err = r.finish();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "read sound: server went away");

    std::lock_guard l(r.rec.mu);
    EXPECT_EQ(r.rec.configs, (std::vector<std::pair<int, int>>{{48000, 2}}));
    EXPECT_EQ(r.rec.stamps, (std::vector<int64_t>{0, 20000, 40000, 60000, 80000}));
    for (const auto& p : r.rec.packets) {
      auto d = reinterpret_cast<const unsigned char*>(p.data());
      EXPECT_EQ(opus_packet_get_nb_channels(d), 2);
      EXPECT_EQ(opus_packet_get_nb_samples(d, static_cast<opus_int32>(p.size()), kSampleRate), kFrameSamples);
    }
    auto pcm = decode(r.rec.packets);
    EXPECT_EQ(pcm.size(), 5 * kFrameValues);
    EXPECT_NEAR(frequency(pcm), kToneHz, 20);
  }
}

TEST(Pump, APacketLeavesAsSoonAsItsFrameIsWhole) {
  pumpRig r;
  r.src.feed(tone(framesIn(20ms)));
  ASSERT_TRUE(r.rec.waitPackets(1));
  // Half a frame more: the pump waits for the rest and sends nothing.
  r.src.feed(tone(framesIn(10ms), framesIn(20ms)));
  ASSERT_TRUE(r.src.waitStarved(2));
  EXPECT_EQ(r.rec.count(), 1u);
  r.src.feed(tone(framesIn(10ms), framesIn(30ms)));
  ASSERT_TRUE(r.rec.waitPackets(2));
  std::lock_guard l(r.rec.mu);
  EXPECT_EQ(r.rec.stamps, (std::vector<int64_t>{0, 20000}));
}

TEST(Pump, UnwantedSoundIsReadAndDroppedButKeepsItsTime) {
  pumpRig r;
  r.rec.wanted = false;
  r.src.feed(tone(framesIn(60ms)));
  ASSERT_TRUE(r.src.waitStarved(1));
  EXPECT_EQ(r.rec.count(), 0u);
  r.rec.wanted = true;
  r.src.feed(tone(framesIn(40ms), framesIn(60ms)));
  ASSERT_TRUE(r.rec.waitPackets(2));
  std::lock_guard l(r.rec.mu);
  EXPECT_EQ(r.rec.stamps, (std::vector<int64_t>{60000, 80000}));
}

TEST(Pump, EndsQuietlyWithItsContext) {
  pumpRig r;
  r.src.feed(tone(framesIn(20ms)));
  ASSERT_TRUE(r.rec.waitPackets(1));
  ASSERT_TRUE(r.src.waitStarved(1));
  r.ctx.second();
  r.t.join();
  EXPECT_TRUE(r.result);
}

TEST(Encoder, SettingsOfTheViewersDecoder) {
  auto enc = opusEncoder::make();
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->bitrate(), 128000);
  EXPECT_EQ(enc->sampleRate(), 48000);
  // Noise over a second: the packets average the set bit rate, not the
  // library's default for stereo (about 99 kbit/s), and are full band.
  uint32_t seed = 1;
  std::vector<int16_t> frame(kFrameValues);
  size_t bytes = 0;
  for (int i = 0; i < 50; i++) {
    for (auto& s : frame) {
      seed = seed * 1664525 + 1013904223;
      s = static_cast<int16_t>(seed >> 17) - 16384;
    }
    auto p = enc->encode(frame);
    ASSERT_TRUE(p);
    bytes += p->size();
    EXPECT_EQ(opus_packet_get_bandwidth(reinterpret_cast<const unsigned char*>(p->data())), OPUS_BANDWIDTH_FULLBAND);
  }
  EXPECT_NEAR(static_cast<double>(bytes) * 8, 128000, 128000 * 0.1);
  auto bad = enc->encode(std::span<const int16_t>(frame).first(100));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "opus encode: 100 samples, want 1920");
}

// The tests' own measure: a moment of silence inside the tone (a loaded
// machine's player falling behind) doesn't change the tone's frequency.
TEST(ToneFrequency, SilenceInsideTheToneDoesNotCount) {
  auto pcm = tone(kSampleRate / 2);
  pcm.insert(pcm.end(), kSampleRate / 25 * kChannels, 0);  // 40 ms of nothing
  auto more = tone(kSampleRate / 2, kSampleRate / 2);
  pcm.insert(pcm.end(), more.begin(), more.end());
  EXPECT_NEAR(frequency(pcm), kToneHz, 1);
  EXPECT_EQ(frequency(std::vector<int16_t>(kSampleRate * kChannels, 0)), 0) << "silence has none";
}

}  // namespace
}  // namespace vintrel::desksound
