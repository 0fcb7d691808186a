// What the app needs of its window and desktop. The GTK window implements
// it (every call reaches GTK on the main thread, from whichever thread
// makes it); tests put a fake in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::desktop {

// A monitor as the window system reports it (logical pixels).
struct Screen {
  int width = 0;
  int height = 0;
  bool current = false;  // holds the window
  bool primary = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event with its payload to the page.
  virtual void emit(std::string_view event, const base::json::Value& payload) = 0;
  // Un-minimises the window, then shows and raises it.
  virtual void show() = 0;
  virtual void minimise() = 0;
  // Ends the app.
  virtual void quit() = 0;
  virtual void setSize(int width, int height) = 0;
  virtual void setMinSize(int width, int height) = 0;
  // Centres the window on its screen.
  virtual void centre() = 0;
  // Centres the window on the work area of the screen under the pointer;
  // false when that can't be done.
  virtual bool centreOnPointer() = 0;
  virtual void setFullscreen(bool on) = 0;
  virtual bool fullscreenOrMaximised() = 0;
  virtual void setKeepAbove(bool on) = 0;
  // Empty when the screens can't be read.
  virtual std::vector<Screen> screens() = 0;
  virtual base::Status setClipboardText(const std::string& text) = 0;
};

}  // namespace vintrel::desktop
