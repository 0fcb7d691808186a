// Test tooling: a scratch firmware folder with efivarfs files in it, which
// the boot functions use while it lives.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "boot/boot.h"

namespace vintrel::boot::testing {

class fakeFirmware {
 public:
  fakeFirmware() {
    std::string t = (std::filesystem::temp_directory_path() / "vintrel-efi-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    saved_ = efivarsDir;
    efivarsDir = root_ + "/efi/efivars";
    std::filesystem::create_directories(efivarsDir);
  }
  ~fakeFirmware() {
    efivarsDir = saved_;
    std::filesystem::remove_all(root_);
  }
  // Two systems: Windows Boot Manager (0000) and debian (0003, running now).
  void dualBoot() {
    set("BootOrder", ids({0x0000, 0x0003}));
    set("BootCurrent", ids({0x0003}));
    set("Boot0000", option(kActive, u"Windows Boot Manager"));
    set("Boot0003", option(kActive, u"debian"));
  }
  std::string path(const std::string& name) const { return efivarsDir + "/" + name + "-" + kGlobalGUID; }
  // The variable as efivarfs shows it: attributes, then the data.
  void set(const std::string& name, const base::Bytes& data, uint32_t attrs = 7) {
    std::string raw = {char(attrs), 0, 0, 0};
    raw.append(data.begin(), data.end());
    ASSERT_TRUE(base::writeFileAtomic(path(name), raw, 0644));
  }
  base::Bytes raw(const std::string& name) const {
    auto r = base::readFile(path(name));
    return r ? base::Bytes(r->begin(), r->end()) : base::Bytes{};
  }
  static base::Bytes ids(std::initializer_list<uint16_t> l) {
    base::Bytes b;
    for (uint16_t n : l) {
      b.push_back(uint8_t(n));
      b.push_back(uint8_t(n >> 8));
    }
    return b;
  }
  // A load option with the description in UTF-16 and a device path behind it.
  static base::Bytes option(uint32_t attrs, std::u16string desc, bool terminated = true) {
    base::Bytes b = {uint8_t(attrs), uint8_t(attrs >> 8), 0, 0, 4, 0};
    for (char16_t c : desc) {
      b.push_back(uint8_t(c));
      b.push_back(uint8_t(c >> 8));
    }
    if (terminated) b.insert(b.end(), {0, 0, 0x7f, 0xff, 4, 0});
    return b;
  }
  std::string root_, saved_;
};

}  // namespace vintrel::boot::testing
