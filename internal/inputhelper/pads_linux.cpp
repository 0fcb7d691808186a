#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "inputhelper/pads.h"

namespace vintrel::inputhelper {

namespace {

// What games recognise as a wired Xbox 360 controller.
constexpr uint16_t kVendor = 0x045E, kProduct = 0x028E, kVersion = 0x0110;
constexpr char kPadName[] = "Velmora virtual controller";

// Also read by the viewer, at the other computer: it names no side.
constexpr char kNoUinput[] =
    "controllers need the uinput driver, which isn't loaded (as root, \"modprobe uinput\" loads it)";

base::Status ioc(int fd, unsigned long req, unsigned long arg, const char* what) {
  if (::ioctl(fd, req, arg) < 0) return base::fail(base::sysError(what, errno));
  return {};
}

base::Status absAxis(int fd, uint16_t code, int32_t lo, int32_t hi, int32_t fuzz, int32_t flat) {
  VTRY(ioc(fd, UI_SET_ABSBIT, code, "uinput axis"));
  uinput_abs_setup a{};
  a.code = code;
  a.absinfo.minimum = lo;
  a.absinfo.maximum = hi;
  a.absinfo.fuzz = fuzz;
  a.absinfo.flat = flat;
  if (::ioctl(fd, UI_ABS_SETUP, &a) < 0) return base::fail(base::sysError("uinput axis range", errno));
  return {};
}

class uinputPad final : public padDevice {
 public:
  explicit uinputPad(int fd) : fd_(fd) {}
  ~uinputPad() override {
    ::ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
  }
  base::Status write(std::span<const input_event> events) override {
    ssize_t w = ::write(fd_, events.data(), events.size_bytes());
    if (w < 0) return base::fail(base::sysError("write controller", errno));
    if (size_t(w) != events.size_bytes()) return base::failf("write controller: {} of {} bytes", w, events.size_bytes());
    return {};
  }

 private:
  int fd_;
};

base::Status setup(int fd, int slot) {
  VTRY(ioc(fd, UI_SET_EVBIT, EV_KEY, "uinput keys"));
  for (int b : {BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR})
    VTRY(ioc(fd, UI_SET_KEYBIT, unsigned(b), "uinput key"));
  VTRY(ioc(fd, UI_SET_EVBIT, EV_ABS, "uinput axes"));
  for (uint16_t a : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) VTRY(absAxis(fd, a, -32768, 32767, 16, 128));
  for (uint16_t a : {ABS_Z, ABS_RZ}) VTRY(absAxis(fd, a, 0, 255, 0, 0));
  for (uint16_t a : {ABS_HAT0X, ABS_HAT0Y}) VTRY(absAxis(fd, a, -1, 1, 0, 0));
  uinput_setup s{};
  s.id.bustype = BUS_USB;
  s.id.vendor = kVendor;
  s.id.product = kProduct;
  s.id.version = kVersion;
  std::snprintf(s.name, UINPUT_MAX_NAME_SIZE, "%s %d", kPadName, slot + 1);
  if (::ioctl(fd, UI_DEV_SETUP, &s) < 0) return base::fail(base::sysError("uinput setup", errno));
  if (::ioctl(fd, UI_DEV_CREATE) < 0) return base::fail(base::sysError("uinput create", errno));
  return {};
}

class uinputBusImpl final : public padBus {
 public:
  explicit uinputBusImpl(std::string path) : path_(std::move(path)) {}
  base::Status open() override {
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    int err = errno;
    if (err == ENOENT || err == ENODEV || err == ENXIO)
      return base::fail(base::sysError("open " + path_, err).withMessage(kNoUinput));
    return base::fail(base::sysError("open " + path_, err).wrap("couldn't open the uinput driver"));
  }
  base::Result<std::unique_ptr<padDevice>> plug(int slot) override {
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::fail(base::sysError("open " + path_, errno));
    auto dev = std::make_unique<uinputPad>(fd);
    if (auto r = setup(fd, slot); !r) return base::fail(r.error());
    return std::unique_ptr<padDevice>(std::move(dev));
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<padBus> uinputBus(const std::string& path) { return std::make_unique<uinputBusImpl>(path); }

}  // namespace vintrel::inputhelper
