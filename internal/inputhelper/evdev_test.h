// Finding the event device the kernel made for a uinput device, for the
// tests that run where /dev/uinput opens.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace vintrel::inputhelper::testing {

// The event device the kernel made for the uinput device of that name.
inline std::string eventDevice(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/input", ec)) {
    std::string n = e.path().filename();
    if (!n.starts_with("event")) continue;
    std::ifstream f(e.path() / "device" / "name");
    std::string got;
    std::getline(f, got);
    if (got == name) return "/dev/input/" + n;
  }
  return {};
}

}  // namespace vintrel::inputhelper::testing
