#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"
#include "cmd/vintrel/clipboard_x11.h"

// Xlib's macros (Status, None, Bool...) come last, and Status goes: it
// is the project's error type here.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace vintrel::cli {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Each step of reading another program's copy must come within this.
constexpr auto kReadStep = 5s;
// A program that stops taking the pieces of a large answer is given up.
constexpr auto kServeStep = 30s;
constexpr auto kIdleWake = 1s;

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

int displayGone(Display*) {
  static constexpr char kText[] = "vintrel: the X display went away\n";
  [[maybe_unused]] auto n = ::write(2, kText, sizeof kText - 1);
  ::_exit(1);
}

std::string latin1ToUTF8(std::string_view in) {
  std::string out;
  for (unsigned char c : in) base::detail::appendUtf8(out, c);
  return out;
}

std::string utf8ToLatin1(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    auto r = base::detail::decodeUtf8(in.substr(i));
    out += r.valid && r.rune < 256 ? char(r.rune) : '?';
    i += r.size;
  }
  return out;
}

}  // namespace

struct x11Clipboard::impl {
  Display* dpy = nullptr;
  Window win = 0;
  int fixesEvent = 0;
  Atom clipboard = None, targets = None, utf8 = None, text = None, textPlain = None, png = None, incr = None,
       prop = None, hint = None;
  base::EventFd wake;

  std::mutex mu;
  std::optional<clipContent> pending;  // to own, from set()

  // What this program owns (run's thread only).
  bool owning = false;
  std::shared_ptr<const std::string> ownedText, ownedPNG;

  // Reading another program's copy.
  enum class stage { idle, targets, data, incr };
  stage rs = stage::idle;
  Atom readTarget = None;
  std::string buf;
  bool again = false;
  steady::time_point readBy;

  // Large answers under way (INCR).
  struct outgoing {
    Window w;
    Atom prop;
    Atom type;
    std::shared_ptr<const std::string> data;
    size_t off = 0;
    steady::time_point by;
  };
  std::vector<outgoing> outs;

  ~impl() {
    if (dpy) XCloseDisplay(dpy);
  }

  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

  // A property of our window, read whole (up to kMaxSelection bytes) and
  // deleted: its type and bytes.
  std::pair<Atom, std::string> takeProperty() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long longs = long(kMaxSelection / 4 + 1);
    if (XGetWindowProperty(dpy, win, prop, 0, longs, True, AnyPropertyType, &type, &format, &n, &after, &data) !=
        Success)
      return {None, ""};
    std::string out;
    if (data && format == 8) out.assign(reinterpret_cast<char*>(data), n);
    if (data && format == 32) {
      // Xlib hands 32-bit items over as longs.
      for (unsigned long i = 0; i < n; i++) {
        long v = reinterpret_cast<long*>(data)[i];
        out.append(reinterpret_cast<char*>(&v), sizeof v);
      }
    }
    if (data) XFree(data);
    // More than we take: what we have is enough to tell it is too big.
    if (after > 0) out.resize(std::max(out.size(), kMaxSelection), '\0');
    return {type, out};
  }

  void startRead() {
    if (rs != stage::idle) {
      again = true;
      return;
    }
    rs = stage::targets;
    buf.clear();
    XConvertSelection(dpy, clipboard, targets, prop, win, CurrentTime);
    readBy = steady::now() + kReadStep;
  }

  void finishRead(bool ok, const std::function<void(clipContent)>& copied) {
    stage was = rs;
    rs = stage::idle;
    if (ok && (was == stage::data || was == stage::incr) && !buf.empty()) {
      clipContent c;
      if (readTarget == png) {
        c.png = std::move(buf);
      } else if (readTarget == XA_STRING) {
        c.text = latin1ToUTF8(buf);
      } else {
        c.text = std::move(buf);
      }
      buf.clear();
      copied(std::move(c));
    }
    if (again) {
      again = false;
      startRead();
    }
  }

  void onSelectionNotify(const XSelectionEvent& e, const std::function<void(clipContent)>& copied) {
    if (e.requestor != win || e.selection != clipboard || rs == stage::idle) return;
    if (e.property == None) return finishRead(false, copied);
    if (rs == stage::targets) {
      auto [type, raw] = takeProperty();
      std::vector<Atom> offered;
      for (size_t i = 0; i + sizeof(long) <= raw.size(); i += sizeof(long)) {
        long v;
        std::memcpy(&v, raw.data() + i, sizeof v);
        offered.push_back(Atom(v));
      }
      auto has = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
      // A password manager's copy stays here, without a word.
      if (has(hint)) return finishRead(false, copied);
      readTarget = None;
      for (Atom a : {utf8, textPlain, Atom(XA_STRING), png})
        if (has(a)) {
          readTarget = a;
          break;
        }
      if (readTarget == None) return finishRead(false, copied);
      rs = stage::data;
      XConvertSelection(dpy, clipboard, readTarget, prop, win, CurrentTime);
      readBy = steady::now() + kReadStep;
      return;
    }
    if (rs == stage::data) {
      auto [type, data] = takeProperty();
      if (type == incr) {
        // Deleting the property (done) asks for the first piece.
        rs = stage::incr;
        buf.clear();
        readBy = steady::now() + kReadStep;
        return;
      }
      buf = std::move(data);
      finishRead(true, copied);
    }
  }

  void onProperty(const XPropertyEvent& e, const std::function<void(clipContent)>& copied) {
    if (e.window == win) {
      if (e.atom != prop || e.state != PropertyNewValue || rs != stage::incr) return;
      auto [type, piece] = takeProperty();
      if (piece.empty()) return finishRead(true, copied);
      if (buf.size() < kMaxSelection) buf += piece.substr(0, kMaxSelection - buf.size());
      readBy = steady::now() + kReadStep;
      return;
    }
    if (e.state != PropertyDelete) return;
    for (auto it = outs.begin(); it != outs.end(); ++it) {
      if (it->w != e.window || it->prop != e.atom) continue;
      size_t n = std::min(kIncrChunk, it->data->size() - it->off);
      XChangeProperty(dpy, it->w, it->prop, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->off), int(n));
      it->off += n;
      it->by = steady::now() + kServeStep;
      // The empty piece after the last ends it.
      if (n == 0) {
        XSelectInput(dpy, it->w, NoEventMask);
        outs.erase(it);
      }
      return;
    }
  }

  void onRequest(const XSelectionRequestEvent& r) {
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.display = dpy;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    Atom where = r.property != None ? r.property : r.target;
    auto put = [&](std::shared_ptr<const std::string> data, Atom type) {
      if (data->size() > kIncrAbove) {
        XSelectInput(dpy, r.requestor, PropertyChangeMask);
        long size = long(data->size());
        XChangeProperty(dpy, r.requestor, where, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
        std::erase_if(outs, [&](const outgoing& o) { return o.w == r.requestor && o.prop == where; });
        outs.push_back(outgoing{r.requestor, where, type, std::move(data), 0, steady::now() + kServeStep});
      } else {
        XChangeProperty(dpy, r.requestor, where, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), int(data->size()));
      }
      n.property = where;
    };
    if (owning && r.selection == clipboard) {
      bool isText = ownedText != nullptr;
      if (r.target == targets) {
        std::vector<long> list = {long(targets)};
        if (isText) {
          for (Atom a : {utf8, textPlain, text, Atom(XA_STRING)}) list.push_back(long(a));
        } else if (ownedPNG) {
          list.push_back(long(png));
        }
        XChangeProperty(dpy, r.requestor, where, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
        n.property = where;
      } else if (isText && (r.target == utf8 || r.target == textPlain || r.target == text)) {
        put(ownedText, r.target == text ? utf8 : r.target);
      } else if (isText && r.target == XA_STRING) {
        put(std::make_shared<const std::string>(utf8ToLatin1(*ownedText)), XA_STRING);
      } else if (ownedPNG && r.target == png) {
        put(ownedPNG, png);
      }
    }
    XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
  }

  void own(const clipContent& c) {
    ownedText = c.png.empty() ? std::make_shared<const std::string>(c.text) : nullptr;
    ownedPNG = c.png.empty() ? nullptr : std::make_shared<const std::string>(c.png);
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    owning = XGetSelectionOwner(dpy, clipboard) == win;
  }

  void handle(XEvent& ev, const std::function<void(clipContent)>& copied) {
    if (ev.type == fixesEvent + XFixesSelectionNotify) {
      auto& f = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (f.selection == clipboard && f.owner != None && f.owner != win) startRead();
      return;
    }
    switch (ev.type) {
      case SelectionNotify: onSelectionNotify(ev.xselection, copied); break;
      case PropertyNotify: onProperty(ev.xproperty, copied); break;
      case SelectionRequest: onRequest(ev.xselectionrequest); break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard) {
          owning = false;
          ownedText.reset();
          ownedPNG.reset();
        }
        break;
      default: break;
    }
  }

  // Gives up on steps that never came; the time to the next one.
  int expire(const std::function<void(clipContent)>& copied) {
    auto now = steady::now();
    auto next = now + kIdleWake;
    if (rs != stage::idle) {
      if (now >= readBy) {
        finishRead(false, copied);
      } else {
        next = std::min(next, readBy);
      }
    }
    std::erase_if(outs, [&](const outgoing& o) { return now >= o.by; });
    for (const auto& o : outs) next = std::min(next, o.by);
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
  }
};

x11Clipboard::x11Clipboard(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
x11Clipboard::~x11Clipboard() = default;

base::Result<std::unique_ptr<x11Clipboard>> x11Clipboard::open(const std::string& display) {
  auto i = std::make_unique<impl>();
  i->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!i->dpy) {
    const char* env = std::getenv("DISPLAY");
    std::string name = !display.empty() ? display : env ? env : "";
    if (name.empty()) return base::failf("no X display: run this in a desktop session (DISPLAY isn't set)");
    return base::failf("can't open the X display {}: run this in a desktop session", name);
  }
  // A window that has gone away while we answered it is no error of ours.
  XSetErrorHandler(ignoreErrors);
  XSetIOErrorHandler(displayGone);
  int err = 0;
  if (!XFixesQueryExtension(i->dpy, &i->fixesEvent, &err))
    return base::failf("the X display has no XFixes extension, which the clipboard needs");
  i->win = XCreateSimpleWindow(i->dpy, DefaultRootWindow(i->dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(i->dpy, i->win, PropertyChangeMask);
  i->clipboard = i->atom("CLIPBOARD");
  i->targets = i->atom("TARGETS");
  i->utf8 = i->atom("UTF8_STRING");
  i->text = i->atom("TEXT");
  i->textPlain = i->atom("text/plain;charset=utf-8");
  i->png = i->atom("image/png");
  i->incr = i->atom("INCR");
  i->prop = i->atom("VINTREL_CLIPBOARD");
  i->hint = i->atom(kPasswordHint);
  XFixesSelectSelectionInput(i->dpy, i->win, i->clipboard, XFixesSetSelectionOwnerNotifyMask);
  XFlush(i->dpy);
  return std::unique_ptr<x11Clipboard>(new x11Clipboard(std::move(i)));
}

void x11Clipboard::set(clipContent c) {
  {
    std::lock_guard l(impl_->mu);
    impl_->pending = std::move(c);
  }
  impl_->wake.set();
}

base::Status x11Clipboard::run(const base::Context& ctx, const std::function<void(clipContent)>& copied) {
  impl& x = *impl_;
  auto reg = ctx.onCancel([&x] { x.wake.set(); });
  // Named once it serves, so others can tell it is there.
  XStoreName(x.dpy, x.win, kWindowName);
  for (;;) {
    if (ctx.done()) return {};
    std::optional<clipContent> mine;
    {
      std::lock_guard l(x.mu);
      mine.swap(x.pending);
    }
    if (mine) x.own(*mine);
    while (XPending(x.dpy) > 0) {
      XEvent ev;
      XNextEvent(x.dpy, &ev);
      x.handle(ev, copied);
    }
    int wait = x.expire(copied);
    XFlush(x.dpy);
    pollfd p[2] = {{ConnectionNumber(x.dpy), POLLIN, 0}, {x.wake.fd(), POLLIN, 0}};
    if (::poll(p, 2, wait) < 0 && errno != EINTR) return base::fail(base::sysError("poll", errno));
    if (p[1].revents) x.wake.clear();
  }
}

}  // namespace vintrel::cli
