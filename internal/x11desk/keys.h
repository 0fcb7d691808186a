// The viewer's key names (KeyboardEvent "code") and the keys they press:
// the PC set-1 scan code the Windows side injects, and the X keycode here
// (the evdev code + 8).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vintrel::x11desk {

struct scancode {
  uint16_t code = 0;
  bool ext = false;  // sent with the extended-key flag
  bool operator==(const scancode&) const = default;
};

// None for a name outside the 104 keys.
std::optional<scancode> scanFor(std::string_view code);
// 0 for a name outside the map.
uint8_t xKeycode(std::string_view code);

}  // namespace vintrel::x11desk
