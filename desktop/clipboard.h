// The shared clipboard: copies made here go to the owner's other machines,
// copies from them (the service's inbox) are put on the clipboard here; the
// user's switches; the developer's simulator.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipfilter/clipfilter.h"
#include "desktop/app.h"

namespace vintrel::http {
class Client;
class Server;
}  // namespace vintrel::http

namespace vintrel::desktop {

// The shared clipboard: limits of a copy, sending time limits, how often a
// skip notice of one kind shows, the simulator's two loopback addresses.
inline constexpr size_t kClipMaxText = 65536;
inline constexpr size_t kClipMaxImage = size_t(10) << 20;
inline constexpr size_t kClipMaxHistoryImage = size_t(2) << 20;
inline constexpr size_t kClipMaxBody = 14046548;
// A received picture is refused above this many pixels a side or in all,
// before anything decodes it.
inline constexpr uint32_t kClipMaxSide = 16384;
inline constexpr uint64_t kClipMaxPixels = uint64_t(64) << 20;
inline constexpr auto kClipTextTimeout = 4s;
inline constexpr auto kClipImageTimeout = 30s;
inline constexpr auto kClipNoticeEvery = 60s;
// The clipboard's background work, each kind on its own few threads with a
// short queue: copies made here one at a time (a newer one waiting replaces
// the older), reports to the history (more are dropped), sends to the
// owner's machines (one at a time per machine; past kClipSendsPerMachine
// waiting, a newer copy replaces the last of them).
inline constexpr size_t kClipReportsWaiting = 8;
inline constexpr size_t kClipSendThreads = 8;
inline constexpr size_t kClipSendsWaiting = 64;
inline constexpr size_t kClipSendsPerMachine = 4;
inline constexpr char kClipSimListen[] = "127.0.0.1:41117";
inline constexpr char kClipSimTarget[] = "127.0.0.1:41116";
inline constexpr char kClipSimVar[] = "VELMORA_CLIP_SIM";
// This machine in the app's sentences.
inline constexpr char kPlaceWord[] = "computer";

// A copy's answer: the status and its text (204 and none when taken).
struct clipAnswer {
  int status = 204;
  std::string text;
};

// The width and height of a PNG picture from its header; none when the
// bytes don't begin like one.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::string_view png);

class ClipboardFeature final : public Feature {
 public:
  explicit ClipboardFeature(App& app);
  ~ClipboardFeature() override;

  void start() override;
  void sync(const std::optional<Snapshot>& snap) override;
  void stop() override;

  // -- bound methods --
  base::Result<base::json::Value> SetSharedClipboard(bool on);
  base::Result<base::json::Value> SetClipboardSend(bool on);
  base::Result<base::json::Value> SetClipboardReceive(bool on);
  base::Result<std::string> ClipboardText();

  // A copy made on this desktop (the shell's clipboard watch).
  void clipboardCopied(ClipContent c);
  // A copy from elsewhere put on the clipboard here, unless it is older than
  // the newest known or the same again: text or a PNG image, made at
  // copyAt (Unix ms, this machine's clock).
  clipAnswer applyClip(const std::string& text, const std::string& image, int64_t copyAt);
  // "POST /clip/v0" as the simulator takes it (no caller checks).
  clipAnswer takeClip(std::string_view body);
  bool clipShareOn();

 private:
  void closeClipListener();
  // Puts the copies the service's inbox takes from now on on the clipboard
  // until c ends (clip_inbox.cpp).
  void followClipInbox(const base::Context& c);
  void shareText(const std::string& text, int64_t at);
  void shareImage(const std::string& png, int64_t at);
  void sendClip(const std::string& text, const std::string& png, int64_t at, base::Duration timeout);
  void notifySkipped(std::string_view reason, std::string_view kind, const clipfilter::Rules& rules);
  void startClipSim();

  App& app_;
  // Its time limit outlasts the service's wait for a copy.
  localClient inboxLc_;
  std::mutex listenMu_;
  base::CancelFn clipStop_;  // under listenMu_; set while the inbox is followed
  struct clipSync {
    std::mutex mu;  // guards the fields below
    std::string last;
    int64_t at = 0;
    std::array<uint8_t, 32> lastImg{};
    std::map<std::string, base::SteadyTime> told;
  } clip_;
  std::unique_ptr<http::Server> clipSim_;
  std::unique_ptr<http::Client> peers_;
  bool clipSimOn_ = false;
  base::Workers copies_{1, 1};
  base::Workers reports_{1, kClipReportsWaiting};
  base::Workers sends_{kClipSendThreads, kClipSendsWaiting, kClipSendsPerMachine};
};

}  // namespace vintrel::desktop
