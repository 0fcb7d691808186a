#include "tray/menu_open.h"

namespace vintrel::tray {

void openMenus::event(int32_t id, std::string_view what, time now) {
  if (what == "opened") {
    ids_.insert(id);
    last_ = now;
  } else if (what == "closed") {
    // The root's close closes its submenus, reported or not.
    if (id == 0) {
      ids_.clear();
    } else {
      ids_.erase(id);
    }
  } else if (what == "clicked") {
    // A choice closes the whole menu.
    ids_.clear();
  } else if (!ids_.empty()) {
    last_ = now;  // hovered: still in use
  }
}

bool openMenus::isOpen(time now) const { return !ids_.empty() && now - last_ < kMenuOpenCeiling; }

}  // namespace vintrel::tray
