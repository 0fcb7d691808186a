#include "x11desk/input.h"

#include <gtest/gtest.h>

#include <future>

#include <sys/socket.h>
#include <sys/un.h>

#include "x11desk/helper_link.h"
#include "x11desk/keys.h"
#include "x11desk/xserver_test.h"


namespace vintrel::x11desk {
namespace {

using namespace testing;

TEST(Keys, ScanCodesOfTheViewersKeyNames) {
  struct Case {
    const char* code;
    std::optional<scancode> want;
  };
  const Case cases[] = {
      {"Escape", scancode{0x01, false}},   {"KeyA", scancode{0x1E, false}},      {"NumpadDecimal", scancode{0x53, false}},
      {"NumLock", scancode{0x45, true}},   {"ScrollLock", scancode{0x46, false}}, {"IntlBackslash", scancode{0x56, false}},
      {"F12", scancode{0x58, false}},      {"ArrowUp", scancode{0x48, true}},    {"NumpadEnter", scancode{0x1C, true}},
      {"ContextMenu", scancode{0x5D, true}}, {"Fn", std::nullopt},               {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scanFor(c.code), c.want) << c.code;
  // Every row of the map presses a key here.
  int known = 0;
  const char* all[] = {"Escape", "Digit0", "Minus", "Equal", "Backspace", "Tab", "Enter", "ControlLeft", "Semicolon",
                       "Quote", "Backquote", "ShiftLeft", "Backslash", "Comma", "Period", "Slash", "ShiftRight",
                       "NumpadMultiply", "AltLeft", "Space", "CapsLock", "F1", "F10", "NumLock", "ScrollLock", "Numpad7",
                       "NumpadSubtract", "NumpadAdd", "Numpad0", "NumpadDecimal", "IntlBackslash", "F11", "F12",
                       "NumpadEnter", "ControlRight", "NumpadDivide", "PrintScreen", "AltRight", "Home", "ArrowUp",
                       "PageUp", "ArrowLeft", "ArrowRight", "End", "ArrowDown", "PageDown", "Insert", "Delete",
                       "MetaLeft", "MetaRight", "ContextMenu"};
  for (const char* c : all) known += xKeycode(c) != 0;
  EXPECT_EQ(known, int(std::size(all)));
}

// Xvfb with two monitors, the primary one at x = 1920, a recording client
// whose window covers the desktop and has the keyboard focus, and the
// injector under test.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kXvfb, X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup installs it)";
    x = std::make_unique<xServer>();
    ASSERT_FALSE(x->name.empty()) << "Xvfb didn't start";
    setMonitors(x->name, {{{0, 0, 1920, 1080}, false}, {{1920, 0, 1920, 1080}, true}});
    auto s = Screens::open(x->name);
    ASSERT_TRUE(s) << s.error().message();
    screens = std::move(*s);
    ASSERT_EQ(screens->displays().size(), 2u);
    auto in = Input::open(*screens, x->name);
    ASSERT_TRUE(in) << in.error().message();
    input = std::move(*in);
    rec = std::make_unique<client>(x->name);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
    win = XCreateWindow(rec->d, rec->root(), 0, 0, 3840, 1080, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(rec->d, win);
    XSync(rec->d, False);
    XSetInputFocus(rec->d, win, RevertToParent, CurrentTime);
    XSync(rec->d, False);
  }

  // The recorded events as text, once n have come ("press 3 at 2879,539",
  // "key 38 down").
  std::vector<std::string> events(size_t n) {
    std::vector<std::string> got;
    eventually([&] {
      while (XPending(rec->d)) {
        XEvent e;
        XNextEvent(rec->d, &e);
        if (e.type == ButtonPress || e.type == ButtonRelease)
          got.push_back(fmt::format("{} {} at {},{}", e.type == ButtonPress ? "press" : "release", e.xbutton.button,
                                    e.xbutton.x_root, e.xbutton.y_root));
        else if (e.type == KeyPress || e.type == KeyRelease)
          got.push_back(fmt::format("key {} {}", e.xkey.keycode, e.type == KeyPress ? "down" : "up"));
      }
      return got.size() >= n;
    });
    return got;
  }
  std::pair<int, int> pointer() {
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned m;
    XQueryPointer(rec->d, rec->root(), &r, &c, &rx, &ry, &wx, &wy, &m);
    return {rx, ry};
  }
  void inject(const inputEvent& e, std::optional<screenRect> rect = std::nullopt) {
    auto r = input->inject(rect, e);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::unique_ptr<xServer> x;
  std::unique_ptr<Screens> screens;
  std::unique_ptr<Input> input;
  std::unique_ptr<client> rec;
  Window win = 0;
};

TEST_F(InputTest, MovesLandOnTheExactPixels) {
  struct Case {
    const char* name;
    std::optional<screenRect> rect;
    double x, y;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"primary monitor's top left", std::nullopt, 0, 0, {1920, 0}},
      {"primary monitor's last pixel at 1.0", std::nullopt, 1, 1, {3839, 1079}},
      {"primary monitor's middle", std::nullopt, 0.5, 0.5, {2879, 539}},
      {"the left monitor's last column", screenRect{0, 0, 1920, 1080}, 1, 0.25, {1919, 269}},
      {"clamped to the rectangle", screenRect{0, 0, 1920, 1080}, 3, -2, {1919, 0}},
  };
  for (const auto& c : cases) {
    inject({.t = "move", .x = c.x, .y = c.y}, c.rect);
    EXPECT_TRUE(eventually([&] { return pointer() == c.want; })) << c.name << ": at " << pointer().first << ","
                                                                 << pointer().second;
  }
  // Relative moves, each clamped to 4000 pixels (and by the server to the desktop).
  inject({.t = "move", .x = 0, .y = 0}, screenRect{0, 0, 1920, 1080});
  inject({.t = "rel", .dx = 10.9, .dy = 3});
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{10, 3}; }));
  inject({.t = "rel", .dx = 0, .dy = 0});
  inject({.t = "rel", .dx = -10000, .dy = 0});
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{0, 3}; }));
}

TEST_F(InputTest, ButtonsAndWheel) {
  inject({.t = "down", .x = 0.5, .y = 0.5, .b = 2});
  inject({.t = "move", .x = 0, .y = 0});
  inject({.t = "up", .x = 0.25, .y = 0.5, .b = 2, .stay = true});
  inject({.t = "down", .b = 7});  // no such button
  inject({.t = "down", .x = 1, .y = 1, .b = 0});
  inject({.t = "up", .x = 1, .y = 1, .b = 0});
  inject({.t = "down", .x = 1, .y = 1, .b = 1, .stay = true});
  inject({.t = "up", .x = 1, .y = 1, .b = 1, .stay = true});
  EXPECT_EQ(events(6), (std::vector<std::string>{"press 3 at 2879,539", "release 3 at 1920,0", "press 1 at 3839,1079",
                                                 "release 1 at 3839,1079", "press 2 at 3839,1079",
                                                 "release 2 at 3839,1079"}));
  // 120 a click; what is short of a click is carried to the next event.
  inject({.t = "wheel", .dy = 120});
  inject({.t = "wheel", .dy = 60});
  inject({.t = "wheel", .dy = 70});
  inject({.t = "wheel", .dx = -120, .dy = -250});
  EXPECT_EQ(events(10), (std::vector<std::string>{"press 5 at 3839,1079", "release 5 at 3839,1079",
                                                  "press 5 at 3839,1079", "release 5 at 3839,1079",
                                                  "press 4 at 3839,1079", "release 4 at 3839,1079",
                                                  "press 4 at 3839,1079", "release 4 at 3839,1079",
                                                  "press 6 at 3839,1079", "release 6 at 3839,1079"}))
      << "down, down once the halves add up, then up twice (-250 + 10 carried), then left";
}

TEST_F(InputTest, KeysPressTheirKeys) {
  struct Case {
    const char* code;
    KeySym want;
  };
  const Case cases[] = {
      {"KeyA", XK_a},           {"Digit1", XK_1},           {"Enter", XK_Return},        {"ShiftLeft", XK_Shift_L},
      {"ControlRight", XK_Control_R}, {"ArrowUp", XK_Up},   {"ArrowLeft", XK_Left},      {"Delete", XK_Delete},
      {"NumLock", XK_Num_Lock}, {"NumpadEnter", XK_KP_Enter}, {"NumpadDivide", XK_KP_Divide}, {"F11", XK_F11},
      {"F12", XK_F12},          {"MetaLeft", XK_Super_L},   {"ContextMenu", XK_Menu},    {"PrintScreen", XK_Print},
      {"Backquote", XK_grave},  {"Home", XK_Home},          {"PageDown", XK_Next},       {"Escape", XK_Escape},
  };
  inject({.t = "key", .code = "Fn", .down = true});  // outside the map: nothing, no error
  for (const auto& c : cases) {
    inject({.t = "key", .code = c.code, .down = true});
    inject({.t = "key", .code = c.code, .down = false});
    auto got = events(2);
    ASSERT_EQ(got.size(), 2u) << c.code;
    unsigned kc = 0;
    ASSERT_EQ(std::sscanf(got[0].c_str(), "key %u down", &kc), 1) << c.code << ": " << got[0];
    EXPECT_EQ(got[1], fmt::format("key {} up", kc)) << c.code;
    EXPECT_EQ(XkbKeycodeToKeysym(rec->d, KeyCode(kc), 0, 0), c.want) << c.code << " pressed keycode " << kc;
  }
}

TEST_F(InputTest, ReleaseHeldLeavesNothingDown) {
  inject({.t = "key", .code = "ShiftLeft", .down = true});
  inject({.t = "key", .code = "KeyA", .down = true});
  inject({.t = "down", .x = 0.5, .y = 0.5, .b = 0});
  inject({.t = "down", .x = 0.5, .y = 0.5, .b = 2, .stay = true});
  auto held = [&] {
    char keys[32];
    XQueryKeymap(rec->d, keys);
    Window r, c;
    int rx, ry, wx, wy;
    unsigned m = 0;
    XQueryPointer(rec->d, rec->root(), &r, &c, &rx, &ry, &wx, &wy, &m);
    int n = 0;
    for (char k : keys) n += __builtin_popcount(uint8_t(k));
    return std::pair{n, m & (ShiftMask | Button1Mask | Button3Mask)};
  };
  ASSERT_TRUE(eventually([&] { return held() == std::pair{2, unsigned(ShiftMask | Button1Mask | Button3Mask)}; }));
  ASSERT_TRUE(input->releaseHeld());
  EXPECT_EQ(held(), (std::pair{0, 0u}));
  ASSERT_TRUE(input->releaseHeld()) << "nothing left to release";
}

// A second master device whose XTest requests play the local user.
struct localUser {
  client c;
  explicit localUser(const std::string& name) : c(name) {
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>("local user");
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(c.d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(c.d, False);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(c.d, XIAllMasterDevices, &n);
    for (int i = 0; i < n; i++)
      if (info[i].use == XIMasterPointer && std::string(info[i].name) == "local user pointer")
        XISetClientPointer(c.d, None, info[i].deviceid);
    XIFreeDeviceInfo(info);
    XSync(c.d, False);
  }
  void type(unsigned keycode) {
    XTestFakeKeyEvent(c.d, keycode, True, CurrentTime);
    XTestFakeKeyEvent(c.d, keycode, False, CurrentTime);
    XSync(c.d, False);
  }
};

// The local user's watch running in a task of its own, recording whether
// each raw event counted as the local user's.
struct watching {
  std::mutex mu;
  std::vector<bool> seen;
  std::promise<void> ready;
  std::pair<base::Context, base::CancelFn> life = base::withCancel(base::Context::background());
  std::future<base::Status> running;
  watching(LocalInput& local, const std::string& name) {
    running = std::async(std::launch::async, [this, &local, name, ctx = life.first] {
      return local.watch(ctx, name, {.ready = [this] { ready.set_value(); },
                                     .seen = [this](int, bool isLocal) {
                                       std::lock_guard l(mu);
                                       seen.push_back(isLocal);
                                     }});
    });
  }
  ~watching() {
    life.second();
    if (running.valid()) running.wait();
  }
  bool started() { return ready.get_future().wait_for(20s) == std::future_status::ready; }
  long count(bool isLocal) {
    std::lock_guard l(mu);
    return std::count(seen.begin(), seen.end(), isLocal);
  }
  base::Status stop() {
    life.second();
    return running.get();
  }
};

TEST_F(InputTest, TheLocalUserIsToldFromInjectedInput) {
  base::FakeClock clock;
  LocalInput local(clock);
  watching w(local, x->name);
  ASSERT_TRUE(w.started());
  auto count = [&](bool isLocal) { return w.count(isLocal); };
  localUser user(x->name);
  // The viewer's keys, buttons and moves never count as the local user's.
  inject({.t = "key", .code = "KeyA", .down = true});
  inject({.t = "key", .code = "KeyA", .down = false});
  inject({.t = "down", .x = 0.5, .y = 0.5, .b = 0});
  inject({.t = "up", .x = 0.5, .y = 0.5, .b = 0});
  ASSERT_TRUE(eventually([&] { return count(false) >= 4; }));
  EXPECT_FALSE(local.localActive());
  // Then the local user types, and holds priority for 1.5 s.
  user.type(38);
  ASSERT_TRUE(eventually([&] { return count(true) >= 2; }));
  EXPECT_TRUE(local.localActive());
  clock.advance(1400ms);
  EXPECT_TRUE(local.localActive());
  clock.advance(200ms);
  EXPECT_FALSE(local.localActive()) << "1.5 s after the local user's last input";
  {
    std::lock_guard l(w.mu);
    auto firstLocal = std::find(w.seen.begin(), w.seen.end(), true);
    EXPECT_EQ(std::count(firstLocal, w.seen.end(), false), 0) << "nothing of the viewer's after the local key";
  }
  auto r = w.stop();
  EXPECT_TRUE(r) << r.error().message();
}

// A watch that starts before anything asked the server for this client's
// pointer still knows the injector's devices: the viewer's input from the
// first event on is never the local user's.
TEST_F(InputTest, AFreshWatchKnowsTheInjectorsDevices) {
  LocalInput local;
  watching w(local, x->name);
  ASSERT_TRUE(w.started());
  inject({.t = "move", .x = 0.0, .y = 0.0});
  inject({.t = "move", .x = 1.0, .y = 1.0});
  inject({.t = "key", .code = "KeyA", .down = true});
  inject({.t = "key", .code = "KeyA", .down = false});
  ASSERT_TRUE(eventually([&] { return w.count(false) + w.count(true) >= 4; }));
  EXPECT_EQ(w.count(true), 0) << "of " << w.count(false) + w.count(true) << " events";
  EXPECT_FALSE(local.localActive());
  auto r = w.stop();
  EXPECT_TRUE(r) << r.error().message();
}

// The input helper's uinput devices are the viewer's, found by their ids
// (the "Device Product ID" the X input drivers give every device); any
// other device is the local user's. The local user's XTEST devices stand
// in for the uinput devices, carrying the ids under test.
TEST_F(InputTest, TheInputHelpersDevicesAreTheViewers) {
  struct Case {
    const char* name;
    uint32_t vendor, product;
    bool local;
  };
  const Case cases[] = {
      {"the helper's pointer", 0x1209, 0x5646, false},
      {"the helper's mouse", 0x1209, 0x5647, false},
      {"the helper's keyboard", 0x1209, 0x5648, false},
      {"another product of the vendor", 0x1209, 0x5649, true},
      {"another vendor's device", 0x046D, 0x5648, true},
  };
  localUser user(x->name);
  std::vector<int> devices;
  {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(user.c.d, XIAllDevices, &n);
    std::set<int> masters;
    for (int i = 0; i < n; i++)
      if (std::string_view(info[i].name).starts_with("local user")) masters.insert(info[i].deviceid);
    for (int i = 0; i < n; i++)
      if ((info[i].use == XISlavePointer || info[i].use == XISlaveKeyboard) && masters.count(info[i].attachment))
        devices.push_back(info[i].deviceid);
    XIFreeDeviceInfo(info);
  }
  ASSERT_EQ(devices.size(), 2u) << "the local user's XTEST pointer and keyboard";
  Atom ids = XInternAtom(user.c.d, "Device Product ID", False);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t value[2] = {c.vendor, c.product};
    for (int dev : devices)
      XIChangeProperty(user.c.d, dev, ids, XA_INTEGER, 32, PropModeReplace,
                       reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(value)), 2);
    XSync(user.c.d, False);
    LocalInput local;
    watching w(local, x->name);
    ASSERT_TRUE(w.started());
    user.type(38);
    ASSERT_TRUE(eventually([&] { return w.count(false) + w.count(true) >= 2; }));
    EXPECT_EQ(w.count(c.local), 2) << "of " << w.count(false) + w.count(true) << " events";
    EXPECT_EQ(local.localActive(), c.local);
    auto r = w.stop();
    EXPECT_TRUE(r) << r.error().message();
  }
}

// An input helper of the test's own: an abstract socket whose one
// connection's lines it reads.
struct fakeHelper {
  std::string addr;
  int listener = -1, conn = -1;
  std::string buf;
  explicit fakeHelper(const std::string& name) : addr("@" + name) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    ::listen(listener, 1);
  }
  ~fakeHelper() {
    hangUp();
    ::close(listener);
  }
  void hangUp() {
    if (conn >= 0) ::close(conn);
    conn = -1;
  }
  // The next n lines, as they come.
  std::vector<std::string> lines(size_t n) {
    std::vector<std::string> out;
    eventually([&] {
      if (conn < 0) conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      char b[512];
      ssize_t got;
      while (conn >= 0 && (got = ::read(conn, b, sizeof b)) > 0) buf.append(b, size_t(got));
      for (size_t nl; out.size() < n && (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
        out.push_back(buf.substr(0, nl));
      return out.size() >= n;
    });
    return out;
  }
};

TEST_F(InputTest, TheSessionsHelperTakesItsInputUntilItGoes) {
  std::string base = "x11desk-test-" + std::to_string(::getpid());
  fakeHelper a(base + "-a"), b(base + "-b");
  // Two sessions, each with its own helper.
  auto other = Input::open(*screens, x->name);
  ASSERT_TRUE(other);
  auto linkA = HelperLink::dial(base::Context::background(), a.addr, "TOKENA");
  auto linkB = HelperLink::dial(base::Context::background(), b.addr, "TOKENB");
  ASSERT_TRUE(linkA && linkB);
  input->useHelper(std::move(*linkA));
  (*other)->useHelper(std::move(*linkB));
  inject({.t = "key", .code = "KeyA", .down = true});
  inject({.t = "move", .x = 0.5, .y = 0.5});
  EXPECT_EQ(a.lines(3), (std::vector<std::string>{"TOKENA", R"({"k":[30,8]})", R"({"m":[49155,32767,0,49153]})"}));
  ASSERT_TRUE(input->releaseHeld());
  EXPECT_EQ(a.lines(1), std::vector<std::string>{R"({"k":[30,10]})"}) << "released through the helper that pressed it";

  // Session A's helper goes: A injects itself; B's helper is untouched.
  a.hangUp();
  for (int i = 0; i < 3; i++) inject({.t = "key", .code = "KeyB", .down = i % 2 == 0});
  EXPECT_EQ(events(2).front(), fmt::format("key {} down", xKeycode("KeyB")))
      << "the first event the X server saw comes after the helper went";
  ASSERT_TRUE((*other)->inject(std::nullopt, {.t = "key", .code = "KeyC", .down = true}));
  EXPECT_EQ(b.lines(2), (std::vector<std::string>{"TOKENB", R"({"k":[46,8]})"}));
  EXPECT_FALSE(HelperLink::dial(base::Context::background(), "@" + base + "-nobody", "T"));
}

TEST_F(InputTest, CursorProbe) {
  auto c = Conn::open(x->name);
  ASSERT_TRUE(c);
  inject({.t = "move", .x = 0.5, .y = 0.5});
  EXPECT_FALSE(cursorHidden(*c)) << "Xvfb's own cursor";
  // The recording window takes an empty cursor, as a video player does.
  Pixmap empty = XCreatePixmap(rec->d, win, 1, 1, 1);
  XColor black{};
  Cursor none = XCreatePixmapCursor(rec->d, empty, empty, &black, &black, 0, 0);
  XDefineCursor(rec->d, win, none);
  XSync(rec->d, False);
  EXPECT_TRUE(eventually([&] { return cursorHidden(*c); }));
  XUndefineCursor(rec->d, win);
  XSync(rec->d, False);
  EXPECT_TRUE(eventually([&] { return !cursorHidden(*c); }));
}

}  // namespace
}  // namespace vintrel::x11desk
