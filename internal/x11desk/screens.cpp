#include "x11desk/screens.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vintrel::x11desk {

base::json::Value screenInfo(const display& d) {
  base::json::Value v = {{"x", d.rect.X}, {"y", d.rect.Y}, {"w", d.rect.W}, {"h", d.rect.H}};
  if (d.Primary) v["primary"] = true;
  return v;
}

namespace {
double unit(double f) { return std::isnan(f) ? 0 : std::clamp(f, 0.0, 1.0); }
}  // namespace

desktopPoint pointIn(const screenRect& r, double fx, double fy, int32_t deskW, int32_t deskH) {
  // 1.0 is the last column or row, never the one past it.
  double px = r.X + double(std::max(r.W - 1, 0)) * unit(fx);
  double py = r.Y + double(std::max(r.H - 1, 0)) * unit(fy);
  desktopPoint p;
  p.px = int32_t(px);
  p.py = int32_t(py);
  p.nx = int32_t(px * 65535 / std::max(deskW - 1, 1));
  p.ny = int32_t(py * 65535 / std::max(deskH - 1, 1));
  return p;
}

std::optional<size_t> closest(const std::vector<std::vector<uint8_t>>& thumbs, const std::vector<uint8_t>& gray) {
  std::optional<size_t> best;
  uint64_t bestSum = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < thumbs.size(); i++) {
    if (thumbs[i].size() != gray.size()) continue;
    uint64_t sum = 0;
    for (size_t k = 0; k < gray.size(); k++) {
      int64_t d = int64_t(thumbs[i][k]) - int64_t(gray[k]);
      sum += uint64_t(d * d);
    }
    if (sum < bestSum) {
      bestSum = sum;
      best = i;
    }
  }
  return best;
}

}  // namespace vintrel::x11desk
