// The X11 CLIPBOARD selection, for the desktop session's sharing loop: it
// hears of every new owner (XFixes), reads what another program copied
// (text, else a PNG picture; INCR for large data), and owns the selection
// with a copy from elsewhere, answering for UTF8_STRING, TEXT, STRING and
// text/plain;charset=utf-8, or image/png (INCR above kIncrAbove).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vintrel::cli {

// One copy: a text, or a PNG picture.
struct clipContent {
  std::string text;
  std::string png;
  bool empty() const { return text.empty() && png.empty(); }
  bool operator==(const clipContent&) const = default;
};

// Larger answers go in pieces of kIncrChunk (the INCR protocol).
inline constexpr size_t kIncrAbove = 256 << 10;
inline constexpr size_t kIncrChunk = 64 << 10;
// Reading more than this stops; the copy counts as too big.
inline constexpr size_t kMaxSelection = (size_t(10) << 20) + 1;
// The name of its window, set once run() serves.
inline constexpr char kWindowName[] = "vintrel clipboard";
// A password manager's copy carries this target: nothing is shared then.
inline constexpr char kPasswordHint[] = "x-kde-passwordManagerHint";

class x11Clipboard {
 public:
  // Connects to display ("" for $DISPLAY).
  static base::Result<std::unique_ptr<x11Clipboard>> open(const std::string& display = "");
  ~x11Clipboard();
  x11Clipboard(const x11Clipboard&) = delete;
  x11Clipboard& operator=(const x11Clipboard&) = delete;

  // Serves the selection until ctx ends or the X server goes; calls copied
  // (on this thread) with each copy another program makes, text first,
  // except a password manager's.
  base::Status run(const base::Context& ctx, const std::function<void(clipContent)>& copied);
  // Owns the CLIPBOARD with c (from any thread; run() takes it over).
  void set(clipContent c);

 private:
  struct impl;
  explicit x11Clipboard(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

}  // namespace vintrel::cli
