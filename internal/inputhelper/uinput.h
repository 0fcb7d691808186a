// The real sink: three uinput devices that the kernel offers to the seat
// like any other input device (needs root, or write access to /dev/uinput).
#pragma once

#include <array>
#include <memory>
#include <string>

#include "inputhelper/inject.h"

namespace vintrel::inputhelper {

// The names the devices show to the desktop (and to the desktop app, which
// leaves its own injected input out of what it counts as the local user's).
inline constexpr char kPointerName[] = "Velmora remote pointer";
inline constexpr char kMouseName[] = "Velmora remote mouse";
inline constexpr char kKeyboardName[] = "Velmora remote keyboard";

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
