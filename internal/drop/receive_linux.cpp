#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "drop/drop.h"
#include "http/url.h"

namespace vintrel::drop {

namespace {

constexpr size_t kChunk = 256 << 10;

const base::Sentinel ErrCutShort{"the file was cut short"};
const base::Sentinel ErrTooMany{"too many files with that name"};

class fdGuard {
 public:
  explicit fdGuard(int fd = -1) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error.
  int closeNow() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Opens name inside dirfd with no way out of it: no "..", no absolute
// path, no symbolic link on the way or at the end.
int openBeneath(int dirfd, const std::string& name, int flags, mode_t mode) {
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC | O_NOFOLLOW);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = int(::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  // Kernels before 5.6: names here are single components, which
  // O_NOFOLLOW alone keeps inside.
  if (name.find('/') != std::string::npos || name == ".." || name == ".") {
    errno = EXDEV;
    return -1;
  }
  return ::openat(dirfd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

base::Error sysErr(std::string_view op, int err) { return base::sysError(op, err); }

// The receive folder, created in its parent when missing.
base::Result<int> openRoot(std::string dir, const std::optional<Owner>& owner) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return base::fail(base::Error("no folder to save files in"));
  size_t slash = dir.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
  fdGuard pfd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (pfd.get() < 0) return base::fail(sysErr("open " + parent, errno));
  if (::mkdirat(pfd.get(), base.c_str(), 0755) == 0) {
    if (owner) (void)::fchownat(pfd.get(), base.c_str(), owner->UID, owner->GID, AT_SYMLINK_NOFOLLOW);
  } else if (errno != EEXIST) {
    return base::fail(sysErr("mkdir " + dir, errno));
  }
  // The folder itself may be a link the user made (to another disk).
  int fd = ::openat(pfd.get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(sysErr("open " + dir, errno));
  return fd;
}

constexpr std::string_view kPartPrefix = ".incoming-";
constexpr std::string_view kPartSuffix = ".part";

bool isPartName(std::string_view n) {
  if (!n.starts_with(kPartPrefix) || !n.ends_with(kPartSuffix)) return false;
  std::string_view hex = n.substr(kPartPrefix.size(), n.size() - kPartPrefix.size() - kPartSuffix.size());
  return hex.size() == 16 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What this process's receives under way hold, each listed for as long as
// its entry lives. One lock covers the list, so a look at the others and
// what follows from it (adding one, removing a file) are one step.
template <class T>
class registry {
 public:
  using list = std::list<T>;

  // Takes its item off the list when it goes.
  class entry {
   public:
    entry(registry* r, typename list::iterator it) : r_(r), it_(it) {}
    entry(entry&& o) noexcept : r_(std::exchange(o.r_, nullptr)), it_(o.it_) {}
    entry& operator=(entry&&) = delete;
    ~entry() {
      if (r_) r_->remove(it_);
    }
    T& operator*() const { return *it_; }

   private:
    registry* r_;
    typename list::iterator it_;
  };

  // Runs fn over the items under the lock.
  template <class F>
  auto read(F&& fn) {
    std::lock_guard l(mu_);
    return fn(std::as_const(items_));
  }
  // Lists T(args...) if ok(items) holds, in the same step.
  template <class F, class... A>
  std::optional<entry> addIf(F&& ok, A&&... args) {
    std::lock_guard l(mu_);
    if (!ok(std::as_const(items_))) return std::nullopt;
    items_.emplace_front(std::forward<A>(args)...);
    return std::optional<entry>(std::in_place, this, items_.begin());
  }
  template <class... A>
  entry add(A&&... args) {
    return *addIf([](const list&) { return true; }, std::forward<A>(args)...);
  }

 private:
  void remove(typename list::iterator it) {
    std::lock_guard l(mu_);
    items_.erase(it);
  }
  std::mutex mu_;
  list items_;
};

// A part file under way: its folder and its name. A name is listed before
// its file is created.
using partKey = std::tuple<dev_t, ino_t, std::string>;

registry<partKey>& partsUnderWay() {
  static registry<partKey> r;
  return r;
}

// Removes the part files in the folder that no receive here is writing.
size_t sweepParts(int dirfd) {
  struct stat dst {};
  if (::fstat(dirfd, &dst) != 0) return 0;
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return 0;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return 0;
  }
  size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (!isPartName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    partKey k{dst.st_dev, dst.st_ino, e->d_name};
    removed += partsUnderWay().read([&](const auto& parts) {
      return std::ranges::find(parts, k) == parts.end() && ::unlinkat(dirfd, e->d_name, 0) == 0;
    });
  }
  ::closedir(d);
  return removed;
}

// Lists a part file as under way for as long as it lives.
std::optional<registry<partKey>::entry> listPart(int dirfd, std::string name) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return std::nullopt;
  return partsUnderWay().add(st.st_dev, st.st_ino, std::move(name));
}

base::Result<std::string> tempName() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) return base::fail(sysErr("getrandom", errno));
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return std::string(kPartPrefix) + hex + std::string(kPartSuffix);
}

// The room a drop under way still needs: what it announced and hasn't
// written yet, on its file system. Against its own machine's later drops
// it counts whole, so one machine can't start more at once than fits (and
// each is refused before it sends anything). Against other machines' it
// counts no more than kRoomAhead: what was only announced can't keep them
// out, so a machine that announces the disk and sends slowly holds nothing
// it didn't send. A drop that then meets a full disk is refused there.
constexpr uint64_t kRoomAhead = 1 << 20;

struct hold {
  dev_t dev;
  std::string source;
  std::atomic<uint64_t> left;
};

registry<hold>& inFlightDrops() {
  static registry<hold> r;
  return r;
}

// A hold of size bytes on dev for source, given back however the drop
// ends, when free (less what the others still need) covers it; else what
// is left for it.
std::variant<registry<hold>::entry, uint64_t> reserveRoom(dev_t dev, std::optional<uint64_t> free,
                                                          const std::string& source, uint64_t size) {
  uint64_t room = 0;
  auto h = inFlightDrops().addIf(
      [&](const auto& holds) {
        if (!free) return true;
        uint64_t taken = 0;
        for (const auto& o : holds)
          if (o.dev == dev) taken += o.source == source ? o.left.load() : std::min(o.left.load(), kRoomAhead);
        room = *free > taken ? *free - taken : 0;
        return room >= size;
      },
      dev, source, size);
  if (!h) return room;
  return std::move(*h);
}

// n more bytes are on disk (or holes): the hold shrinks by as much.
void wrote(hold& h, uint64_t n) { h.left -= std::min(n, h.left.load()); }

// The disk filled up under a drop.
const base::Sentinel ErrNoRoom{"there isn't room for it here"};

bool allZero(const char* p, size_t n) {
  static const std::vector<char> zeros(kChunk, 0);
  return std::memcmp(p, zeros.data(), n) == 0;
}

// Copies exactly want bytes of the body into fd; runs of zeros become
// holes, so a sparse file stays sparse.
base::Status copyBody(http::BodyReader& body, int fd, uint64_t want, hold& room) {
  std::vector<char> buf(kChunk);
  uint64_t off = 0;
  while (off < want) {
    // Fill the buffer whole where the body allows, so holes line up.
    size_t fill = 0;
    size_t goal = size_t(std::min<uint64_t>(buf.size(), want - off));
    while (fill < goal) {
      auto n = body.read(buf.data() + fill, goal - fill);
      if (!n && n.error().is(http::ErrUnexpectedEOF)) return base::fail(ErrCutShort);
      if (!n) return base::fail(std::move(n).error());
      if (*n == 0) return base::fail(ErrCutShort);
      fill += *n;
    }
    if (!allZero(buf.data(), fill)) {
      for (size_t w = 0; w < fill;) {
        ssize_t n = ::pwrite(fd, buf.data() + w, fill - w, off_t(off + w));
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == ENOSPC || errno == EDQUOT) return base::fail(ErrNoRoom);
          return base::fail(sysErr("write", errno));
        }
        w += size_t(n);
      }
    }
    off += fill;
    wrote(room, fill);
  }
  if (::ftruncate(fd, off_t(want)) < 0) {
    if (errno == ENOSPC || errno == EDQUOT) return base::fail(ErrNoRoom);
    return base::fail(sysErr("truncate", errno));
  }
  return {};
}

// Gives the finished temporary file the first free name of the series
// "name", "stem (2).ext" ... "stem (999).ext"; never replaces a file.
base::Result<std::string> place(int dirfd, const std::string& tmp, const std::string& name) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int i = 1; i <= kMaxNumbered; i++) {
    std::string cand = i == 1 ? name : fmt::format("{} ({}){}", stem, i, ext);
    if (::renameat2(dirfd, tmp.c_str(), dirfd, cand.c_str(), RENAME_NOREPLACE) == 0) return cand;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return base::fail(sysErr("rename", errno));
    // A file system without a no-replace rename: a hard link, which fails
    // on an existing name, then the temporary name goes.
    if (::linkat(dirfd, tmp.c_str(), dirfd, cand.c_str(), 0) == 0) {
      (void)::unlinkat(dirfd, tmp.c_str(), 0);
      return cand;
    }
    if (errno == EEXIST) continue;
    // Without hard links either: claim the name with an empty file first.
    int fd = openBeneath(dirfd, cand, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::fail(sysErr("create " + cand, errno));
    }
    ::close(fd);
    if (::renameat(dirfd, tmp.c_str(), dirfd, cand.c_str()) != 0) {
      int err = errno;
      (void)::unlinkat(dirfd, cand.c_str(), 0);
      return base::fail(sysErr("rename", err));
    }
    return cand;
  }
  return base::fail(ErrTooMany);
}

void answer(http::ServerResponse& res, int status, std::string_view text) {
  res.text(status, std::string(text) + "\n");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
}

// The request's body when the server didn't stream it.
class heldBody final : public http::BodyReader {
 public:
  explicit heldBody(const http::ServerRequest& req) : body_(req.body) {
    std::string cl = req.headers.get("Content-Length");
    if (!cl.empty()) len_ = std::stoull(cl);
  }
  std::optional<uint64_t> length() const override { return len_; }
  base::Result<size_t> read(void* p, size_t n) override {
    n = std::min(n, body_.size() - off_);
    std::memcpy(p, body_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  const std::string& body_;
  size_t off_ = 0;
  std::optional<uint64_t> len_;
};

}  // namespace

std::function<std::optional<uint64_t>(int)> freeBytes = [](int dirfd) -> std::optional<uint64_t> {
  struct statvfs vfs {};
  if (::fstatvfs(dirfd, &vfs) != 0) return std::nullopt;
  return uint64_t(vfs.f_bavail) * vfs.f_frsize;
};

std::string sizeText(int64_t n) {
  if (n >= (int64_t(1) << 30)) return fmt::format("{:.1f} GB", double(n) / double(int64_t(1) << 30));
  if (n >= (int64_t(1) << 20)) return fmt::format("{:.1f} MB", double(n) / double(int64_t(1) << 20));
  if (n >= 1024) return fmt::format("{:.0f} KB", double(n) / 1024);
  return fmt::format("{} bytes", n);
}

size_t SweepParts(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = sweepParts(fd);
  ::close(fd);
  return n;
}

bool Streams(const http::ServerRequest& req) { return req.method == "POST" && req.path == kPath; }

void Receiver::ServeHTTP(http::ServerRequest& req, http::ServerResponse& res) const {
  Admission who = Allow ? Allow(req.remote.ip) : Admission{};
  if (!who.ok) return answer(res, 403, who.refusal);

  std::string raw, name;
  if (http::pathUnescape(req.headers.get(std::string(kNameHeader)), raw)) name = CleanName(raw);
  if (name.empty()) return answer(res, 400, "the file needs a name");

  std::optional<heldBody> held;
  http::BodyReader* body = req.bodyReader;
  if (!body) body = &held.emplace(req);
  auto length = body->length();
  if (!length) return answer(res, 411, "say how big the file is (Content-Length)");
  if (*length > kMaxSize) return answer(res, 413, fmt::format("too big: files up to {} GB are taken", kMaxSizeGB));

  std::optional<vintrel::drop::Owner> owner = Owner ? Owner() : std::nullopt;
  auto dir = Dir ? Dir() : base::Result<std::string>(base::fail(base::Error("no folder to save files in")));
  if (!dir) return answer(res, 500, "can't save files here: " + dir.error().message());
  auto root = openRoot(*dir, owner);
  if (!root) return answer(res, 500, "can't save files here: " + root.error().message());
  fdGuard rootFd(*root);

  // Refuse at once what can't fit, rather than after the transfer.
  struct stat dirSt {};
  if (::fstat(rootFd.get(), &dirSt) != 0) return answer(res, 500, "can't save files here: " + sysErr("stat " + *dir, errno).message());
  auto noRoom = [&](uint64_t room) {
    answer(res, 507,
           fmt::format("didn't save it: there isn't room for {} here ({} free): make room on that computer, then send it "
                       "again",
                       sizeText(int64_t(*length)), sizeText(int64_t(room))));
  };
  auto reserved = reserveRoom(dirSt.st_dev, freeBytes(rootFd.get()), req.remote.ip, *length);
  if (auto* room = std::get_if<uint64_t>(&reserved)) return noRoom(*room);
  hold& space = *std::get<0>(reserved);

  // What receives killed midway left here goes first.
  sweepParts(rootFd.get());
  auto tmp = tempName();
  if (!tmp) return answer(res, 500, "can't save files here: " + tmp.error().message());
  auto listed = listPart(rootFd.get(), *tmp);
  fdGuard fd(openBeneath(rootFd.get(), *tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (fd.get() < 0) return answer(res, 500, "can't save files here: " + sysErr("create " + *tmp, errno).message());

  auto fail = [&](int status, const base::Error& e) {
    (void)::unlinkat(rootFd.get(), tmp->c_str(), 0);
    answer(res, status, "didn't save it: " + e.message());
  };
  if (auto ok = copyBody(*body, fd.get(), *length, space); !ok) {
    if (!ok.error().is(ErrNoRoom)) return fail(400, ok.error());
    (void)::unlinkat(rootFd.get(), tmp->c_str(), 0);
    res.closeConnection = true;
    return noRoom(freeBytes(rootFd.get()).value_or(0));
  }
  (void)::fchmod(fd.get(), 0644);
  if (owner) (void)::fchown(fd.get(), owner->UID, owner->GID);
  if (fd.closeNow() < 0) return fail(400, sysErr("close", errno));
  auto final = place(rootFd.get(), *tmp, name);
  if (!final) return fail(500, final.error());

  std::string folder = *dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string full = folder == "/" ? "/" + *final : folder + "/" + *final;
  if (Saved) Saved(full, who.label, *length);
  res.status = 204;
  res.headers.set(std::string(kSavedHeader), http::pathEscape(full));
}

}  // namespace vintrel::drop
