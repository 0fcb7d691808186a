#include "daemon/handoff_wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"

namespace vintrel::daemon {

namespace {

// The sentence around the machine's name.
constexpr std::string_view kNotAllowedBefore = "remote desktop isn't available: the person at ";
constexpr std::string_view kNotAllowedAfter =
    " hasn't allowed the Velmora app to take connections: its Remote control tab there says what to allow";

}  // namespace

std::string appNotAllowedText(const std::string& machine) {
  return fmt::format("{}{}{}", kNotAllowedBefore, machine, kNotAllowedAfter);
}

bool isAppNotAllowedText(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  return body.size() > kNotAllowedBefore.size() + kNotAllowedAfter.size() && body.starts_with(kNotAllowedBefore) &&
         body.ends_with(kNotAllowedAfter);
}

base::Result<unixAddress> unixAddr(const std::string& path) {
  unixAddress a;
  a.sa.sun_family = AF_UNIX;
  if (path.size() < sizeof a.sa.sun_path) {
    std::memcpy(a.sa.sun_path, path.data(), path.size());
    return a;
  }
  // Deep folders (a service state under a long path) would otherwise have
  // no socket at all: the kernel resolves the folder's descriptor instead.
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  a.dir = std::make_unique<base::Fd>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!a.dir->open()) return base::fail(base::sysError("open " + folder, errno));
  std::string via = fmt::format("/proc/self/fd/{}/{}", a.dir->get(), name);
  if (via.size() >= sizeof a.sa.sun_path) return base::failf("socket path too long: {}", path);
  std::memcpy(a.sa.sun_path, via.data(), via.size());
  return a;
}

base::Result<std::pair<char, int>> recvByte(int fd) {
  char c = 0;
  iovec iov{&c, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail(base::sysError("receive", errno));
  if (n == 0) return base::fail(base::ErrClosed);
  int passed = -1;
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) std::memcpy(&passed, CMSG_DATA(h), sizeof passed);
  return std::pair{c, passed};
}

base::Status receiveHandoffs(const base::Context& ctx, const std::string& path, const std::function<void(int)>& take) {
  VASSIGN(unixAddress a, unixAddr(path));
  base::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.open()) return base::fail(base::sysError("socket", errno));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a.sa), sizeof a.sa) != 0)
    return base::fail(base::sysError("connect " + path, errno));
  int fd = s.get();
  auto reg = ctx.onCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  std::string line;
  for (;;) {
    auto b = recvByte(fd);
    if (!b) return base::fail(ctx.done() ? ctx.err() : b.error().wrap("register"));
    if (b->second >= 0) ::close(b->second);
    if (b->first == '\n') break;
    if (line.size() < kHandoffMaxLine) line += b->first;
  }
  if (line != kHandoffOK) {
    if (line.starts_with(kHandoffRefused)) return base::fail(base::Error(line.substr(sizeof kHandoffRefused - 1)));
    return base::failf("register: unexpected answer {}", line);
  }
  for (;;) {
    auto b = recvByte(fd);
    if (!b) return base::fail(ctx.done() ? ctx.err() : b.error().wrap("the service stopped handing over"));
    if (b->second < 0) continue;
    // Said before anything else is done with it: the service gives more
    // only while the app shows it takes them.
    (void)::send(fd, &kHandoffTaken, 1, MSG_NOSIGNAL);
    take(b->second);
  }
}

}  // namespace vintrel::daemon
