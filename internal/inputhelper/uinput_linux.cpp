#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "inputhelper/uinput.h"

namespace vintrel::inputhelper {

namespace {

base::Status ioc(int fd, unsigned long req, unsigned long arg, const char* what) {
  if (::ioctl(fd, req, arg) < 0) return base::fail(base::sysError(what, errno));
  return {};
}

base::Status buttons(int fd) {
  VTRY(ioc(fd, UI_SET_EVBIT, EV_KEY, "uinput keys"));
  for (int b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}) VTRY(ioc(fd, UI_SET_KEYBIT, b, "uinput key"));
  return {};
}

base::Status wheels(int fd) {
  VTRY(ioc(fd, UI_SET_EVBIT, EV_REL, "uinput axes"));
  for (int r : {REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES})
    VTRY(ioc(fd, UI_SET_RELBIT, r, "uinput axis"));
  return {};
}

base::Status absAxis(int fd, uint16_t code) {
  uinput_abs_setup a{};
  a.code = code;
  a.absinfo.minimum = 0;
  a.absinfo.maximum = kAbsMax;
  if (::ioctl(fd, UI_ABS_SETUP, &a) < 0) return base::fail(base::sysError("uinput absolute axis", errno));
  return {};
}

base::Status create(int fd, const char* name, uint16_t product) {
  uinput_setup s{};
  s.id.bustype = BUS_VIRTUAL;
  s.id.vendor = kVendor;
  s.id.product = product;
  std::strncpy(s.name, name, UINPUT_MAX_NAME_SIZE - 1);
  if (::ioctl(fd, UI_DEV_SETUP, &s) < 0) return base::fail(base::sysError("uinput setup", errno));
  if (::ioctl(fd, UI_DEV_CREATE) < 0) return base::fail(base::sysError("uinput create", errno));
  return {};
}

// Like a virtual machine's tablet: absolute position, buttons, wheels.
base::Status pointer(int fd) {
  VTRY(buttons(fd));
  VTRY(wheels(fd));
  VTRY(ioc(fd, UI_SET_EVBIT, EV_ABS, "uinput absolute axes"));
  VTRY(ioc(fd, UI_SET_ABSBIT, ABS_X, "uinput absolute axis"));
  VTRY(ioc(fd, UI_SET_ABSBIT, ABS_Y, "uinput absolute axis"));
  VTRY(absAxis(fd, ABS_X));
  VTRY(absAxis(fd, ABS_Y));
  return create(fd, kPointerName, kPointerProduct);
}

base::Status mouse(int fd) {
  VTRY(buttons(fd));
  VTRY(wheels(fd));
  VTRY(ioc(fd, UI_SET_RELBIT, REL_X, "uinput axis"));
  VTRY(ioc(fd, UI_SET_RELBIT, REL_Y, "uinput axis"));
  return create(fd, kMouseName, kMouseProduct);
}

base::Status keyboard(int fd) {
  VTRY(ioc(fd, UI_SET_EVBIT, EV_KEY, "uinput keys"));
  VTRY(ioc(fd, UI_SET_EVBIT, EV_MSC, "uinput scan codes"));
  VTRY(ioc(fd, UI_SET_MSCBIT, MSC_SCAN, "uinput scan codes"));
  for (int k = KEY_ESC; k <= KEY_MICMUTE; k++) VTRY(ioc(fd, UI_SET_KEYBIT, unsigned(k), "uinput key"));
  return create(fd, kKeyboardName, kKeyboardProduct);
}

}  // namespace

base::Result<std::unique_ptr<UinputSink>> UinputSink::open(const std::string& path) {
  std::unique_ptr<UinputSink> s(new UinputSink());
  base::Status (*setups[3])(int) = {pointer, mouse, keyboard};
  for (size_t i = 0; i < 3; i++) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::fail(base::sysError("open " + path, errno));
    s->fds_[i] = fd;
    VTRY(setups[i](fd));
  }
  return s;
}

UinputSink::~UinputSink() {
  for (int fd : fds_) {
    if (fd < 0) continue;
    ::ioctl(fd, UI_DEV_DESTROY);
    ::close(fd);
  }
}

base::Status UinputSink::write(Device d, std::span<const input_event> events) {
  int fd = fds_[size_t(d)];
  size_t n = events.size_bytes();
  ssize_t w = ::write(fd, events.data(), n);
  if (w < 0) return base::fail(base::sysError("write uinput", errno));
  if (size_t(w) != n) return base::failf("write uinput: {} of {} bytes", w, n);
  return {};
}

}  // namespace vintrel::inputhelper
