#include "health/health.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"

namespace vintrel::health {
namespace {

namespace fs = std::filesystem;

// A scratch root with the files a test writes into it.
class scratchRoot {
 public:
  scratchRoot() {
    std::string t = (fs::temp_directory_path() / "vintrel-health-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    saved_ = root;
    root = dir_;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~scratchRoot() {
    root = saved_;
    fs::remove_all(dir_);
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(dir_ + path).parent_path());
    ASSERT_TRUE(base::writeFileAtomic(dir_ + path, text, 0644));
  }
  void mkdir(const std::string& path) { fs::create_directories(dir_ + path); }
  void touch(const std::string& path, time_t at) {
    write(path, "x");
    timeval tv[2] = {{at, 0}, {at, 0}};
    ::utimes((dir_ + path).c_str(), tv);
  }

 private:
  std::string dir_, saved_;
};

std::string mountinfo(const char* dev, const char* fstype, const char* source) {
  return fmt::format("22 1 0:21 / /proc rw - proc proc rw\n"
                     "29 1 {} / / rw,relatime shared:1 - {} {} rw\n"
                     "30 29 0:25 / /sys rw - sysfs sysfs rw\n",
                     dev, fstype, source);
}

TEST(Health, DiskEncryption) {
  struct Case {
    const char* name;
    std::function<void(scratchRoot&)> setup;
    std::optional<bool> want;
  } cases[] = {
      {"LVM on LUKS",
       [](scratchRoot& r) {
         r.write("/proc/self/mountinfo", mountinfo("253:1", "ext4", "/dev/mapper/vg-root"));
         r.write("/sys/dev/block/253:1/dm/uuid", "LVM-abc\n");
         r.write("/sys/dev/block/253:1/slaves/dm-0/dm/uuid", "CRYPT-LUKS2-0123-luks\n");
         r.mkdir("/sys/dev/block/253:1/slaves/dm-0/slaves/sda3");
       },
       true},
      {"plain partition",
       [](scratchRoot& r) {
         r.write("/proc/self/mountinfo", mountinfo("8:2", "ext4", "/dev/sda2"));
         r.mkdir("/sys/dev/block/8:2");
       },
       false},
      {"LVM without encryption",
       [](scratchRoot& r) {
         r.write("/proc/self/mountinfo", mountinfo("253:0", "xfs", "/dev/mapper/vg-root"));
         r.write("/sys/dev/block/253:0/dm/uuid", "LVM-abc\n");
         r.mkdir("/sys/dev/block/253:0/slaves/sda2");
       },
       false},
      {"the last mount on / counts",
       [](scratchRoot& r) {
         r.write("/proc/self/mountinfo",
                 mountinfo("8:2", "ext4", "/dev/sda2") + "40 29 254:0 / / rw - ext4 /dev/mapper/root rw\n");
         r.mkdir("/sys/dev/block/8:2");
         r.write("/sys/dev/block/254:0/dm/uuid", "CRYPT-PLAIN-root");
       },
       true},
      {"overlay root", [](scratchRoot& r) { r.write("/proc/self/mountinfo", mountinfo("0:45", "overlay", "overlay")); },
       std::nullopt},
      {"device not in /sys",
       [](scratchRoot& r) { r.write("/proc/self/mountinfo", mountinfo("8:2", "ext4", "/dev/sda2")); }, std::nullopt},
      {"no mountinfo", [](scratchRoot&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratchRoot r;
    c.setup(r);
    EXPECT_EQ(rootEncrypted(), c.want);
  }
}

TEST(Health, LastUpdate) {
  const std::string history =
      "\nStart-Date: 2024-05-01  14:00:00\nCommandline: apt-get upgrade\nUpgrade: libc6:amd64 (2.36-9, 2.36-9+deb12u7)\n"
      "End-Date: 2024-05-01  14:03:07\n"
      "\nStart-Date: 2024-06-02  09:00:00\nCommandline: apt-get install curl\nInstall: curl:amd64 (7.88.1-10)\n"
      "End-Date: 2024-06-02  09:00:05\n";
  struct Case {
    const char* name;
    std::function<void(scratchRoot&)> setup;
    std::optional<std::string> want;
  } cases[] = {
      {"apt's last upgrade, not a later install",
       [&](scratchRoot& r) {
         r.write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n");
         r.write("/var/log/apt/history.log", history);
         r.touch("/var/lib/dpkg/status", 1'717'000'000);
       },
       "2024-05-01T14:03:07Z"},
      {"ubuntu without history: the package database",
       [](scratchRoot& r) {
         r.write("/etc/os-release", "ID=ubuntu\nID_LIKE=debian\n");
         r.touch("/var/lib/dpkg/status", 1'717'243'200);
       },
       "2024-06-01T12:00:00Z"},
      {"fedora",
       [](scratchRoot& r) {
         r.write("/etc/os-release", "ID=fedora\n");
         r.touch("/var/lib/rpm/rpmdb.sqlite", 1'700'000'000);
       },
       "2023-11-14T22:13:20Z"},
      {"a clock never set", [](scratchRoot& r) { r.write("/etc/os-release", "ID=alpine\n"), r.touch("/lib/apk/db/installed", 1000); },
       std::nullopt},
      {"nothing to read", [](scratchRoot&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratchRoot r;
    c.setup(r);
    auto t = lastUpdate();
    EXPECT_EQ(t ? std::optional(base::formatRFC3339(*t, true)) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace vintrel::health
