// Helpers shared by the package's tests: a raw HTTP/1.1 connection and a
// server on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/testing/eventually.h"
#include "base/testing/loopback.h"
#include "http/beast_io.h"
#include "http/server.h"
#include "http/socket.h"

namespace vintrel::http::testing {

using namespace std::chrono_literals;

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    auto s = detail::dialTCP(base::Context::background(), "127.0.0.1", port, std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (s) s_ = std::move(*s);
    if (s_) s_->setDeadline(std::chrono::steady_clock::now() + 10s);
  }
  explicit RawConn(std::unique_ptr<detail::SocketStream> s) : s_(std::move(s)) {
    s_->setDeadline(std::chrono::steady_clock::now() + 10s);
  }
  // The stream, with what read() took beyond its answer put back first.
  detail::SocketStream& stream() {
    if (buf_.size()) {
      auto d = buf_.data();
      s_->unread(std::string(static_cast<const char*>(d.data()), d.size()));
      buf_.consume(buf_.size());
    }
    return *s_;
  }

  void send(std::string_view text) { ASSERT_TRUE(s_->write(text)); }

  // One answer; status 0 when the connection ended first.
  RawResponse read(bool head = false) {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    p.body_limit(std::uint64_t(1) << 30);
    detail::BeastIO io(*s_);
    boost::system::error_code ec;
    bhttp::read(io, buf_, p, ec);
    RawResponse r;
    if (ec) return r;
    r.status = int(p.get().result_int());
    for (const auto& f : p.get()) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.body = p.get().body();
    return r;
  }

  // True when the server closes the connection within d (no bytes first).
  bool closedWithin(base::Duration d) {
    s_->setReadDeadline(std::chrono::steady_clock::now() + d);
    char c;
    auto r = s_->read(&c, 1);
    s_->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    return !r && r.error().is(ErrEOF);
  }

 private:
  std::unique_ptr<detail::SocketStream> s_;
  boost::beast::flat_buffer buf_;
};

using ::vintrel::base::testing::eventually;

// This process's socket listening on the loopback port, or -1.
inline int listenerFd(uint16_t port) {
  for (int fd = 0; fd < 4096; fd++) {
    int on = 0;
    socklen_t len = sizeof on;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) < 0 || !on) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) < 0 || ss.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) != port) continue;
    return fd;
  }
  return -1;
}

// Shuts down this process's socket listening on the loopback port, as a
// failing network stack would: accept fails from then on.
inline bool shutdownListener(uint16_t port) {
  int fd = listenerFd(port);
  return fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0;
}

// Sets environment variables for one test and puts the old values back.
struct envGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& k, const std::string& v) {
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~envGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
};

// Loopback ports where the connection itself fails: nothing listens on
// refused (connections are refused at once), and unanswered's accept queue
// is full (connections are never answered, their SYNs dropped).
struct deadPorts {
  int bound = -1, full = -1, filler = -1;
  uint16_t refused = 0, unanswered = 0;

  deadPorts() {
    // Bound, so no one else takes the port, but not listening.
    bound = base::testing::bindLoopback(SOCK_STREAM, &refused);
    // A queue of one, taken by a connection nobody accepts.
    full = base::testing::bindLoopback(SOCK_STREAM, &unanswered);
    EXPECT_EQ(::listen(full, 0), 0);
    filler = base::testing::dialLoopback(unanswered);
    EXPECT_GE(filler, 0);
    EXPECT_TRUE(refused != 0 && unanswered != 0);
  }
  ~deadPorts() {
    for (int fd : {bound, full, filler})
      if (fd >= 0) ::close(fd);
  }
  deadPorts(const deadPorts&) = delete;
  deadPorts& operator=(const deadPorts&) = delete;
};

// A frame as a client sends it: masked unless told otherwise.
inline std::string frame(uint8_t op, std::string_view payload, bool fin = true, bool masked = true) {
  std::string f;
  f.push_back(char((fin ? 0x80 : 0) | op));
  uint8_t m = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(char(m | payload.size()));
  } else {
    f.push_back(char(m | 126));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size()));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? char(payload[i] ^ mask[i & 3]) : payload[i]);
  return f;
}

// WebSocket frames for tests.

// One server frame (servers don't mask): opcode and payload.
inline std::pair<int, std::string> readFrame(Stream& s) {
  uint8_t h[2];
  if (!s.readFull(h, 2)) return {-1, ""};
  size_t len = h[1] & 0x7f;
  if (len == 126) {
    uint8_t e[2];
    if (!s.readFull(e, 2)) return {-1, ""};
    len = size_t(e[0]) << 8 | e[1];
  }
  std::string p(len, '\0');
  if (len && !s.readFull(p.data(), len)) return {-1, ""};
  return {h[0] & 0x0f, p};
}

}  // namespace vintrel::http::testing
