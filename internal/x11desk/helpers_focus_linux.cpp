#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "x11desk/helpers_focus.h"

// Xlib last: its macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace vintrel::x11desk {

namespace {

// How far up from the focused window a helper's top-level window is looked
// for (a window manager's frame, the toolkit's own child windows).
constexpr int kMaxAncestors = 16;

bool realWindow(Window w) { return w != None && w != PointerRoot; }

}  // namespace

focusKeeper::focusKeeper(Conn c, std::function<bool(pid_t)> ours) : conn_(std::move(c)), ours_(std::move(ours)) {}

base::Result<std::unique_ptr<focusKeeper>> focusKeeper::start(const std::string& display,
                                                              std::function<bool(pid_t)> ours) {
  VASSIGN(auto c, Conn::open(display));
  std::unique_ptr<focusKeeper> k(new focusKeeper(std::move(c), std::move(ours)));
  Display* d = k->conn_.get();
  Window root = DefaultRootWindow(d);
  k->pidAtom_ = XInternAtom(d, "_NET_WM_PID", False);
  // The focus's moves, in the order they happen: on the root (to and from
  // PointerRoot or None) and on every top-level window, those to come
  // included.
  XSelectInput(d, root, SubstructureNotifyMask | FocusChangeMask);
  Window rootOut = None, parent = None, *kids = nullptr;
  unsigned int n = 0;
  // (Windows made from here on come as CreateNotify.)
  if (XQueryTree(d, root, &rootOut, &parent, &kids, &n) && kids) {
    k->conn_.checked([&] {
      for (unsigned int i = 0; i < n; i++) XSelectInput(d, kids[i], FocusChangeMask);
    });
    XFree(kids);
  }
  // Before the first helper starts: the focus now is the user's.
  int revert = 0;
  Window f = None;
  XGetInputFocus(d, &f, &revert);
  k->saved_ = f;
  XSync(d, False);
  k->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (k->wake_ < 0) return base::fail(base::sysError("focus keeper", errno));
  k->thread_ = std::thread([p = k.get()] { p->run(); });
  return k;
}

focusKeeper::~focusKeeper() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
}

void focusKeeper::run() {
  Display* d = conn_.get();
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      handle(e);
    }
    XFlush(d);
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
  }
}

bool focusKeeper::helperWindow(unsigned long w) {
  Display* d = conn_.get();
  Window root = DefaultRootWindow(d);
  for (int i = 0; i < kMaxAncestors && realWindow(w) && w != root; i++) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    Window parent = None, rootOut = None, *kids = nullptr;
    unsigned int nkids = 0;
    bool ok = conn_.checked([&] {
      if (XGetWindowProperty(d, w, Atom(pidAtom_), 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
              Success &&
          type == XA_CARDINAL && format == 32 && n == 1)
        pid = pid_t(*reinterpret_cast<long*>(data));
      if (data) XFree(data);
      if (XQueryTree(d, w, &rootOut, &parent, &kids, &nkids) && kids) XFree(kids);
    });
    if (!ok) return false;
    if (pid > 0 && ours_(pid)) return true;
    w = parent;
  }
  return false;
}

bool focusKeeper::inside(unsigned long w, unsigned long top) {
  Display* d = conn_.get();
  for (int i = 0; i < kMaxAncestors && realWindow(w); i++) {
    if (w == top) return true;
    Window parent = None, rootOut = None, *kids = nullptr;
    unsigned int n = 0;
    if (!conn_.checked([&] {
          if (XQueryTree(d, w, &rootOut, &parent, &kids, &n) && kids) XFree(kids);
        }))
      return false;
    w = parent;
  }
  return false;
}

void focusKeeper::handle(const XEvent& e) {
  Display* d = conn_.get();
  Window root = DefaultRootWindow(d);
  if (e.type == CreateNotify) {
    if (e.xcreatewindow.parent == root)
      conn_.checked([&] { XSelectInput(d, e.xcreatewindow.window, FocusChangeMask); });
    return;
  }
  if (e.type != FocusIn && e.type != FocusOut) return;
  const XFocusChangeEvent& f = e.xfocus;
  // Keyboard grabs (menus) don't move the focus; the pointer's window
  // holds it only for as long as the focus is PointerRoot.
  if (f.mode == NotifyGrab || f.mode == NotifyUngrab || f.detail == NotifyPointer) return;
  Window now = None;
  int revert = 0;
  XGetInputFocus(d, &now, &revert);
  bool stolen = realWindow(now) && helperWindow(now);
  // Each event says where the focus went then, whatever it is now: on a
  // busy machine the user's move can be read after a helper took it.
  if (f.type == FocusIn) {
    if (f.window == root) {
      if (f.detail == NotifyPointerRoot) saved_ = PointerRoot;
      if (f.detail == NotifyDetailNone) saved_ = None;
    } else if (!helperWindow(f.window)) {
      // The user (or a program of theirs) moved it: that's the focus to
      // keep; the window inside this one that has it, if it still does.
      bool below = f.detail == NotifyVirtual || f.detail == NotifyNonlinearVirtual;
      saved_ = below && inside(now, f.window) ? now : f.window;
    }
  }
  if (!stolen) return;
  // Back to where it was; to PointerRoot if that window went meanwhile.
  if (!conn_.checked([&] { XSetInputFocus(d, saved_, RevertToParent, CurrentTime); }))
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
}

}  // namespace vintrel::x11desk
