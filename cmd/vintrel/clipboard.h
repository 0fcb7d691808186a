// What the clipboard's pipes ("copy", "paste") and the desktop session's
// sharing loop (the bare "clipboard") share: the service's view of the
// owner's machines, sending a copy to them, and the limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clipfilter/clipfilter.h"
#include "daemon/snapshot.h"

namespace vintrel::cli {

inline constexpr size_t kMaxClipText = 65536;
// Images up to 10 MiB are shared; up to 2 MiB also reported to the history.
inline constexpr size_t kMaxClipImage = size_t(10) << 20;
inline constexpr size_t kMaxHistoryImage = size_t(2) << 20;
inline constexpr auto kImageTimeout = std::chrono::seconds(30);
inline constexpr auto kTextTimeout = std::chrono::seconds(5);
inline constexpr uint16_t kClipPeerPort = 41115;
inline constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
// This machine, in the filter's sentences.
inline constexpr char kClipPlace[] = "computer";

int64_t nowMs();

// What one copy knows of the service.
class clipSharer {
 public:
  // The service's status; an error for a machine without an owner.
  base::Status refresh();
  // Sharing is on: connected, with an owner, not turned off.
  bool on() const;
  clipfilter::Rules rules() const;
  // Online machines of this machine's user, this one left out.
  std::vector<daemon::PeerView> mine() const;
  bool feature(std::string_view f) const;

 private:
  mutable std::mutex mu_;
  daemon::Snapshot snap_;
};

struct sent {
  std::string name;
  std::string err;  // empty: taken
};

// Posts the copy to every target at once; results in the order they came.
std::vector<sent> sendTo(const clipSharer& sh, const std::string& text, std::string_view image, int64_t at,
                         std::chrono::seconds timeout);

// Says on standard error which machines refused the copy and why; the
// names of those that took it.
std::vector<std::string> tellRefusals(const std::vector<sent>& results);

// The bare form: the desktop session's sharing loop (clipboard_loop.cpp).
struct loopOptions {
  bool sendOnly = false;
  bool pasteOnly = false;
};
base::Status clipboardLoop(const loopOptions& o);
// Adds the XDG autostart entry that runs the loop with every desktop
// session of this user; its path.
base::Result<std::string> installAutostart(const loopOptions& o);

}  // namespace vintrel::cli
