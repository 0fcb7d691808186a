#include "tray/local_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"

namespace vintrel::tray {

namespace json = base::json;
using json::Value;

namespace {

using Clock = std::chrono::steady_clock;

// How a wait on the socket ended.
enum class Wait { Ready, Timeout, Canceled, Failed };

// Waits for events on fd until deadline, or until the waker fires.
Wait waitFor(int fd, short events, Clock::time_point deadline, const base::Waker& waker) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::Timeout;
    pollfd p[2] = {{fd, events, 0}, {waker.fd, POLLIN, 0}};
    int n = ::poll(p, 2, int(std::min<long long>(left.count() + 1, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (p[1].revents) return Wait::Canceled;
    if (p[0].revents) return Wait::Ready;
  }
}

std::vector<std::string_view> fields(std::string_view line, size_t max) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(line.substr(0, sp));
    line.remove_prefix(sp + 1);
  }
  out.push_back(line);
  return out;
}

}  // namespace

std::string requestBytes(std::string_view method, std::string_view path, std::string_view hostPort,
                         std::string_view token, std::string_view body) {
  return fmt::format("{} {} HTTP/1.0\r\nHost: {}\r\n{}: {}\r\n", method, path, hostPort, localapi::kTokenHeader, token) +
         fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", body.size()) + std::string(body);
}

base::Status readAnswer(std::string_view raw, Value* answer) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return base::fail(ErrServiceNotRunning);
  std::string_view head = raw.substr(0, end);
  std::string_view body = raw.substr(end + 4);
  auto parts = fields(head.substr(0, head.find("\r\n")), 3);
  int status = 0;
  if (parts.size() < 2) return base::fail(ErrServiceNotRunning);
  auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), status);
  if (ec != std::errc() || p != parts[1].data() + parts[1].size() || parts[1].empty())
    return base::fail(ErrServiceNotRunning);
  if (status < 300) {
    if (!answer) return {};
    VASSIGN(*answer, json::parse(body));
    return {};
  }
  std::string msg;
  if (auto v = json::parse(body)) msg = json::stringOr(*v, "error");
  if (msg.empty()) {
    for (size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) msg += ' ';
      msg += parts[i];
    }
  }
  return base::fail(base::Error(msg));
}

base::Status LocalCall::operator()(const std::string& method, const std::string& path,
                                   const std::optional<Value>& body, Value* answer) const {
  auto token = base::readFile(tokenPath);
  if (!token) {
    auto* e = token.error().as<base::SysErrno>();
    if (e && (e->err == EACCES || e->err == EPERM)) return base::fail(base::Error(ErrNoTokenAccess, daemon::noTokenAccessText()));
    return base::fail(ErrServiceNotRunning);
  }
  std::string payload = body ? json::compact(*body) : std::string();

  auto waker = std::make_shared<base::Waker>();
  auto reg = life.onCancel([waker] { waker->wake(); });
  if (life.done()) return base::fail(life.err());

  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.open()) return base::fail(ErrServiceNotRunning);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return base::fail(ErrServiceNotRunning);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    if (errno != EINPROGRESS) return base::fail(ErrServiceNotRunning);
    Wait w = waitFor(fd.get(), POLLOUT, Clock::now() + kConnectTimeout, *waker);
    if (w == Wait::Canceled) return base::fail(life.err());
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (w != Wait::Ready || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) < 0 || soErr != 0)
      return base::fail(ErrServiceNotRunning);
  }

  auto deadline = Clock::now() + exchangeTimeout;
  std::string req = requestBytes(method, path, fmt::format("{}:{}", host, port), base::trimSpace(*token), payload);
  std::string_view out = req;
  while (!out.empty()) {
    ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::fail(ErrServiceNotRunning);
    Wait w = waitFor(fd.get(), POLLOUT, deadline, *waker);
    if (w == Wait::Canceled) return base::fail(life.err());
    if (w == Wait::Timeout) return base::fail(ErrServiceTimeout);
    if (w == Wait::Failed) return base::fail(ErrServiceNotRunning);
  }

  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, size_t(n));
      if (raw.size() > maxAnswer)
        return base::failf("the Velmora service's answer is larger than {} bytes; it wasn't read", maxAnswer);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::fail(ErrServiceNotRunning);
    Wait w = waitFor(fd.get(), POLLIN, deadline, *waker);
    if (w == Wait::Canceled) return base::fail(life.err());
    if (w == Wait::Timeout) return base::fail(ErrServiceTimeout);
    if (w == Wait::Failed) return base::fail(ErrServiceNotRunning);
  }
  return readAnswer(raw, answer);
}

}  // namespace vintrel::tray
