#include <poll.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "inputhelper/uinput.h"
#include "x11desk/input.h"
#include "x11desk/helper_link.h"
#include "x11desk/keys.h"

// Xlib last: its macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace vintrel::x11desk {

namespace {

// The viewer's buttons (left, middle, right) as X numbers them.
constexpr unsigned kButtons[] = {1, 2, 3};
// Wheel clicks: up, down, left, right.
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;
// The server's property on the XTEST devices it makes for each master.
constexpr char kXtestProperty[] = "XTEST Device";
// The input drivers' property of a device's vendor and product id.
constexpr char kProductIdProperty[] = "Device Product ID";

int32_t clampRel(double v) { return int32_t(std::clamp(std::trunc(v), double(-kMaxRel), double(kMaxRel))); }

}  // namespace

base::Result<std::unique_ptr<Input>> Input::open(Screens& screens, const std::string& name) {
  VASSIGN(Conn c, Conn::open(name));
  int ev, err, major, minor;
  if (!XTestQueryExtension(c.get(), &ev, &err, &major, &minor))
    return base::fail(base::Error("inject input: the X server lacks XTest"));
  return std::unique_ptr<Input>(new Input(screens, std::move(c)));
}

base::Status Input::flush() {
  XFlush(conn_.get());
  return {};
}

base::Status Input::button(unsigned b, bool down) {
  if (!XTestFakeButtonEvent(conn_.get(), b, down, CurrentTime)) return base::failf("inject button {}: XTest refused it", b);
  if (down)
    buttons_.insert(b);
  else
    buttons_.erase(b);
  return {};
}

base::Status Input::key(uint8_t keycode, bool down) {
  if (!XTestFakeKeyEvent(conn_.get(), keycode, down, CurrentTime))
    return base::failf("inject key {}: XTest refused it", keycode);
  if (down)
    keys_.insert(keycode);
  else
    keys_.erase(keycode);
  return {};
}

// Whole clicks of the amount and what is carried, each a press and a
// release of the wheel button for its direction.
base::Status Input::clicks(int32_t& acc, double amount, unsigned less, unsigned more) {
  acc += int32_t(std::trunc(std::clamp(amount, -1e6, 1e6)));
  int32_t n = acc / kWheelClick;
  acc -= n * kWheelClick;
  unsigned b = n < 0 ? less : more;
  for (int32_t i = 0; i < std::abs(n); i++) {
    VTRY(button(b, true));
    VTRY(button(b, false));
  }
  return {};
}

void Input::useHelper(std::shared_ptr<HelperLink> link) {
  std::lock_guard l(mu_);
  helper_ = std::move(link);
}

bool Input::viaHelper(const std::optional<screenRect>& rect, const inputEvent& e) {
  if (!helper_) return false;
  desktopPoint p;
  if (e.t == "move" || ((e.t == "down" || e.t == "up") && !e.stay)) p = screens_.toDesktop(rect, e.x, e.y);
  for (const auto& line : helperLines(p, e)) {
    if (!helper_->send(line)) {
      // The helper is gone (and with it its devices and what they held).
      helper_.reset();
      helperKeys_.clear();
      helperButtons_.clear();
      return false;
    }
  }
  if (e.t == "key" && scanFor(e.code)) {
    if (e.down)
      helperKeys_.insert(e.code);
    else
      helperKeys_.erase(e.code);
  } else if ((e.t == "down" || e.t == "up") && e.b >= 0 && e.b <= 2) {
    if (e.t == "down")
      helperButtons_.insert(e.b);
    else
      helperButtons_.erase(e.b);
  }
  return true;
}

base::Status Input::inject(const std::optional<screenRect>& rect, const inputEvent& e) {
  std::lock_guard l(mu_);
  if (viaHelper(rect, e)) return {};
  Display* d = conn_.get();
  auto moveTo = [&]() -> base::Status {
    desktopPoint p = screens_.toDesktop(rect, e.x, e.y);
    if (!XTestFakeMotionEvent(d, DefaultScreen(d), p.px, p.py, CurrentTime))
      return base::fail(base::Error("inject move: XTest refused it"));
    return {};
  };
  if (e.t == "move") {
    VTRY(moveTo());
  } else if (e.t == "down" || e.t == "up") {
    if (e.b < 0 || e.b >= int(std::size(kButtons))) return {};
    // Without stay the pointer goes there first, as one viewer action.
    if (!e.stay) VTRY(moveTo());
    VTRY(button(kButtons[e.b], e.t == "down"));
  } else if (e.t == "wheel") {
    // A positive dy scrolls down, a positive dx right.
    if (e.dy != 0) VTRY(clicks(wheelY_, e.dy, kWheelUp, kWheelDown));
    if (e.dx != 0) VTRY(clicks(wheelX_, e.dx, kWheelLeft, kWheelRight));
  } else if (e.t == "rel") {
    int32_t dx = clampRel(e.dx), dy = clampRel(e.dy);
    if (dx == 0 && dy == 0) return {};
    if (!XTestFakeRelativeMotionEvent(d, dx, dy, CurrentTime))
      return base::fail(base::Error("inject relative move: XTest refused it"));
  } else if (e.t == "key") {
    uint8_t k = xKeycode(e.code);
    if (!k) return {};
    VTRY(key(k, e.down));
  } else {
    return {};
  }
  return flush();
}

base::Status Input::releaseHeld() {
  std::lock_guard l(mu_);
  for (const auto& code : std::vector<std::string>(helperKeys_.begin(), helperKeys_.end()))
    viaHelper(std::nullopt, {.t = "key", .code = code, .down = false});
  for (int b : std::vector<int>(helperButtons_.begin(), helperButtons_.end()))
    viaHelper(std::nullopt, {.t = "up", .b = b, .stay = true});
  base::Status first;
  for (uint8_t k : std::vector<uint8_t>(keys_.begin(), keys_.end()))
    if (auto r = key(k, false); !r && first) first = r;
  for (unsigned b : std::vector<unsigned>(buttons_.begin(), buttons_.end()))
    if (auto r = button(b, false); !r && first) first = r;
  XSync(conn_.get(), False);
  return first;
}

namespace {

// A device's "Device Product ID" (vendor, product), if it has one.
std::optional<std::pair<uint32_t, uint32_t>> productId(Display* d, int device, Atom prop) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::optional<std::pair<uint32_t, uint32_t>> out;
  if (XIGetProperty(d, device, prop, 0, 2, False, XA_INTEGER, &type, &format, &items, &after, &data) == Success &&
      data && format == 32 && items == 2) {
    auto* v = reinterpret_cast<const uint32_t*>(data);
    out = std::pair{v[0], v[1]};
  }
  if (data) XFree(data);
  return out;
}

// The devices whose input is the viewer's: the XTEST slaves of the master
// pair this client's XTest requests go through (its client pointer and the
// keyboard paired with it), and the input helper's uinput devices.
std::set<int> injectingDevices(Display* d) {
  std::set<int> out;
  if (Atom ids = XInternAtom(d, kProductIdProperty, True); ids != None) {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; i++) {
      if (info[i].use == XIMasterPointer || info[i].use == XIMasterKeyboard) continue;
      if (auto id = productId(d, info[i].deviceid, ids); id && helperDevice(id->first, id->second))
        out.insert(info[i].deviceid);
    }
    XIFreeDeviceInfo(info);
  }
  Atom prop = XInternAtom(d, kXtestProperty, True);
  int master = 0;
  if (!XIGetClientPointer(d, None, &master) || !master) {
    // The server picks a client's pointer only once the client needs one
    // (the injector's first XTest request does): a pointer query makes it
    // pick ours the same way.
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XIGetClientPointer(d, None, &master);
  }
  if (prop == None || !master) return out;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  std::set<int> masters{master};
  for (int i = 0; i < n; i++)
    if (info[i].deviceid == master) masters.insert(info[i].attachment);
  for (int i = 0; i < n; i++) {
    const auto& dev = info[i];
    if ((dev.use != XISlavePointer && dev.use != XISlaveKeyboard) || !masters.count(dev.attachment)) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XIGetProperty(d, dev.deviceid, prop, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data && items > 0 && data[0])
      out.insert(dev.deviceid);
    if (data) XFree(data);
  }
  XIFreeDeviceInfo(info);
  return out;
}

}  // namespace

bool helperDevice(uint32_t vendor, uint32_t product) {
  using namespace inputhelper;
  return vendor == kVendor &&
         (product == kPointerProduct || product == kMouseProduct || product == kKeyboardProduct);
}

base::Status LocalInput::watch(const base::Context& ctx, const std::string& name, hooks h) {
  VASSIGN(Conn c, Conn::open(name));
  Display* d = c.get();
  int opcode, ev, err, major = 2, minor = 1;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success)
    return base::fail(base::Error("watch local input: the X server lacks XInput 2.1"));
  unsigned char rawBits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int e : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
    XISetMask(rawBits, e);
  unsigned char hierBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierBits, XI_HierarchyChanged);
  XIEventMask masks[] = {{XIAllMasterDevices, int(sizeof rawBits), rawBits},
                         {XIAllDevices, int(sizeof hierBits), hierBits}};
  XISelectEvents(d, DefaultRootWindow(d), masks, 2);
  std::set<int> own = injectingDevices(d);
  XSync(d, False);
  auto waker = std::make_shared<base::Waker>();
  auto reg = ctx.onCancel([waker] { waker->wake(); });
  if (h.ready) h.ready();
  while (!ctx.done()) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      XGenericEventCookie* cookie = &e.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(d, cookie)) continue;
      if (cookie->evtype == XI_HierarchyChanged) {
        // A master added or removed brings its own XTEST devices.
        own = injectingDevices(d);
      } else {
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        bool local = !own.count(raw->sourceid);
        if (local)
          stamp_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count());
        if (h.seen) h.seen(raw->sourceid, local);
      }
      XFreeEventData(d, cookie);
    }
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {waker->fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::fail(base::sysError("watch local input", errno));
    if (p[0].revents & (POLLHUP | POLLERR)) return base::fail(base::Error("watch local input: the X server went away"));
  }
  return {};
}

bool LocalInput::localActive() const {
  int64_t s = stamp_.load();
  if (s == 0) return false;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  return now - s < std::chrono::duration_cast<std::chrono::nanoseconds>(kLocalActive).count();
}

bool cursorHidden(const Conn& c) {
  XFixesCursorImage* img = XFixesGetCursorImage(c.get());
  if (!img) return false;
  bool hidden = true;
  size_t n = size_t(img->width) * size_t(img->height);
  for (size_t i = 0; i < n && hidden; i++)
    if ((img->pixels[i] >> 24) & 0xFF) hidden = false;
  XFree(img);
  return hidden;
}

}  // namespace vintrel::x11desk
