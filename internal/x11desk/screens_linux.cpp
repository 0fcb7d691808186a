#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>

#include "x11desk/screens.h"

// Xlib last: its macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace vintrel::x11desk {

namespace {

// The byte of one colour channel of a pixel, from the visual's mask.
struct channel {
  unsigned long mask;
  int shift, bits;
  explicit channel(unsigned long m) : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
  uint32_t operator()(unsigned long px) const {
    uint32_t v = uint32_t((px & mask) >> shift);
    return bits >= 8 ? v >> (bits - 8) : (bits ? v * 255 / ((1u << bits) - 1) : 0);
  }
};

// A grab of part of the root window, through shared memory where the
// server offers it (no copy through the socket), else XGetImage.
struct grab {
  XImage* img = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  Display* d;
  explicit grab(Display* d) : d(d) {}
  ~grab() {
    if (attached) XShmDetach(d, &shm);
    if (img) XDestroyImage(img);
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(shm.shmaddr);
  }
  bool viaShm(const screenRect& r) {
    int scr = DefaultScreen(d);
    img = XShmCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, nullptr, &shm,
                          unsigned(r.W), unsigned(r.H));
    if (!img) return false;
    shm.shmid = ::shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(r.H), IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    shm.shmaddr = img->data = static_cast<char*>(::shmat(shm.shmid, nullptr, 0));
    // Removed once both sides let go of it, so nothing outlives a crash.
    ::shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) return false;
    shm.readOnly = False;
    if (!XShmAttach(d, &shm)) return false;
    attached = true;
    return XShmGetImage(d, DefaultRootWindow(d), img, r.X, r.Y, AllPlanes);
  }
  bool viaRequest(const screenRect& r) {
    img = XGetImage(d, DefaultRootWindow(d), r.X, r.Y, unsigned(r.W), unsigned(r.H), AllPlanes, ZPixmap);
    return img != nullptr;
  }
};

}  // namespace

base::Result<std::unique_ptr<Screens>> Screens::open(const std::string& name) {
  VASSIGN(Conn c, Conn::open(name));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(c.get(), &ev, &err) || !XRRQueryVersion(c.get(), &major, &minor) ||
      major * 100 + minor < 105)
    return base::fail(base::Error("read monitors: the X server lacks RandR 1.5"));
  std::unique_ptr<Screens> s(new Screens(std::move(c)));
  s->shm_ = XShmQueryExtension(s->conn_.get());
  return s;
}

std::vector<display> Screens::displays() {
  std::lock_guard l(mu_);
  return displaysLocked();
}

std::vector<display> Screens::displaysLocked() {
  Display* d = conn_.get();
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  std::vector<display> out;
  for (int i = 0; m && i < n; i++)
    out.push_back({{m[i].x, m[i].y, m[i].width, m[i].height}, bool(m[i].primary)});
  if (m) XRRFreeMonitors(m);
  return out;
}

base::Result<std::vector<uint8_t>> Screens::thumbnail(const screenRect& rect, int w, int h) {
  std::lock_guard l(mu_);
  return thumbnailLocked(rect, w, h);
}

base::Result<std::vector<uint8_t>> Screens::thumbnailLocked(const screenRect& rect, int w, int h) {
  if (w < 1 || h < 1 || w > kMaxThumb || h > kMaxThumb) return base::failf("thumbnail: size {}x{} out of range", w, h);
  Display* d = conn_.get();
  int scr = DefaultScreen(d);
  // Only the part of rect that lies on the root window can be read.
  int x0 = std::max(rect.X, 0), y0 = std::max(rect.Y, 0);
  int x1 = std::min(rect.X + rect.W, DisplayWidth(d, scr)), y1 = std::min(rect.Y + rect.H, DisplayHeight(d, scr));
  if (x1 <= x0 || y1 <= y0) return base::failf("thumbnail: {}x{}{:+}{:+} lies off the screen", rect.W, rect.H, rect.X, rect.Y);
  screenRect r{x0, y0, x1 - x0, y1 - y0};
  grab g(d);
  bool ok = false;
  if (shm_) {
    // A server that can't reach our segment (another machine) fails it.
    ok = conn_.checked([&] { ok = g.viaShm(r); }) && ok;
  }
  if (!ok) {
    grab plain(d);
    std::swap(g.img, plain.img);  // drops a half-made shared image
    ok = g.viaRequest(r);
  }
  if (!ok) return base::fail(base::Error("thumbnail: the X server gave no image of the screen"));
  Visual* v = DefaultVisual(d, scr);
  channel red(v->red_mask), green(v->green_mask), blue(v->blue_mask);
  // Each thumbnail pixel is the mean of its box of screen pixels.
  std::vector<uint8_t> out(size_t(w) * size_t(h));
  const bool fast = g.img->bits_per_pixel == 32;
  for (int ty = 0; ty < h; ty++) {
    int sy0 = ty * r.H / h, sy1 = std::max((ty + 1) * r.H / h, sy0 + 1);
    for (int tx = 0; tx < w; tx++) {
      int sx0 = tx * r.W / w, sx1 = std::max((tx + 1) * r.W / w, sx0 + 1);
      uint64_t sr = 0, sg = 0, sb = 0, n = 0;
      for (int y = sy0; y < sy1 && y < r.H; y++) {
        const auto* row = reinterpret_cast<const uint32_t*>(g.img->data + size_t(y) * size_t(g.img->bytes_per_line));
        for (int x = sx0; x < sx1 && x < r.W; x++) {
          unsigned long px = fast ? row[x] : XGetPixel(g.img, x, y);
          sr += red(px);
          sg += green(px);
          sb += blue(px);
          n++;
        }
      }
      n = std::max<uint64_t>(n, 1);
      out[size_t(ty) * size_t(w) + size_t(tx)] = grey(uint32_t(sr / n), uint32_t(sg / n), uint32_t(sb / n));
    }
  }
  return out;
}

std::optional<screenRect> Screens::matchScreen(const std::vector<uint8_t>& gray, int w, int h) {
  if (w < 1 || h < 1 || w > kMaxThumb || h > kMaxThumb || gray.size() != size_t(w) * size_t(h)) return std::nullopt;
  std::lock_guard l(mu_);
  auto ds = displaysLocked();
  if (ds.size() < 2) return std::nullopt;
  std::vector<std::vector<uint8_t>> thumbs;
  for (const auto& m : ds) {
    auto t = thumbnailLocked(m.rect, w, h);
    thumbs.push_back(t ? std::move(*t) : std::vector<uint8_t>{});  // an unreadable monitor never wins
  }
  auto i = closest(thumbs, gray);
  if (!i) return std::nullopt;
  return ds[*i].rect;
}

desktopPoint Screens::toDesktop(const std::optional<screenRect>& rect, double fx, double fy) {
  std::lock_guard l(mu_);
  Display* d = conn_.get();
  int scr = DefaultScreen(d);
  int32_t dw = DisplayWidth(d, scr), dh = DisplayHeight(d, scr);
  screenRect r{0, 0, dw, dh};
  if (rect) {
    r = *rect;
  } else {
    // The primary monitor need not be at 0,0 on X11.
    auto ds = displaysLocked();
    auto p = std::find_if(ds.begin(), ds.end(), [](const display& m) { return m.Primary; });
    if (p != ds.end())
      r = p->rect;
    else if (!ds.empty())
      r = ds.front().rect;
  }
  return pointIn(r, fx, fy, dw, dh);
}

}  // namespace vintrel::x11desk
