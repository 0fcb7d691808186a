#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/shares.h"
#include "base/text.h"
#include "daemon/access.h"
#include "daemon/desktop_handoff.h"
#include "daemon/handoff_wire.h"
#include "daemon/peer_port.h"
#include "http/socket.h"
#include "inputhelper/inputhelper.h"
#include "sys/proc_linux.h"

namespace vintrel::daemon {

namespace {

constexpr char kConnByte = 'c';
constexpr int kBacklog = 8;

// The inode of the other end of a connected Unix socket, through sock_diag.
base::Result<uint64_t> unixPeerInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::sysError("stat socket", errno));
  base::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.open()) return base::fail(base::sysError("sock_diag", errno));
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_UNIX;
  msg.req.udiag_states = ~0u;
  msg.req.udiag_ino = uint32_t(st.st_ino);
  msg.req.udiag_show = UDIAG_SHOW_PEER;
  msg.req.udiag_cookie[0] = msg.req.udiag_cookie[1] = ~0u;
  if (::send(nl.get(), &msg, sizeof msg, 0) < 0) return base::fail(base::sysError("sock_diag send", errno));
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n < 0) return base::fail(base::sysError("sock_diag recv", errno));
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) return base::failf("sock_diag: the socket is gone");
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    auto* m = reinterpret_cast<unix_diag_msg*>(NLMSG_DATA(h));
    int len = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof *m));
    for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == UNIX_DIAG_PEER) return uint64_t(*reinterpret_cast<uint32_t*>(RTA_DATA(a)));
  }
  return base::failf("sock_diag: no peer");
}

}  // namespace

std::string appRegistrant(const ucred& who, int fd) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", who.pid), ec).string();
  if (ec) return fmt::format("process {} is gone", who.pid);
  if (!installedApp(exe)) return fmt::format("{} isn't the installed Velmora app", exe);
  auto seat = inputhelper::activeSeatUser();
  if (!seat) return "no one is signed in at this computer's screen";
  if (seat->uid != who.uid)
    return fmt::format("run by uid {}, but the user at this computer's screen is uid {}", who.uid, seat->uid);
  if (std::string p = processProblem(who.pid, who.uid); !p.empty()) return p;
  // The process checked must be the one that holds the connection, not one
  // that took over its id meanwhile.
  auto peer = unixPeerInode(fd);
  if (!peer) return peer.error().message();
  if (!sys::holdsSocket(who.pid, *peer)) return fmt::format("process {} let go of the connection", who.pid);
  return "";
}

desktopHandoff::~desktopHandoff() { close(); }

base::Status desktopHandoff::open(const std::string& path) {
  close();
  VASSIGN(unixAddress a, unixAddr(path));
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::fail(base::sysError("socket", errno));
  ::unlink(path.c_str());
  // Any local program may knock; only the app is kept.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a.sa), sizeof a.sa) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(s, kBacklog) != 0) {
    int e = errno;
    ::close(s);
    ::unlink(path.c_str());
    return base::fail(base::sysError("listen " + path, e));
  }
  std::lock_guard l(mu_);
  path_ = path;
  listen_.reset(s);
  stop_.clear();
  try {
    acceptor_ = std::thread([this] { acceptLoop(); });
  } catch (const std::system_error& e) {
    listen_.reset();
    ::unlink(path.c_str());
    return base::failf("listen {}: no thread to take registrations: {}", path, e.what());
  }
  return {};
}

void desktopHandoff::close() {
  std::thread t;
  {
    std::lock_guard l(mu_);
    if (!acceptor_.joinable()) return;
    t = std::move(acceptor_);
    // The app sees the end at once, whatever it is doing.
    if (app_.open()) ::shutdown(app_.get(), SHUT_RDWR);
  }
  stop_.set();
  t.join();
  std::deque<given> left;
  {
    std::lock_guard l(mu_);
    ::unlink(path_.c_str());
    listen_.reset();
    readAcks();
    app_.reset();
    held_.reset();
    left = std::exchange(given_, {});
  }
  // The service is stopping: the answers reach the peers before the
  // tunnel goes.
  answer(std::move(left), kStopAnswersWait);
}

void desktopHandoff::acceptLoop() {
  int fd;
  {
    std::lock_guard l(mu_);
    fd = listen_.get();
  }
  for (;;) {
    int app = -1;
    int wait = -1;
    {
      std::lock_guard l(mu_);
      if (app_.open()) app = app_.get();
      if (!given_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(given_.front().by - std::chrono::steady_clock::now());
        wait = int(std::max<int64_t>(0, left.count()));
      }
    }
    // The app's socket brings its acknowledgements and its going.
    pollfd p[4] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}, {app, POLLIN | POLLRDHUP, 0}, {waiting_.fd(), POLLIN, 0}};
    if (::poll(p, 4, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (p[3].revents) waiting_.clear();
    std::deque<given> left;
    {
      std::lock_guard l(mu_);
      if (app >= 0 && app_.open() && app_.get() == app) {
        readAcks();
        bool gone = p[2].revents & (POLLRDHUP | POLLHUP | POLLERR);
        bool late = !given_.empty() && std::chrono::steady_clock::now() >= given_.front().by;
        if (late && log)
          log("remote desktop: the app stopped taking connections: it left one untaken for {}",
              base::formatDuration(kHandoffTakeWait));
        if (gone || late) left = letGo();
      }
    }
    answer(std::move(left));
    if (p[0].revents) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) take(c);
    }
  }
}

void desktopHandoff::take(int fd) {
  ucred who{};
  socklen_t len = sizeof who;
  std::string why;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0) {
    why = base::sysError("who is it", errno).message();
  } else {
    why = check ? check(who, fd) : appRegistrant(who, fd);
  }
  std::string line = why.empty() ? std::string(kHandoffOK) + "\n" : kHandoffRefused + why + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (!why.empty()) {
    // Any account may knock, and the reason names its program: cut short,
    // and summed up by account.
    std::string text =
        fmt::format("refused a registration from process {}: {}", who.pid, base::cutForLog(why, 2 * base::kLogTextMax));
    if (refused) {
      refused(fmt::format("uid {}", who.uid), text);
    } else if (log) {
      log("remote desktop: {}", text);
    }
    ::close(fd);
    return;
  }
  if (log) log("remote desktop: the Velmora app (process {}) takes remote-desktop connections", who.pid);
  std::deque<given> left;
  {
    std::lock_guard l(mu_);
    // A newer registration replaces the older one.
    if (app_.open()) left = letGo();
    app_.reset(fd);
    held_.reset();
  }
  answer(std::move(left));
}

// With mu_ held. One that went away shows as a hang-up; the accept loop lets
// it go.
bool desktopHandoff::appHere() {
  if (!app_.open()) return false;
  pollfd p{app_.get(), POLLRDHUP, 0};
  return !(::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

void desktopHandoff::readAcks() {
  if (!app_.open()) return;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(app_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] == kHandoffTaken && !given_.empty()) {
        ::close(given_.front().conn);
        given_.pop_front();
      }
  }
}

std::deque<desktopHandoff::given> desktopHandoff::letGo() {
  if (app_.open()) ::shutdown(app_.get(), SHUT_RDWR);
  app_.reset();
  return std::exchange(given_, {});
}

void desktopHandoff::answer(std::deque<given> left, base::Duration awaitSent) {
  // Also the copies still in a stopped app's queue end with this.
  std::vector<int> answered;
  for (auto& g : left) {
    answerUnavailable(g.conn, appBusyText("this computer"));
    answered.push_back(g.conn);
  }
  if (awaitSent.count() > 0) http::detail::awaitSent(answered, awaitSent);
  for (int c : answered) ::close(c);
}

void desktopHandoff::holdBack(const ucred& who, int fd, const std::string& why) {
  int pidfd = int(::syscall(SYS_pidfd_open, who.pid, 0));
  if (pidfd < 0) return;
  // The process followed is the one still holding the connection, not one
  // that took over its id since it was checked.
  auto peer = unixPeerInode(fd);
  if (!peer || !sys::holdsSocket(who.pid, *peer)) {
    ::close(pidfd);
    return;
  }
  std::lock_guard l(mu_);
  held_.reset(pidfd);
  heldWhy_ = why;
}

std::string desktopHandoff::heldBack() {
  std::lock_guard l(mu_);
  if (!held_.open()) return "";
  // A pidfd reads as ready once its process has ended.
  pollfd p{held_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) held_.reset();
  return held_.open() ? heldWhy_ : "";
}

bool desktopHandoff::registered() {
  std::lock_guard l(mu_);
  return appHere();
}

size_t desktopHandoff::inFlight() {
  std::lock_guard l(mu_);
  readAcks();
  return given_.size();
}

bool desktopHandoff::underShare(const std::string& source) {
  std::map<std::string, size_t> held;
  for (const auto& g : given_) held[g.source]++;
  return base::overShare(held, source).has_value();
}

bool desktopHandoff::give(int fd, const std::string& source) {
  std::unique_lock l(mu_);
  if (!appHere()) return false;
  readAcks();
  auto busy = [&] {
    l.unlock();
    answerUnavailable(fd, appBusyText("this computer"));
    ::close(fd);
    return true;
  };
  // Past the bound, a source under its share still gets a place: what is
  // in flight can't be taken back, so the others' shares shrink instead,
  // and the total stays within the bound times the number of sources.
  if (given_.size() >= kHandoffInFlight && !underShare(source)) return busy();
  int ours = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (ours < 0) return false;
  char b = kConnByte;
  iovec iov{&b, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))]{};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* h = CMSG_FIRSTHDR(&m);
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
  // Never waits: every connection to the port passes here, under mu_.
  ssize_t n;
  do {
    n = ::sendmsg(app_.get(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    int e = errno;
    ::close(ours);
    // The app's socket is full (many sources each under their share), not
    // gone: only this connection is turned away.
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == ENOMEM || e == ETOOMANYREFS) return busy();
    if (log) log("remote desktop: the app stopped taking connections: {}", base::sysError("send", e));
    // The accept loop sees the hang-up and lets it go.
    ::shutdown(app_.get(), SHUT_RDWR);
    return false;
  }
  given_.push_back(given{ours, std::chrono::steady_clock::now() + kHandoffTakeWait, source});
  if (given_.size() == 1) waiting_.set();
  ::close(fd);
  return true;
}

}  // namespace vintrel::daemon
