// The real sink: three uinput devices that the kernel offers to the seat
// like any other input device (needs root, or write access to /dev/uinput).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "inputhelper/inject.h"

namespace vintrel::inputhelper {

// The names the devices show to the desktop.
inline constexpr char kPointerName[] = "Velmora remote pointer";
inline constexpr char kMouseName[] = "Velmora remote mouse";
inline constexpr char kKeyboardName[] = "Velmora remote keyboard";
// Their ids (virtual bus): the desktop app finds them by these to leave
// their injected input out of what it counts as the local user's.
inline constexpr uint16_t kVendor = 0x1209;  // pid.codes, for open projects
inline constexpr uint16_t kPointerProduct = 0x5646;
inline constexpr uint16_t kMouseProduct = 0x5647;
inline constexpr uint16_t kKeyboardProduct = 0x5648;

class UinputSink final : public Sink {
 public:
  // Creates the three devices; "open /dev/uinput: ..." when it can't.
  static base::Result<std::unique_ptr<UinputSink>> open(const std::string& path = "/dev/uinput");
  ~UinputSink() override;
  base::Status write(Device d, std::span<const input_event> events) override;

 private:
  UinputSink() = default;
  std::array<int, 3> fds_{-1, -1, -1};
};

}  // namespace vintrel::inputhelper
