// The capture helpers' browsers map windows of their own (the page's
// window, the "… is sharing your screen" bar) and give them the keyboard
// focus, which takes it from the window the user was typing in: the keys
// the user types, and those a viewer injects, would go to the bar. The
// keeper gives the focus back to the window that had it whenever a helper's
// window takes it; a helper's window never needs keys.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "x11desk/conn.h"

union _XEvent;

namespace vintrel::x11desk {

class focusKeeper {
 public:
  // Watches the focus on display ("" is $DISPLAY) from now on; ours says
  // whether a process (a window's _NET_WM_PID) belongs to a helper.
  static base::Result<std::unique_ptr<focusKeeper>> start(const std::string& display,
                                                          std::function<bool(pid_t)> ours);
  ~focusKeeper();
  focusKeeper(const focusKeeper&) = delete;
  focusKeeper& operator=(const focusKeeper&) = delete;

 private:
  focusKeeper(Conn c, std::function<bool(pid_t)> ours);
  void run();
  // One event: a new top-level window is watched; a focus change is
  // remembered, or undone when a helper's window has the focus.
  void handle(const ::_XEvent& e);
  bool helperWindow(unsigned long w);
  // Whether window w is top or inside it.
  bool inside(unsigned long w, unsigned long top);

  Conn conn_;
  std::function<bool(pid_t)> ours_;
  unsigned long pidAtom_ = 0;
  // The focus to give back: the last window (or PointerRoot, None) that had
  // it and isn't a helper's.
  unsigned long saved_ = 0;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace vintrel::x11desk
