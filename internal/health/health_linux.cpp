#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "health/health.h"

namespace vintrel::health {

std::string root = "/";

namespace {

namespace fs = std::filesystem;

// Device-mapper stacks (LVM on LUKS on a partition) are never this deep.
constexpr int kMaxStackDepth = 8;
// Older times are a clock that was never set.
constexpr int kEarliestYear = 2000;

std::string under(std::string_view path) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

std::optional<std::string> readText(std::string_view path) {
  auto r = base::readFile(under(path));
  if (!r) return std::nullopt;
  return *r;
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// "major:minor" of the device behind "/": the mount's own numbers, or for
// file systems with anonymous numbers (btrfs) its source device's.
std::optional<std::string> rootDevice() {
  auto text = readText("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  std::optional<std::string> dev;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto f = fields(line);
    if (f.size() < 5 || f[4] != "/") continue;
    auto dash = std::find(f.begin(), f.end(), "-");
    std::string source = dash != f.end() && dash + 2 < f.end() ? *(dash + 2) : "";
    std::string nums = f[2];
    dev.reset();  // the last mount on "/" is the one in use
    if (!nums.starts_with("0:")) {
      dev = nums;
    } else if (source.starts_with("/dev/")) {
      struct stat st {};
      if (::stat(under(source).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        dev = fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
    }
  }
  return dev;
}

// Whether a block device in /sys is a dm-crypt mapping or sits on one.
bool onCrypt(const fs::path& dev, int depth) {
  if (depth > kMaxStackDepth) return false;
  if (auto uuid = base::readFile((dev / "dm" / "uuid").string()); uuid && uuid->starts_with("CRYPT-")) return true;
  std::error_code ec;
  for (const auto& s : fs::directory_iterator(dev / "slaves", ec))
    if (onCrypt(s.path(), depth + 1)) return true;
  return false;
}

std::string osReleaseIDs() {
  auto text = readText("/etc/os-release");
  if (!text) text = readText("/usr/lib/os-release");
  if (!text) return {};
  std::string ids;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("ID=") && !line.starts_with("ID_LIKE=")) continue;
    std::string v = line.substr(line.find('=') + 1);
    std::erase(v, '"');
    std::erase(v, '\'');
    ids += " " + v;
  }
  return ids + " ";
}

std::optional<base::SysTime> mtime(std::string_view path) {
  struct stat st {};
  if (::stat(under(path).c_str(), &st) != 0) return std::nullopt;
  return base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec));
}

// The end of the last apt run that upgraded packages, in local time as apt
// writes it ("End-Date: 2024-05-01  14:03:07").
std::optional<base::SysTime> lastAptUpgrade() {
  auto text = readText("/var/log/apt/history.log");
  if (!text) return std::nullopt;
  std::optional<base::SysTime> last;
  bool upgraded = false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Start-Date:")) upgraded = false;
    if (line.starts_with("Upgrade:")) upgraded = true;
    if (!line.starts_with("End-Date:") || !upgraded) continue;
    std::tm tm{};
    std::istringstream t(line.substr(9));
    t >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (t.fail()) continue;
    tm.tm_isdst = -1;
    std::time_t at = std::mktime(&tm);
    if (at != -1) last = base::SysTime(std::chrono::seconds(at));
  }
  return last;
}

std::optional<base::SysTime> newest(std::initializer_list<std::string_view> paths) {
  std::optional<base::SysTime> best;
  for (auto p : paths)
    if (auto t = mtime(p); t && (!best || *t > *best)) best = t;
  return best;
}

}  // namespace

std::optional<bool> rootEncrypted() {
  auto dev = rootDevice();
  if (!dev) return std::nullopt;
  fs::path sys = under("/sys/dev/block/" + *dev);
  std::error_code ec;
  if (!fs::exists(sys, ec)) return std::nullopt;
  return onCrypt(sys, 0);
}

std::optional<base::SysTime> lastUpdate() {
  std::string ids = osReleaseIDs();
  std::optional<base::SysTime> t;
  if (ids.find(" debian ") != std::string::npos || ids.find(" ubuntu ") != std::string::npos) {
    t = lastAptUpgrade();
    if (!t) t = mtime("/var/lib/dpkg/status");
  } else {
    t = newest({"/var/lib/rpm/rpmdb.sqlite", "/var/lib/rpm/Packages", "/usr/lib/sysimage/rpm/rpmdb.sqlite",
                "/var/lib/pacman/local", "/lib/apk/db/installed", "/var/lib/dpkg/status"});
  }
  if (!t) return std::nullopt;
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  if (tm.tm_year + 1900 < kEarliestYear) return std::nullopt;
  return t;
}

Facts Collect() { return Facts{rootEncrypted(), lastUpdate()}; }

}  // namespace vintrel::health
