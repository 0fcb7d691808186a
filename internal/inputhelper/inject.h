// The helper's line protocol records and how they become input events: the
// writer sends Windows input records (mouse and keyboard), this side turns
// each into the evdev events of three virtual devices.
#pragma once

#include <linux/input.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vintrel::inputhelper {

// One line's record: "m" (dx, dy, mouse data, flags), "k" (scan code,
// flags) or "p" (a controller: slot 0 to 3, then its seven values or
// nothing to remove it); when several are there, "m", then "k" counts. Missing numbers are zero, extra
// ones ignored; each keeps its low 32 bits (the scan code its low 16).
struct Record {
  enum Kind { mouse, key, pad } kind = mouse;
  int32_t dx = 0, dy = 0;
  uint32_t mouseData = 0, mouseFlags = 0;
  uint16_t scan = 0;
  uint32_t keyFlags = 0;
  // "p": a controller's slot and its seven values (buttons, triggers,
  // sticks), or none to remove it.
  int slot = 0;
  std::vector<int32_t> padValues;
};
// None for a line that is not such a JSON object.
std::optional<Record> parseRecord(std::string_view line);

// The helper's one answer on its connection, when it can't make the
// viewer's controller: {"pads":false,"why":<the reason, for people>}.
// Sent once a connection; input records are never answered.
std::string padRefusalLine(std::string_view why);
// The reason in such a line; none for any other line.
std::optional<std::string> padRefusal(std::string_view line);

// The Windows flags the writer uses.
inline constexpr uint32_t kMouseMove = 0x0001, kMouseLeftDown = 0x0002, kMouseLeftUp = 0x0004,
                          kMouseRightDown = 0x0008, kMouseRightUp = 0x0010, kMouseMiddleDown = 0x0020,
                          kMouseMiddleUp = 0x0040, kMouseXDown = 0x0080, kMouseXUp = 0x0100, kMouseWheel = 0x0800,
                          kMouseHWheel = 0x1000, kMouseAbsolute = 0x8000;
inline constexpr uint32_t kKeyExtended = 0x0001, kKeyUp = 0x0002, kKeyUnicode = 0x0004;
// A controller record's slots and values.
inline constexpr int kPadSlotCount = 4;
inline constexpr size_t kPadNumbers = 7;
// Wheel data per notch.
inline constexpr int32_t kWheelDelta = 120;
// Absolute coordinates span 0..65535 over the whole desktop.
inline constexpr int32_t kAbsMax = 65535;

// The virtual devices events go to.
enum class Device { pointer, mouse, keyboard };  // absolute pointer, relative mouse, keyboard

// Where events are written: the uinput devices, or a fake in tests.
class Sink {
 public:
  virtual ~Sink() = default;
  // Events of one device, ended by a SYN_REPORT.
  virtual base::Status write(Device d, std::span<const input_event> events) = 0;
};

// One evdev event.
inline input_event inputEvent(uint16_t type, uint16_t code, int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}

// Set-1 scan code (0xE0 extended when asked) to evdev key code; 0: none.
uint16_t keyCode(uint16_t scan, bool extended);

// Turns records into events, in the order Windows acts on them: the move,
// then the buttons, then the wheels. Wheel amounts below a notch are kept
// for the next record.
class Injector {
 public:
  explicit Injector(Sink& s) : sink_(s) {}
  // False when the record injected nothing (an unknown key, a Unicode
  // character, an empty record) or the sink failed.
  bool inject(const Record& r);

 private:
  bool mouse(const Record& r);
  bool key(const Record& r);
  Sink& sink_;
  int32_t wheel_ = 0, hwheel_ = 0;
};

}  // namespace vintrel::inputhelper
