#include "x11desk/windows.h"

#include <gtest/gtest.h>

#include "x11desk/xserver_test.h"

namespace vintrel::x11desk {

void PrintTo(const RemoteWindow& w, std::ostream* os) { *os << w.id << " " << w.title << " (" << w.app << ")"; }

namespace {

using namespace testing;

TEST(WindowList, MessageAndAppNames) {
  EXPECT_EQ(base::json::compact(windowsMessage({})), R"({"t":"windows","list":[]})");
  EXPECT_EQ(base::json::compact(windowsMessage({{4194305, "Caf\u00e9", "gedit"}})),
            R"({"t":"windows","list":[{"id":4194305,"title":"Café","app":"gedit"}]})");
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {{"/usr/bin/gedit", "gedit"}, {"/opt/app/game.x86_64", "game"}, {"/usr/bin/python3.11", "python3"},
                        {"/home/u/.hidden", ".hidden"}, {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(appName(c.path), c.want) << c.path;
}

// Programs' windows made by one client and a stand-in window manager that
// publishes the stacking list and records what it is asked.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kXvfb, X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup installs it)";
    x = std::make_unique<xServer>("1920x1080x24");
    ASSERT_FALSE(x->name.empty()) << "Xvfb didn't start";
    apps = std::make_unique<client>(x->name);
    wm = std::make_unique<client>(x->name);
    auto w = Windows::open(x->name);
    ASSERT_TRUE(w) << w.error().message();
    windows = std::move(*w);
  }
  Atom atom(const char* n) { return XInternAtom(apps->d, n, False); }
  void setLongs(Display* d, Window w, const char* prop, Atom type, std::vector<long> v) {
    XChangeProperty(d, w, XInternAtom(d, prop, False), type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(v.data()), int(v.size()));
  }
  // A program's top-level window; map it or leave it withdrawn.
  Window make(const std::string& utf8Title, bool mapped = true) {
    Window w = XCreateSimpleWindow(apps->d, apps->root(), 10, 10, 200, 100, 0, 0, 0);
    if (!utf8Title.empty())
      XChangeProperty(apps->d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(utf8Title.data()), int(utf8Title.size()));
    setLongs(apps->d, w, "_NET_WM_PID", XA_CARDINAL, {long(::getpid())});
    if (mapped) XMapWindow(apps->d, w);
    made.push_back(w);
    return w;
  }
  // The window manager's part: the stacking list (bottom to top), the
  // current desktop, and the requests it handles.
  void manage(bool activeWindowSupported = true) {
    XSync(apps->d, False);
    std::vector<long> stack(made.begin(), made.end());
    setLongs(wm->d, wm->root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, stack);
    setLongs(wm->d, wm->root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL, {0});
    if (activeWindowSupported)
      setLongs(wm->d, wm->root(), "_NET_SUPPORTED", XA_ATOM, {long(XInternAtom(wm->d, "_NET_ACTIVE_WINDOW", False))});
    XSelectInput(wm->d, wm->root(), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(wm->d, False);
  }
  std::vector<std::string> requests(size_t n) {
    std::vector<std::string> got;
    eventually([&] {
      while (XPending(wm->d)) {
        XEvent e;
        XNextEvent(wm->d, &e);
        if (e.type == ClientMessage) {
          char* name = XGetAtomName(wm->d, e.xclient.message_type);
          got.push_back(fmt::format("{} {} source {}", name, e.xclient.window, e.xclient.data.l[0]));
          XFree(name);
        }
      }
      return got.size() >= n;
    });
    return got;
  }

  std::unique_ptr<xServer> x;
  std::unique_ptr<client> apps, wm;
  std::unique_ptr<Windows> windows;
  std::vector<Window> made;
};

TEST_F(WindowsTest, ListsWhatAPersonWouldSwitchTo) {
  std::string app = appName(std::filesystem::read_symlink("/proc/self/exe"));
  Window bottom = make("Bottom editor");
  Window owned = make("Find");
  XSetTransientForHint(apps->d, owned, bottom);
  Window tool = make("Palette");
  setLongs(apps->d, tool, "_NET_WM_WINDOW_TYPE", XA_ATOM, {long(atom("_NET_WM_WINDOW_TYPE_UTILITY"))});
  Window dialog = make("Save as");
  setLongs(apps->d, dialog, "_NET_WM_WINDOW_TYPE", XA_ATOM, {long(atom("_NET_WM_WINDOW_TYPE_DIALOG"))});
  Window panel = make("Panel");
  setLongs(apps->d, panel, "_NET_WM_STATE", XA_ATOM, {long(atom("_NET_WM_STATE_SKIP_TASKBAR"))});
  make("");  // no title
  make("Withdrawn", false);
  Window minimised = make("Minimised \u2713", false);
  setLongs(apps->d, minimised, "_NET_WM_STATE", XA_ATOM, {long(atom("_NET_WM_STATE_HIDDEN"))});
  Window elsewhere = make("On desktop 2");
  setLongs(apps->d, elsewhere, "_NET_WM_DESKTOP", XA_CARDINAL, {1});
  Window sticky = make("On every desktop");
  setLongs(apps->d, sticky, "_NET_WM_DESKTOP", XA_CARDINAL, {long(0xFFFFFFFF)});
  Window legacy = XCreateSimpleWindow(apps->d, apps->root(), 0, 0, 10, 10, 0, 0, 0);
  XStoreName(apps->d, legacy, "Old program");
  XMapWindow(apps->d, legacy);
  made.push_back(legacy);
  manage();
  EXPECT_EQ(windows->list(), (std::vector<RemoteWindow>{{legacy, "Old program", ""},
                                                        {sticky, "On every desktop", app},
                                                        {minimised, "Minimised \u2713", app},
                                                        {dialog, "Save as", app},
                                                        {bottom, "Bottom editor", app}}))
      << "topmost first";
}

TEST_F(WindowsTest, AtMostSixty) {
  for (int i = 0; i < 70; i++) make("Window " + std::to_string(i));
  manage();
  auto got = windows->list();
  ASSERT_EQ(got.size(), kMaxWindows);
  EXPECT_EQ(got.front().title, "Window 69");
  EXPECT_EQ(got.back().title, "Window 10");
}

TEST_F(WindowsTest, FocusAsksTheWindowManager) {
  Window w = make("Editor"), v = make("Viewer");
  manage();
  windows->focusWindow(w);
  windows->focusWindow(0x3FFFFFF);  // no such window
  windows->focusWindow(uint64_t(1) << 40);
  windows->focusWindow(v);
  EXPECT_EQ(requests(2), (std::vector<std::string>{fmt::format("_NET_ACTIVE_WINDOW {} source 2", w),
                                                   fmt::format("_NET_ACTIVE_WINDOW {} source 2", v)}))
      << "nothing for ids that are no window";
}

TEST_F(WindowsTest, FocusWithoutAWindowManagerRaisesAndFocuses) {
  Window a = make("A"), b = make("B");
  XSync(apps->d, False);
  windows->focusWindow(a);
  Window focus = 0;
  int revert;
  ASSERT_TRUE(eventually([&] {
    XGetInputFocus(apps->d, &focus, &revert);
    return focus == a;
  }));
  Window r, parent, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(apps->d, apps->root(), &r, &parent, &kids, &n);
  ASSERT_GE(n, 2u);
  EXPECT_EQ(kids[n - 1], a) << "on top of " << b;
  XFree(kids);
}

}  // namespace
}  // namespace vintrel::x11desk
