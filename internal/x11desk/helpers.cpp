#include "x11desk/helpers.h"

#include <algorithm>

namespace vintrel::x11desk {

std::string captureSource(int s, const std::vector<display>& displays) {
  if (displays.size() < 2) return "Entire screen";
  std::vector<size_t> order;
  for (size_t i = 0; i < displays.size(); i++)
    if (displays[i].Primary) order.push_back(i);
  for (size_t i = 0; i < displays.size(); i++)
    if (!displays[i].Primary) order.push_back(i);
  size_t n = size_t(std::max(s, 1));
  // Past the last monitor the name is the browser's to refuse.
  size_t randr = n <= order.size() ? order[n - 1] + 1 : n;
  return "Screen " + std::to_string(randr);
}

}  // namespace vintrel::x11desk
