// The viewer's game controllers as virtual Xbox 360 pads: one uinput device
// per slot, made on the slot's first update. The root helper makes them for
// the desktop app (uinput is root's on a standard desktop); the app makes
// them itself only where it may open uinput.
#pragma once

#include <linux/input.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "inputhelper/inject.h"

namespace vintrel::inputhelper {

// A session's controllers; the slots are the viewer's 0 to 3.
class pads {
 public:
  virtual ~pads() = default;
  // Removes every controller.
  virtual void close() = 0;
  // Removes the slot's controller.
  virtual void unplug(int slot) = 0;
  // Plugs the slot's controller if needed and sets its state from the seven
  // values: buttons (XInput mask), left and right trigger, left stick x and
  // y, right stick x and y.
  virtual base::Status update(int slot, std::span<const int32_t> values) = 0;
};

inline constexpr int kPadSlots = kPadSlotCount;
inline constexpr size_t kPadValues = kPadNumbers;

// One virtual controller; removed from the system when destroyed.
class padDevice {
 public:
  virtual ~padDevice() = default;
  // Events ending in a SYN_REPORT.
  virtual base::Status write(std::span<const input_event> events) = 0;
};

// Where controllers come from: uinput, or a fake in tests.
class padBus {
 public:
  virtual ~padBus() = default;
  // Whether controllers can be made here at all; the error is for people.
  virtual base::Status open() = 0;
  virtual base::Result<std::unique_ptr<padDevice>> plug(int slot) = 0;
};

// The events that give a controller the state of the seven values, as the
// kernel's own Xbox 360 driver reports it: buttons, the pad as a hat,
// triggers 0..255 on Z and RZ, sticks with y pointing down.
std::vector<input_event> padEvents(std::span<const int32_t, kPadValues> values);

class busPads final : public pads {
 public:
  explicit busPads(std::unique_ptr<padBus> bus) : bus_(std::move(bus)) {}
  ~busPads() override { close(); }
  void close() override;
  void unplug(int slot) override;
  base::Status update(int slot, std::span<const int32_t> values) override;

 private:
  std::unique_ptr<padBus> bus_;
  bool opened_ = false;
  // The first failure to open, returned by every later update.
  std::optional<base::Error> err_;
  std::array<std::unique_ptr<padDevice>, kPadSlots> slots_;
};

// The real bus, on /dev/uinput.
std::unique_ptr<padBus> uinputBus(const std::string& path = "/dev/uinput");

}  // namespace vintrel::inputhelper
