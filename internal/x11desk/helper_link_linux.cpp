#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "inputhelper/inject.h"
#include "x11desk/helper_link.h"

namespace vintrel::x11desk {

namespace {

base::Result<int> connectTo(const std::string& addr) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  bool abstract = addr.starts_with("@");
  std::string path = abstract ? addr.substr(1) : addr;
  if (path.empty() || path.size() + 1 > sizeof a.sun_path) return base::failf("input helper address {:?} is not usable", addr);
  std::memcpy(a.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size() + (abstract ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::sysError("dial " + addr, e));
  }
  return fd;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<HelperLink>> HelperLink::dial(const base::Context& ctx, const std::string& addr,
                                                           const std::string& token) {
  base::Error last("input helper: not dialled");
  for (int i = 0; i < kHelperDials && !ctx.done(); i++) {
    auto fd = connectTo(addr);
    if (fd) {
      std::unique_ptr<HelperLink> l(new HelperLink(*fd));
      if (!l->send(token)) return base::fail(base::Error("input helper: the token was not taken"));
      return l;
    }
    last = fd.error();
    if (!base::sleepFor(ctx, kHelperDialPause)) break;
  }
  return base::fail(last);
}

HelperLink::HelperLink(int fd) : fd_(fd) { reader_ = std::thread([this] { readAnswers(); }); }

void HelperLink::readAnswers() {
  std::string pending;
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto why = inputhelper::padRefusal(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
      if (!why) continue;
      std::lock_guard l(answerMu_);
      if (refused_) {
        refused_(*why);
      } else if (!early_) {
        early_ = std::move(*why);
      }
    }
    // The helper answers in short lines: anything longer isn't one.
    if (pending.size() > sizeof buf) pending.clear();
  }
}

void HelperLink::onPadRefusal(std::function<void(const std::string& why)> fn) {
  std::lock_guard l(answerMu_);
  refused_ = std::move(fn);
  if (refused_ && early_) refused_(*std::exchange(early_, std::nullopt));
}

bool HelperLink::send(std::string_view line) {
  std::lock_guard l(mu_);
  if (broken_) return false;
  std::string out(line);
  out.push_back('\n');
  if (writeAll(fd_, out)) return true;
  broken_ = true;
  return false;
}

void HelperLink::close() {
  std::call_once(closed_, [this] {
    {
      std::lock_guard l(mu_);
      broken_ = true;
    }
    // Ends the reader's wait; the descriptor goes once it has let go.
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  });
}

HelperLink::~HelperLink() { close(); }

}  // namespace vintrel::x11desk
