// Whether the tray's menu is open, from the events the notification host
// sends. Hosts differ: some report "closed" for the root menu only, and
// XFCE's panel sends "opened" and "clicked" for an item of a submenu and
// never "closed". So "closed" on the root and any click end the open state,
// and so does time: a menu the host never reports closed would otherwise
// stop the tray's updates for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string_view>

namespace vintrel::tray {

// Longer than a person keeps a menu open; after it the menu counts as
// closed whatever the host said.
inline constexpr auto kMenuOpenCeiling = std::chrono::minutes(2);

class openMenus {
 public:
  using time = std::chrono::steady_clock::time_point;

  // One event of the menu protocol for the item or menu id (0: the root).
  void event(int32_t id, std::string_view what, time now);
  // The host went away, or the menu was replaced.
  void clear() { ids_.clear(); }
  bool isOpen(time now) const;

 private:
  std::set<int32_t> ids_;
  time last_{};
};

}  // namespace vintrel::tray
