#include "tray/icons.h"

#include <algorithm>
#include <cmath>

namespace vintrel::tray {

namespace {

// Stroke width and the inset of the stroke ends, as parts of the size.
constexpr double kStroke = 0.18;
constexpr double kInset = 0.2;
// Samples per pixel along each axis for the smooth edges.
constexpr int kSamples = 4;

// Distance from (x, y) to the segment (ax, ay)-(bx, by).
double segmentDistance(double x, double y, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

}  // namespace

Picture crossPicture(int size) {
  Picture p{size, size, std::vector<uint8_t>(size_t(size) * size * 4, 0)};
  double lo = size * kInset, hi = size - size * kInset, half = size * kStroke / 2;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double px = x + (sx + 0.5) / kSamples, py = y + (sy + 0.5) / kSamples;
          if (segmentDistance(px, py, lo, lo, hi, hi) <= half || segmentDistance(px, py, hi, lo, lo, hi) <= half)
            ++inside;
        }
      }
      uint8_t* px = &p.rgba[(size_t(y) * size + x) * 4];
      px[0] = kCrossRGB[0];
      px[1] = kCrossRGB[1];
      px[2] = kCrossRGB[2];
      px[3] = uint8_t((inside * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return p;
}

Picture greyPicture(const Picture& p) {
  Picture g = p;
  for (size_t i = 0; i + 3 < g.rgba.size(); i += 4) {
    g.rgba[i] = kGreyRGB[0];
    g.rgba[i + 1] = kGreyRGB[1];
    g.rgba[i + 2] = kGreyRGB[2];
  }
  return g;
}

std::vector<uint8_t> argb32(const Picture& p) {
  std::vector<uint8_t> out(p.rgba.size());
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    out[i] = p.rgba[i + 3];
    out[i + 1] = p.rgba[i];
    out[i + 2] = p.rgba[i + 1];
    out[i + 3] = p.rgba[i + 2];
  }
  return out;
}

}  // namespace vintrel::tray
