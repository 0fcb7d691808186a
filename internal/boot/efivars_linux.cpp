// Firmware variables through efivarfs: each variable is a file named
// "<Name>-<GUID>" whose first four bytes are its attributes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "boot/boot.h"

namespace vintrel::boot {

std::string efivarsDir = "/sys/firmware/efi/efivars";

namespace {

constexpr unsigned long kEfivarfsMagic = 0xde5e81e4;
constexpr size_t kAttrBytes = 4;

std::string varPath(const std::string& name) { return efivarsDir + "/" + name + "-" + kGlobalGUID; }

// A missing firmware folder means no UEFI; a firmware folder without
// variables means efivarfs isn't mounted.
base::Status checkFirmware() {
  std::error_code ec;
  std::filesystem::path dir(efivarsDir);
  if (!std::filesystem::is_directory(dir.parent_path(), ec)) return base::fail(ErrNoUEFI);
  if (!std::filesystem::is_directory(dir, ec) || std::filesystem::is_empty(dir, ec))
    return base::failf("the firmware's variables aren't mounted at {}: mount them with `mount -t efivarfs efivarfs {}`",
                       efivarsDir, efivarsDir);
  return {};
}

// efivarfs marks most variables immutable; writing one needs the flag off.
void clearImmutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

}  // namespace

base::Result<base::Bytes> readVar(const std::string& name) {
  VTRY(checkFirmware());
  std::string path = varPath(name);
  VASSIGN(std::string raw, base::readFile(path));
  if (raw.size() < kAttrBytes) return base::failf("firmware variable {} is malformed", name);
  return base::Bytes(raw.begin() + kAttrBytes, raw.end());
}

base::Status writeVar(const std::string& name, std::span<const uint8_t> data) {
  VTRY(checkFirmware());
  if (data.empty()) return base::failf("empty firmware variable");
  std::string path = varPath(name);
  std::string buf(kAttrBytes + data.size(), '\0');
  for (size_t i = 0; i < kAttrBytes; ++i) buf[i] = char((kWriteAttributes >> (8 * i)) & 0xff);
  std::copy(data.begin(), data.end(), buf.begin() + kAttrBytes);

  struct statfs fs {};
  bool efivarfs = ::statfs(efivarsDir.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kEfivarfsMagic;
  // efivarfs takes one write of attributes and data and replaces the
  // variable; a scratch tree on another file system needs truncating.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (efivarfs ? 0 : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0 && errno == EPERM) {
    clearImmutable(path);
    fd = ::open(path.c_str(), flags, 0644);
  }
  if (fd < 0) return base::fail(base::sysError("open " + path, errno));
  ssize_t n = ::write(fd, buf.data(), buf.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return base::fail(base::sysError("write " + path, err));
  if (size_t(n) != buf.size()) return base::failf("write {}: short write", path);
  return {};
}

}  // namespace vintrel::boot
