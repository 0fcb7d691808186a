#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "wireguard/uapi/config.h"
#include "wireguard/uapi/server.h"

namespace vintrel::wireguard::uapi {
namespace {

constexpr size_t kMaxOperation = 16 << 20;
constexpr int kReadTimeoutMs = 10000;

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t r = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    s.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

// Reads lines from a connection with a per-read timeout.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // False at end of stream, on error or timeout.
  bool line(std::string* out) {
    while (true) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        out->assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ > 4096) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return true;
      }
      if (buf_.size() - pos_ > kMaxOperation) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, kReadTimeoutMs) <= 0) return false;
      char tmp[4096];
      ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(r));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

void Server::serveConnection(int fd, const Handler& h) {
  LineReader r(fd);
  std::string line;
  while (r.line(&line)) {
    if (line.empty()) continue;
    if (line == "get=1") {
      if (!r.line(&line) || !line.empty()) return;
      auto text = h.get();
      std::string reply = text ? *text + "errno=0\n\n" : fmt::format("errno=-{}\n\n", errnoOf(text.error()));
      if (!writeAll(fd, reply)) return;
    } else if (line == "set=1") {
      std::string body;
      size_t total = 0;
      while (true) {
        if (!r.line(&line)) return;
        if (line.empty()) break;
        total += line.size() + 1;
        if (total > kMaxOperation) return;
        body += line;
        body += '\n';
      }
      auto st = h.set(body);
      if (!writeAll(fd, st ? std::string("errno=0\n\n") : fmt::format("errno=-{}\n\n", errnoOf(st.error()))))
        return;
    } else {
      writeAll(fd, fmt::format("errno=-{}\n\n", EINVAL));
      return;
    }
  }
}

base::Result<std::unique_ptr<Server>> Server::listen(const std::string& iface, Handler h, base::Logger log,
                                                     const std::string& dir) {
  if (iface.empty() || iface.find('/') != std::string::npos || iface.size() > 15)
    return base::failf("uapi: bad interface name {:?}", iface);
  if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
    return base::fail(base::sysError(fmt::format("uapi: create {}", dir), errno));
  std::unique_ptr<Server> s(new Server);
  s->path_ = fmt::format("{}/{}.sock", dir, iface);
  s->h_ = std::move(h);
  s->log_ = std::move(log);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (s->path_.size() >= sizeof sa.sun_path) return base::failf("uapi: socket path {:?} is too long", s->path_);
  std::memcpy(sa.sun_path, s->path_.c_str(), s->path_.size() + 1);

  // A socket file that still answers belongs to a running process.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    bool live = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(probe);
    if (live) return base::failf("uapi: {} is in use by another process; stop it first", s->path_);
  }
  unlink(s->path_.c_str());
  s->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd_ < 0) return base::fail(base::sysError("uapi: socket", errno));
  mode_t old = umask(0077);
  int br = bind(s->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int be = errno;
  umask(old);
  if (br < 0 || ::listen(s->fd_, 16) < 0) {
    int e = br < 0 ? be : errno;
    ::close(s->fd_);
    s->fd_ = -1;
    if (br == 0) unlink(s->path_.c_str());
    return base::fail(base::sysError(fmt::format("uapi: listen on {}", s->path_), e));
  }
  Server* raw = s.get();
  s->thread_ = std::thread([raw] { raw->loop(); });
  return s;
}

void Server::loop() {
  while (!closed_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serveConnection(c, h_);
    ::close(c);
  }
}

void Server::close() {
  if (closed_.exchange(true)) return;
  wake_.set();
  if (thread_.joinable()) thread_.join();
  // Only a socket this server listens on is its own to remove: a refused
  // listen leaves the serving process's one alone.
  if (fd_ < 0) return;
  ::close(fd_);
  unlink(path_.c_str());
}

Server::~Server() { close(); }

}  // namespace vintrel::wireguard::uapi
