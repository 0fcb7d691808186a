#include "x11desk/helper_link.h"

#include <algorithm>
#include <cmath>

#include "x11desk/keys.h"

namespace vintrel::x11desk {

namespace {

// Windows input flags the helper reads.
constexpr uint32_t kMove = 0x0001, kLeftDown = 0x0002, kLeftUp = 0x0004, kRightDown = 0x0008, kRightUp = 0x0010,
                   kMiddleDown = 0x0020, kMiddleUp = 0x0040, kWheel = 0x0800, kHWheel = 0x1000,
                   kVirtualDesk = 0x4000, kAbsolute = 0x8000;
constexpr uint32_t kKeyExtended = 0x1, kKeyUp = 0x2, kKeyScancode = 0x8;
constexpr uint32_t kDown[] = {kLeftDown, kMiddleDown, kRightDown}, kUp[] = {kLeftUp, kMiddleUp, kRightUp};

std::string mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags) {
  return fmt::format(R"({{"m":[{},{},{},{}]}})", dx, dy, data, flags);
}
int32_t whole(double v) { return int32_t(std::trunc(std::clamp(v, -2147483648.0, 2147483647.0))); }

}  // namespace

std::vector<std::string> helperLines(const desktopPoint& p, const inputEvent& e) {
  const uint32_t at = kMove | kVirtualDesk | kAbsolute;
  if (e.t == "move") return {mouse(p.nx, p.ny, 0, at)};
  if (e.t == "down" || e.t == "up") {
    if (e.b < 0 || e.b > 2) return {};
    uint32_t f = (e.t == "down" ? kDown : kUp)[e.b];
    return {e.stay ? mouse(0, 0, 0, f) : mouse(p.nx, p.ny, 0, f | at)};
  }
  if (e.t == "wheel") {
    std::vector<std::string> out;
    if (e.dy != 0) out.push_back(mouse(0, 0, -whole(e.dy), kWheel));
    if (e.dx != 0) out.push_back(mouse(0, 0, whole(e.dx), kHWheel));
    return out;
  }
  if (e.t == "rel") {
    int32_t dx = whole(std::clamp(e.dx, double(-kMaxRel), double(kMaxRel)));
    int32_t dy = whole(std::clamp(e.dy, double(-kMaxRel), double(kMaxRel)));
    if (dx == 0 && dy == 0) return {};
    return {mouse(dx, dy, 0, kMove)};
  }
  if (e.t == "key") {
    auto sc = scanFor(e.code);
    if (!sc) return {};
    uint32_t f = kKeyScancode | (sc->ext ? kKeyExtended : 0) | (e.down ? 0 : kKeyUp);
    return {fmt::format(R"({{"k":[{},{}]}})", sc->code, f)};
  }
  return {};
}

std::string padLine(int slot, std::span<const int32_t> values) {
  std::string out = fmt::format(R"({{"p":[{})", slot);
  for (int32_t v : values) out += fmt::format(",{}", v);
  return out + "]}";
}

}  // namespace vintrel::x11desk
