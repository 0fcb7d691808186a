// The tray's pictures: an orange-red diagonal cross with smooth edges on a
// transparent ground, in colour while connected and grey otherwise, drawn
// once at start in the sizes the notification area asks for.
#pragma once

#include <cstdint>
#include <vector>

namespace vintrel::tray {

inline constexpr int kIconSizes[] = {32, 64};
inline constexpr uint8_t kCrossRGB[3] = {253, 65, 1};
inline constexpr uint8_t kGreyRGB[3] = {138, 136, 134};

// Non-premultiplied RGBA, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

Picture crossPicture(int size);
// Every pixel grey, its alpha kept.
Picture greyPicture(const Picture& p);
// ARGB32 in network byte order (A, R, G, B per pixel): the form of a
// StatusNotifierItem's pixmaps.
std::vector<uint8_t> argb32(const Picture& p);

}  // namespace vintrel::tray
