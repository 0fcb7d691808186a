// The helper process: one authenticated connection, then it ends.
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "inputhelper/inputhelper.h"
#include "inputhelper/uinput.h"

namespace vintrel::inputhelper {

namespace {

using steady = std::chrono::steady_clock;

int msLeft(steady::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
  return int(std::clamp<int64_t>(left, 0, 1 << 30));
}

// Lines from a socket through 4096 bytes of buffer, so records that came
// right behind the token line are kept for the serving loop.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  // One line without its "\n"; none at the end, on an error or past the
  // deadline (a last line without "\n" is dropped).
  std::optional<std::string> next(std::optional<steady::time_point> deadline) {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      // A "line" longer than the buffer is no record of ours.
      if (pending_.size() > kBuffer) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, deadline ? msLeft(*deadline) : -1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char buf[kBuffer];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return std::nullopt;
      pending_.append(buf, size_t(n));
    }
  }

 private:
  static constexpr size_t kBuffer = 4096;
  int fd_;
  std::string pending_;
};

bool sameToken(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// Only the console's user (or root) may even present a token.
bool peerAllowed(int fd, uid_t allowed) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == allowed || cred.uid == 0;
}

// The controller's refusal back to the app, never waiting: a writer that
// doesn't read can't hold up its own input.
void tell(int fd, const std::string& line) {
  std::string out = line + "\n";
  (void)!::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void serve(int fd, lineReader& lines, Sink& sink, pads* controllers) {
  Injector inj(sink);
  bool told = false;
  while (auto line = lines.next(std::nullopt)) {
    // Lines that don't decode, and input that can't be injected, are dropped.
    auto r = parseRecord(*line);
    if (!r) continue;
    if (r->kind != Record::pad) {
      inj.inject(*r);
    } else if (!controllers) {
      if (!std::exchange(told, true)) tell(fd, padRefusalLine("this computer's input helper can't add controllers"));
    } else if (r->padValues.empty()) {
      controllers->unplug(r->slot);
    } else if (auto st = controllers->update(r->slot, r->padValues); !st && !told) {
      // The app tells its viewer why, once a session.
      told = true;
      tell(fd, padRefusalLine(st.error().message()));
    }
  }
  // The session's controllers go with its connection.
  if (controllers) controllers->close();
}

}  // namespace

base::Status RunWith(const RunOptions& o) {
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } listener{o.listenFd};
  if (o.token.empty() || !o.sink) return base::failf("{}", kNotFromServiceText);
  auto deadline = steady::now() + o.idle;
  for (;;) {
    pollfd p{o.listenFd, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    // Nobody came with the right token in time: the helper ends.
    if (r <= 0) return {};
    int c = ::accept4(o.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return {};
    }
    if (!peerAllowed(c, o.peerUid)) {
      ::close(c);
      continue;
    }
    lineReader lines(c);
    auto token = lines.next(steady::now() + o.tokenWait);
    if (!token || !sameToken(base::trimSpace(*token), o.token)) {
      ::close(c);
      continue;
    }
    // One connection only: nobody else gets in while it is served.
    ::close(listener.fd);
    listener.fd = -1;
    serve(c, lines, *o.sink, o.controllers);
    ::close(c);
    return {};
  }
}

base::Status Run() {
  const char* addr = std::getenv(kAddrEnv);
  const char* token = std::getenv(kTokenEnv);
  const char* uid = std::getenv(kUserEnv);
  if (!addr || !*addr || !token || !*token) return base::failf("{}", kNotFromServiceText);
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(kListenFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
    return base::failf("{}", kNotFromServiceText);
  VASSIGN(auto sink, UinputSink::open());
  busPads controllers(uinputBus());
  RunOptions o;
  o.controllers = &controllers;
  o.token = token;
  o.peerUid = uid && *uid ? uid_t(std::strtoul(uid, nullptr, 10)) : 0;
  o.sink = sink.get();
  return RunWith(o);
}

}  // namespace vintrel::inputhelper
