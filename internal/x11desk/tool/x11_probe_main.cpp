// Test tooling for the end-to-end tests (not shipped): an X client that
// records what reaches the screen, plays the local user through a master
// device of its own, tells what is held down, and shows a window.
//
//   vintrel-x11-test record          a window over the whole desktop with the
//                                    input focus; one JSON line per event
//                                    ({"e":"clipboard"} when the clipboard
//                                    gets a new owner)
//   vintrel-x11-test local-move X Y  the local user's pointer moves
//   vintrel-x11-test local-key CODE  the local user types X keycode CODE
//   vintrel-x11-test held            {"keys":[keycodes down],"buttons":mask}
//   vintrel-x11-test window TITLE    a program's window; {"id"}, then
//                                    {"focus":true} each time it gets it
// The display is $DISPLAY. record and window run until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

namespace {

constexpr char kLocalMaster[] = "local user";
constexpr char kLocalPointer[] = "local user pointer";

int usage() {
  std::fprintf(stderr, "usage: vintrel-x11-test record | local-move X Y | local-key CODE | held | window TITLE\n");
  return 2;
}

void line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

int record(Display* d) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes ra;
  XGetWindowAttributes(d, root, &ra);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
  Window w = XCreateWindow(d, root, 0, 0, unsigned(ra.width), unsigned(ra.height), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, w);
  XSync(d, False);
  // The focus needs the window viewable.
  for (int i = 0; i < 200; i++) {
    XWindowAttributes wa;
    XGetWindowAttributes(d, w, &wa);
    if (wa.map_state == IsViewable) break;
    usleep(10000);
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  // A paste's text must own the clipboard before its key: the owner change
  // comes in the same stream as the keys, in the server's order.
  int fixesEvent = 0, fixesError = 0;
  bool fixes = XFixesQueryExtension(d, &fixesEvent, &fixesError);
  if (fixes)
    XFixesSelectSelectionInput(d, root, XInternAtom(d, "CLIPBOARD", False), XFixesSetSelectionOwnerNotifyMask);
  XSync(d, False);
  line(R"({"ready":true})");
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    char buf[160];
    if (fixes && e.type == fixesEvent + XFixesSelectionNotify) {
      line(R"({"e":"clipboard"})");
      continue;
    }
    switch (e.type) {
      case MotionNotify:
        std::snprintf(buf, sizeof buf, R"({"e":"motion","x":%d,"y":%d})", e.xmotion.x_root, e.xmotion.y_root);
        break;
      case ButtonPress:
      case ButtonRelease:
        std::snprintf(buf, sizeof buf, R"({"e":"button","b":%u,"down":%s,"x":%d,"y":%d})", e.xbutton.button,
                      e.type == ButtonPress ? "true" : "false", e.xbutton.x_root, e.xbutton.y_root);
        break;
      case KeyPress:
      case KeyRelease:
        std::snprintf(buf, sizeof buf, R"({"e":"key","k":%u,"down":%s})", e.xkey.keycode,
                      e.type == KeyPress ? "true" : "false");
        break;
      default:
        continue;
    }
    line(buf);
  }
}

// The local user's master (made on first use) as this client's pointer, so
// its XTest requests come from that master's XTEST devices.
bool beLocalUser(Display* d) {
  auto find = [&] {
    int n = 0, id = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllMasterDevices, &n);
    for (int i = 0; i < n; i++)
      if (info[i].use == XIMasterPointer && std::string(info[i].name) == kLocalPointer) id = info[i].deviceid;
    XIFreeDeviceInfo(info);
    return id;
  };
  int id = find();
  if (!id) {
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>(kLocalMaster);
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(d, False);
    id = find();
  }
  if (!id) return false;
  XISetClientPointer(d, None, id);
  XSync(d, False);
  return true;
}

int held(Display* d) {
  char keys[32];
  XQueryKeymap(d, keys);
  std::string out = R"({"keys":[)";
  bool first = true;
  for (int k = 0; k < 256; k++)
    if (keys[k / 8] & (1 << (k % 8))) {
      out += (first ? "" : ",") + std::to_string(k);
      first = false;
    }
  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
  out += R"(],"buttons":)" + std::to_string(mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) + "}";
  line(out);
  return 0;
}

int window(Display* d, const std::string& title) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 400, 300, 0, 0, 0xFFFFFF);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  XStoreName(d, w, title.c_str());
  long pid = long(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSelectInput(d, w, FocusChangeMask);
  XMapWindow(d, w);
  XSync(d, False);
  line(R"({"id":)" + std::to_string(w) + "}");
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == FocusIn) line(R"({"focus":true})");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "vintrel-x11-test: can't open the display (set DISPLAY)\n");
    return 1;
  }
  if (cmd == "record" && argc == 2) return record(d);
  if (cmd == "held" && argc == 2) return held(d);
  if (cmd == "window" && argc == 3) return window(d, argv[2]);
  if ((cmd == "local-move" && argc == 4) || (cmd == "local-key" && argc == 3)) {
    if (!beLocalUser(d)) {
      std::fprintf(stderr, "vintrel-x11-test: no second master device\n");
      return 1;
    }
    if (cmd == "local-move") {
      XTestFakeMotionEvent(d, DefaultScreen(d), std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    } else {
      unsigned k = unsigned(std::atoi(argv[2]));
      XTestFakeKeyEvent(d, k, True, CurrentTime);
      XTestFakeKeyEvent(d, k, False, CurrentTime);
    }
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }
  return usage();
}
