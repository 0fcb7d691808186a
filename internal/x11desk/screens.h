// The monitors of the X screen in pixels of the root window (the virtual
// desktop), grey thumbnails of them, the monitor a capture stream shows and
// where a viewer's pointer lands.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "x11desk/conn.h"

namespace vintrel::x11desk {

struct screenRect {
  int32_t X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const screenRect&) const = default;
};

// One monitor.
struct display {
  screenRect rect;
  bool Primary = false;
  bool operator==(const display&) const = default;
};

// {"x","y","w","h"} and "primary" only when set.
base::json::Value screenInfo(const display& d);

// A viewer's pointer on the desktop: the root-window pixel (what XTest
// moves to) and the same point on the 0..65535 scale over the whole
// desktop (what the input helper's records carry).
struct desktopPoint {
  int32_t px = 0, py = 0;
  int32_t nx = 0, ny = 0;
  bool operator==(const desktopPoint&) const = default;
};

// Thumbnails the capture page sends are at most this size.
inline constexpr int kMaxThumb = 128;

// The root-window pixel and desktop coordinates of the fraction (fx, fy) of
// rect (clamped to 0..1), on a desktop of size deskW x deskH.
desktopPoint pointIn(const screenRect& rect, double fx, double fy, int32_t deskW, int32_t deskH);

// The pixels' grey value, with the weights the capture page uses.
inline uint8_t grey(uint32_t r, uint32_t g, uint32_t b) { return uint8_t((299 * r + 587 * g + 114 * b) / 1000); }

// The index in thumbs of the thumbnail closest to gray (smallest sum of squared
// differences, the earlier on a tie); none when thumbs is empty.
std::optional<size_t> closest(const std::vector<std::vector<uint8_t>>& thumbs, const std::vector<uint8_t>& gray);

// Process-wide access to the screens of one X display. Calls of one kind
// are serialised by the object's lock.
class Screens {
 public:
  static base::Result<std::unique_ptr<Screens>> open(const std::string& displayName = "");
  ~Screens();

  // The monitors in XRRGetMonitors order, the order the capture helpers'
  // "Screen N" names follow.
  std::vector<display> displays();
  // w*h grey bytes of rect scaled down by averaging, rows from the top.
  base::Result<std::vector<uint8_t>> thumbnail(const screenRect& rect, int w, int h);
  // The rectangle of the monitor whose thumbnail is closest to gray; none
  // for a size outside 1..128, data that isn't w*h bytes, or fewer than two
  // monitors.
  std::optional<screenRect> matchScreen(const std::vector<uint8_t>& gray, int w, int h);
  // Where (fx, fy) of rect lands; without rect, of the primary monitor
  // wherever it is (else the first monitor, else the whole desktop).
  desktopPoint toDesktop(const std::optional<screenRect>& rect, double fx, double fy);
  // Shared-memory segments made for grabs so far (one serves them all
  // until a larger monitor needs more).
  size_t segmentsMade();

 private:
  struct segment;
  explicit Screens(Conn c);
  std::vector<display> displaysLocked();
  base::Result<std::vector<uint8_t>> thumbnailLocked(const screenRect& rect, int w, int h);
  std::mutex mu_;
  Conn conn_;
  bool shm_ = false;
  std::unique_ptr<segment> seg_;
  size_t segmentsMade_ = 0;
};

}  // namespace vintrel::x11desk
