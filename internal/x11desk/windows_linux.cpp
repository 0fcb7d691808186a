#include <unistd.h>

#include <algorithm>
#include <optional>

#include "x11desk/windows.h"

// Xlib last: its macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace vintrel::x11desk {

namespace {

// A window's property as a list of 32-bit items (longs, as Xlib hands them).
std::optional<std::vector<unsigned long>> longs(Display* d, Window w, Atom prop, Atom type) {
  Atom got;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &got, &format, &n, &after, &data) != Success || !data)
    return std::nullopt;
  std::optional<std::vector<unsigned long>> out;
  if (format == 32) {
    // Xlib widens the 32-bit items to longs, sign and all.
    auto* p = reinterpret_cast<unsigned long*>(data);
    out.emplace();
    for (unsigned long i = 0; i < n; i++) out->push_back(p[i] & 0xFFFFFFFFul);
  }
  XFree(data);
  return out;
}

std::string text(Display* d, Window w, Atom prop, Atom type) {
  Atom got;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &got, &format, &n, &after, &data) == Success && data &&
      format == 8)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return out;
}

// WM_NAME in whatever encoding the program used, as UTF-8.
std::string legacyName(Display* d, Window w) {
  XTextProperty tp{};
  std::string out;
  if (!XGetWMName(d, w, &tp) || !tp.value) return out;
  char** list = nullptr;
  int n = 0;
  if (Xutf8TextPropertyToTextList(d, &tp, &list, &n) >= Success && list && n > 0) out = list[0];
  if (list) XFreeStringList(list);
  XFree(tp.value);
  return out;
}

bool contains(const std::optional<std::vector<unsigned long>>& v, Atom a) {
  return v && std::find(v->begin(), v->end(), a) != v->end();
}

}  // namespace

base::Result<std::unique_ptr<Windows>> Windows::open(const std::string& name) {
  VASSIGN(Conn c, Conn::open(name));
  return std::unique_ptr<Windows>(new Windows(std::move(c)));
}

std::vector<RemoteWindow> Windows::list() {
  std::lock_guard l(mu_);
  Display* d = conn_.get();
  Window root = DefaultRootWindow(d);
  auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
  const Atom utf8 = atom("UTF8_STRING"), wmName = atom("_NET_WM_NAME"), wmState = atom("_NET_WM_STATE"),
             hidden = atom("_NET_WM_STATE_HIDDEN"), skipTaskbar = atom("_NET_WM_STATE_SKIP_TASKBAR"),
             wmType = atom("_NET_WM_WINDOW_TYPE"), typeNormal = atom("_NET_WM_WINDOW_TYPE_NORMAL"),
             typeDialog = atom("_NET_WM_WINDOW_TYPE_DIALOG"), wmDesktop = atom("_NET_WM_DESKTOP"),
             current = atom("_NET_CURRENT_DESKTOP"), wmPid = atom("_NET_WM_PID");
  std::vector<RemoteWindow> out;
  // Bottom to top: read from the end for topmost first.
  auto stack = longs(d, root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  if (!stack) return out;
  auto desk = longs(d, root, current, XA_CARDINAL);
  for (auto it = stack->rbegin(); it != stack->rend() && out.size() < kMaxWindows; ++it) {
    Window w = *it;
    RemoteWindow rw;
    bool keep = false;
    conn_.checked([&] {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, w, &a)) return;
      auto state = longs(d, w, wmState, XA_ATOM);
      // Minimised windows are unmapped but still a person's windows.
      if (a.map_state != IsViewable && !contains(state, hidden)) return;
      if (contains(state, skipTaskbar)) return;
      Window owner = 0;
      if (XGetTransientForHint(d, w, &owner) && owner) return;
      // Panels, docks, tool and menu windows are not switched to.
      if (auto types = longs(d, w, wmType, XA_ATOM); types && !types->empty() && !contains(types, typeNormal) &&
                                                      !contains(types, typeDialog))
        return;
      if (XWMHints* h = XGetWMHints(d, w)) {
        bool noFocus = (h->flags & InputHint) && !h->input;
        XFree(h);
        if (noFocus) return;
      }
      // Windows on another virtual desktop are out of sight.
      if (auto on = longs(d, w, wmDesktop, XA_CARDINAL); on && !on->empty() && desk && !desk->empty() &&
                                                          (*on)[0] != 0xFFFFFFFF && (*on)[0] != (*desk)[0])
        return;
      rw.title = text(d, w, wmName, utf8);
      if (rw.title.empty()) rw.title = legacyName(d, w);
      if (rw.title.empty() || rw.title == "Program Manager") return;
      rw.id = w;
      if (auto pid = longs(d, w, wmPid, XA_CARDINAL); pid && !pid->empty()) {
        char buf[4096];
        ssize_t n = ::readlink(("/proc/" + std::to_string((*pid)[0]) + "/exe").c_str(), buf, sizeof buf - 1);
        if (n > 0) rw.app = appName(std::string(buf, size_t(n)));
      }
      keep = true;
    });
    if (keep) out.push_back(std::move(rw));
  }
  return out;
}

void Windows::focusWindow(uint64_t id) {
  std::lock_guard l(mu_);
  Display* d = conn_.get();
  Window root = DefaultRootWindow(d), w = Window(id);
  if (id == 0 || id > 0xFFFFFFFF) return;
  XWindowAttributes a;
  if (!conn_.checked([&] { XGetWindowAttributes(d, w, &a); })) return;
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  auto supported = longs(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM);
  conn_.checked([&] {
    if (contains(supported, active)) {
      // Source 2: a person asked for it (here from afar), so the window
      // manager does not refuse it as focus stealing.
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = active;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
      XMapRaised(d, w);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
  });
}

}  // namespace vintrel::x11desk
