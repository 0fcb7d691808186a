// A viewer's input injected through XTest, and the local user's input seen
// through XInput2 raw events so that the local user wins over the viewer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "x11desk/conn.h"
#include "x11desk/screens.h"

namespace vintrel::x11desk {

using namespace std::chrono_literals;

// Relative moves are clamped to this many pixels per event.
inline constexpr int32_t kMaxRel = 4000;
// Wheel amounts per click, as the viewer sends them.
inline constexpr int32_t kWheelClick = 120;
// The local user counts as active this long after their last input.
inline constexpr base::Duration kLocalActive = 1500ms;

// One admitted viewer event: "t" is "move", "down", "up", "wheel", "rel" or
// "key"; x, y are fractions of the event's rectangle; stay presses or
// releases a button where the pointer is.
struct inputEvent {
  std::string t;
  double x = 0, y = 0;
  int b = 0;
  double dx = 0, dy = 0;
  std::string code;
  bool down = false;
  bool stay = false;
};

class HelperLink;

// The injector of one session. Its XTest requests come from the XTEST
// devices of the core pointer and keyboard, which the local watch leaves
// out; what it holds down it releases through the same devices.
class Input {
 public:
  static base::Result<std::unique_ptr<Input>> open(Screens& screens, const std::string& displayName = "");
  // Injects one event (rect: the screen the coordinates refer to, none for
  // the primary monitor). Unknown types, buttons and keys do nothing.
  base::Status inject(const std::optional<screenRect>& rect, const inputEvent& e);
  // Releases every key and button this injector holds down, before the
  // session lets it go.
  base::Status releaseHeld();
  // Sends events to the session's input helper (root, uinput: it reaches
  // every window) while it takes them; XTest otherwise.
  void useHelper(std::shared_ptr<HelperLink> link);

 private:
  Input(Screens& s, Conn c) : screens_(s), conn_(std::move(c)) {}
  base::Status button(unsigned b, bool down);
  base::Status key(uint8_t keycode, bool down);
  base::Status clicks(int32_t& acc, double amount, unsigned less, unsigned more);
  base::Status flush();

  Screens& screens_;
  std::mutex mu_;
  Conn conn_;
  bool viaHelper(const std::optional<screenRect>& rect, const inputEvent& e);
  std::set<uint8_t> keys_;
  std::set<unsigned> buttons_;
  std::shared_ptr<HelperLink> helper_;
  // What the helper holds down, released through it.
  std::set<std::string> helperKeys_;
  std::set<int> helperButtons_;
  // Wheel amounts short of a click, kept for the next event.
  int32_t wheelY_ = 0, wheelX_ = 0;
};

// Whether an input device with these ids is one of the input helper's
// uinput devices, whose input is the viewer's.
bool helperDevice(uint32_t vendor, uint32_t product);

// The local user's last keyboard or pointer input, from every device but
// the XTEST devices injection goes through (found by their "XTEST Device"
// property and their master, not by name) and the input helper's devices
// (found by their ids).
class LocalInput {
 public:
  explicit LocalInput(base::Clock& clock = base::systemClock()) : clock_(clock) {}
  struct hooks {
    std::function<void()> ready;  // raw events are selected
    // Every raw event, with whether it counted as the local user's (tests).
    std::function<void(int sourceid, bool local)> seen;
  };
  // Watches the display until ctx ends. Returns the error that kept it from
  // watching.
  base::Status watch(const base::Context& ctx, const std::string& displayName, hooks h = {});
  // True if the local user typed or moved within the last 1.5 s.
  bool localActive() const;

 private:
  base::Clock& clock_;
  std::atomic<int64_t> stamp_{0};  // ns since the epoch; 0 until the first input
};

// Whether the pointer shows no cursor now (an empty or fully transparent
// cursor image); a failed probe counts as shown.
bool cursorHidden(const Conn& c);

}  // namespace vintrel::x11desk
