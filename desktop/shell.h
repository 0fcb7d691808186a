// What the app needs of its window and desktop. The GTK window implements
// it (every call reaches GTK on the main thread, from whichever thread
// makes it); tests put a fake in its place.
#pragma once

#include <functional>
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

// What another program put on the desktop's clipboard: a text, else a PNG
// picture.
struct ClipContent {
  std::string text;
  std::string png;
  // A password manager's copy: never shared.
  bool secret = false;
  // What was there when the app started: known, never shared.
  bool initial = false;
};

// The local files of a dropped text/uri-list (RFC 2483): comments and
// anything that isn't a local file are left out.
std::vector<std::string> droppedFiles(std::string_view uriList);

// The page's event for files dropped on the window: their paths and the
// drop point in the page's pixels.
inline constexpr char kFilesDroppedEvent[] = "files:dropped";
base::json::Value filesDropped(double x, double y, const std::vector<std::string>& paths);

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
  // The text the clipboard holds now, empty when it holds none (a picture,
  // or nothing).
  virtual base::Result<std::string> clipboardText() = 0;
  // Owns the clipboard with a PNG picture, handed out unchanged.
  virtual base::Status setClipboardImage(const std::string& png) = 0;
  // Calls copied (on any thread) once with what the clipboard holds now
  // (initial), then with each copy made after it, this app's own included.
  virtual void watchClipboard(std::function<void(ClipContent)> copied) = 0;
  // The file chooser: the paths picked, none when the person cancels.
  virtual base::Result<std::vector<std::string>> pickFiles(const std::string& title) = 0;
};

}  // namespace vintrel::desktop
