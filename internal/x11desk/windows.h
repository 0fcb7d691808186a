// The top-level windows offered to a viewer, from the window manager's
// stacking list (EWMH), and bringing one of them to the front.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "x11desk/conn.h"

namespace vintrel::x11desk {

inline constexpr size_t kMaxWindows = 60;

struct RemoteWindow {
  uint64_t id = 0;    // the X window
  std::string title;
  std::string app;    // the program's file name without its extension; empty when unknown
  bool operator==(const RemoteWindow&) const = default;
};

// {"t":"windows","list":[{"id","title","app"}...]}; an empty list is [].
base::json::Value windowsMessage(const std::vector<RemoteWindow>& list);

// The file name of path without its directory and last extension.
std::string appName(const std::string& path);

class Windows {
 public:
  static base::Result<std::unique_ptr<Windows>> open(const std::string& displayName = "");
  // Topmost first, at most 60: windows a person would switch to (shown or
  // minimised, on this desktop, with a title, no owner, not a panel,
  // tool or menu window).
  std::vector<RemoteWindow> list();
  // Asks the window manager to activate the window (which also restores a
  // minimised one); without one, raises it and gives it the focus. An id
  // that is no window does nothing.
  void focusWindow(uint64_t id);

 private:
  explicit Windows(Conn c) : conn_(std::move(c)) {}
  std::mutex mu_;
  Conn conn_;
};

}  // namespace vintrel::x11desk
