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

// An image header over memory we own; XDestroyImage would free the data.
struct imageHeader {
  XImage* img = nullptr;
  ~imageHeader() {
    if (!img) return;
    img->data = nullptr;
    XDestroyImage(img);
  }
};

// A channel that is a whole byte of a 32-bit pixel, as on every 24-bit
// visual: the sums below skip the general conversion then.
bool wholeByte(const channel& c) { return c.bits == 8 && c.shift % 8 == 0 && c.shift <= 24; }

}  // namespace

// One segment the X server copies grabs into, kept attached between them:
// a fresh one per grab (made, attached, faulted in on both sides, torn
// down) cost more than reading the pixels.
struct Screens::segment {
  Display* d;
  XShmSegmentInfo info{};
  size_t size = 0;
  bool attached = false;
  explicit segment(Display* d) : d(d) {}
  ~segment() {
    if (attached) XShmDetach(d, &info);
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(info.shmaddr);
  }
};

Screens::Screens(Conn c) : conn_(std::move(c)) {}

Screens::~Screens() {
  std::lock_guard l(mu_);
  seg_.reset();
}

size_t Screens::segmentsMade() {
  std::lock_guard l(mu_);
  return segmentsMade_;
}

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
  Visual* v = DefaultVisual(d, scr);
  imageHeader h0;
  XImage* img = nullptr;
  XImage* plain = nullptr;
  if (shm_) {
    // A server that can't reach our segment (another machine) fails it.
    bool ok = false;
    ok = conn_.checked([&] {
      XShmSegmentInfo probe{};
      h0.img = XShmCreateImage(d, v, unsigned(DefaultDepth(d, scr)), ZPixmap, nullptr, &probe, unsigned(r.W),
                               unsigned(r.H));
      if (!h0.img) return;
      size_t need = size_t(h0.img->bytes_per_line) * size_t(r.H);
      if (!seg_ || seg_->size < need) {
        seg_.reset();
        auto s = std::make_unique<segment>(d);
        s->info.shmid = ::shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
        if (s->info.shmid < 0) return;
        s->info.shmaddr = static_cast<char*>(::shmat(s->info.shmid, nullptr, 0));
        // Removed once both sides let go of it, so nothing outlives a crash.
        ::shmctl(s->info.shmid, IPC_RMID, nullptr);
        if (s->info.shmaddr == reinterpret_cast<char*>(-1)) return;
        s->info.readOnly = False;
        if (!XShmAttach(d, &s->info)) return;
        s->attached = true;
        s->size = need;
        seg_ = std::move(s);
        segmentsMade_++;
      }
      h0.img->obdata = reinterpret_cast<char*>(&seg_->info);
      h0.img->data = seg_->info.shmaddr;
      ok = XShmGetImage(d, DefaultRootWindow(d), h0.img, r.X, r.Y, AllPlanes);
    }) && ok;
    if (ok) {
      img = h0.img;
    } else {
      seg_.reset();  // made again next time, in case the server let go of it
    }
  }
  if (!img) {
    plain = XGetImage(d, DefaultRootWindow(d), r.X, r.Y, unsigned(r.W), unsigned(r.H), AllPlanes, ZPixmap);
    if (!plain) return base::fail(base::Error("thumbnail: the X server gave no image of the screen"));
    img = plain;
  }
  struct freeImage {
    XImage* p;
    ~freeImage() {
      if (p) XDestroyImage(p);
    }
  } plainOwner{plain};
  channel red(v->red_mask), green(v->green_mask), blue(v->blue_mask);
  const bool fast = img->bits_per_pixel == 32 && wholeByte(red) && wholeByte(green) && wholeByte(blue);
  // Each thumbnail pixel is the mean of its box of screen pixels; the rows
  // are read left to right, each pixel into its box's sums.
  std::vector<std::pair<int, int>> cols(static_cast<size_t>(w));
  for (int tx = 0; tx < w; tx++) {
    int sx0 = tx * r.W / w, sx1 = std::max((tx + 1) * r.W / w, sx0 + 1);
    cols[size_t(tx)] = {sx0, std::min(sx1, r.W)};
  }
  const auto nw = static_cast<size_t>(w);
  std::vector<uint64_t> sr(nw), sg(nw), sb(nw), n(nw);
  std::vector<uint8_t> out(size_t(w) * size_t(h));
  for (int ty = 0; ty < h; ty++) {
    int sy0 = ty * r.H / h, sy1 = std::max((ty + 1) * r.H / h, sy0 + 1);
    std::fill(sr.begin(), sr.end(), 0);
    std::fill(sg.begin(), sg.end(), 0);
    std::fill(sb.begin(), sb.end(), 0);
    std::fill(n.begin(), n.end(), 0);
    for (int y = sy0; y < sy1 && y < r.H; y++) {
      const auto* row = reinterpret_cast<const uint32_t*>(img->data + size_t(y) * size_t(img->bytes_per_line));
      for (size_t b = 0; b < cols.size(); b++) {
        auto [x0, x1] = cols[b];
        uint64_t cr = 0, cg = 0, cb = 0;
        if (fast) {
          for (int x = x0; x < x1; x++) {
            uint32_t px = row[x];
            cr += (px >> red.shift) & 0xFF;
            cg += (px >> green.shift) & 0xFF;
            cb += (px >> blue.shift) & 0xFF;
          }
        } else {
          for (int x = x0; x < x1; x++) {
            unsigned long px = XGetPixel(img, x, y);
            cr += red(px);
            cg += green(px);
            cb += blue(px);
          }
        }
        sr[b] += cr;
        sg[b] += cg;
        sb[b] += cb;
        n[b] += uint64_t(std::max(x1 - x0, 0));
      }
    }
    for (int tx = 0; tx < w; tx++) {
      uint64_t c = std::max<uint64_t>(n[size_t(tx)], 1);
      out[size_t(ty) * size_t(w) + size_t(tx)] =
          grey(uint32_t(sr[size_t(tx)] / c), uint32_t(sg[size_t(tx)] / c), uint32_t(sb[size_t(tx)] / c));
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
