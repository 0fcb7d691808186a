// Test tooling of the app's tests: a node service's local API on a loopback
// port with scripted answers, its token file in a temporary folder, and a
// window that records what the app asked of it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "base/testing/loopback.h"
#include "desktop/shell.h"
#include "http/server.h"

namespace vintrel::desktop::testing {

using namespace std::chrono_literals;

// One request as the service saw it.
struct Seen {
  std::string method;
  std::string target;
  std::string token;
  std::string contentType;
  std::string body;
};

// An answer: status, body, and the body's type.
struct Answer {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

class FakeService {
 public:
  FakeService() {
    dir_ = base::testing::makeTempDir("velmora-test");
    server_ = std::make_unique<http::Server>([this](http::ServerRequest& q, http::ServerResponse& r) {
      Answer a{404, "404 page not found\n", "text/plain; charset=utf-8"};
      std::function<Answer(const http::ServerRequest&)> fn;
      {
        std::lock_guard l(mu_);
        seen_.push_back({q.method, q.target, q.headers.get("X-Vintrel-Token"), q.headers.get("Content-Type"), q.body});
        auto it = routes_.find(q.method + " " + q.path);
        if (it != routes_.end()) fn = it->second;
      }
      if (fn) a = fn(q);
      r.status = a.status;
      r.body = a.body;
      if (!a.type.empty()) r.headers.set("Content-Type", a.type);
    });
    auto port = server_->listen("127.0.0.1:0");
    EXPECT_TRUE(port) << (port ? "" : port.error().message());
    port_ = port ? *port : 0;
    writeToken("test-token\n");
  }
  ~FakeService() {
    server_->stop(0s);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string tokenPath() const { return dir_ + "/localapi.token"; }
  void writeToken(const std::string& t) { ASSERT_TRUE(base::writeFileAtomic(tokenPath(), t, 0644)); }
  void removeToken() { (void)base::removeFile(tokenPath()); }
  // Stops answering: connections are refused from now on.
  void stop() { server_->stop(0s); }

  // "GET /localapi/v0/status" and the like.
  void on(const std::string& route, std::function<Answer(const http::ServerRequest&)> fn) {
    std::lock_guard l(mu_);
    routes_[route] = std::move(fn);
  }
  void on(const std::string& route, Answer a) {
    on(route, [a](const http::ServerRequest&) { return a; });
  }

  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t count() {
    std::lock_guard l(mu_);
    return seen_.size();
  }

 private:
  std::string dir_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::function<Answer(const http::ServerRequest&)>> routes_;
  std::vector<Seen> seen_;
};

// Records every call; screens and pointer centring as the test sets them.
class FakeShell final : public Shell {
 public:
  void emit(std::string_view event, const base::json::Value& payload) override {
    std::function<void(std::string_view, const base::json::Value&)> hook;
    {
      std::lock_guard l(mu_);
      events.push_back({std::string(event), payload});
      hook = emitted_;
    }
    if (hook) hook(event, payload);
  }
  // fn hears each event as the page would, on the thread that emits it.
  void whenEmitted(std::function<void(std::string_view, const base::json::Value&)> fn) {
    std::lock_guard l(mu_);
    emitted_ = std::move(fn);
  }
  void show() override { record("show"); }
  void minimise() override { record("minimise"); }
  void quit() override { record("quit"); }
  void setSize(int w, int h) override { record("size " + std::to_string(w) + "x" + std::to_string(h)); }
  void setMinSize(int w, int h) override { record("min " + std::to_string(w) + "x" + std::to_string(h)); }
  void centre() override { record("centre"); }
  bool centreOnPointer() override {
    record("centre on pointer");
    return pointerWorks;
  }
  void setFullscreen(bool on) override { record(on ? "fullscreen" : "windowed"); }
  bool fullscreenOrMaximised() override { return full; }
  void setKeepAbove(bool on) override { record(on ? "above" : "not above"); }
  std::vector<Screen> screens() override { return screenList; }
  base::Status setClipboardText(const std::string& text) override {
    record("clipboard " + text);
    if (clipboardFails) return base::failf("the clipboard can't be taken");
    holds(ClipContent{text, "", false, false});
    return {};
  }
  base::Status setClipboardImage(const std::string& png) override {
    record("clipboard image " + std::to_string(png.size()) + " bytes");
    if (clipboardFails) return base::failf("the clipboard can't be taken");
    holds(ClipContent{"", png, false, false});
    return {};
  }
  base::Result<std::string> clipboardText() override {
    std::lock_guard l(mu_);
    return held_.text;
  }
  // What the clipboard holds from now on (the app hears of it only
  // through copy).
  void holds(ClipContent c) {
    std::lock_guard l(mu_);
    held_ = std::move(c);
  }
  void watchClipboard(std::function<void(ClipContent)> fn) override {
    std::lock_guard l(mu_);
    copied_ = std::move(fn);
  }
  // Another program copies c (the app hears of it as from the real
  // clipboard).
  void copy(ClipContent c) {
    std::function<void(ClipContent)> fn;
    {
      std::lock_guard l(mu_);
      fn = copied_;
      held_ = c;
    }
    if (fn) fn(std::move(c));
  }
  base::Result<std::vector<std::string>> pickFiles(const std::string& title) override {
    record("pick " + title);
    return picked;
  }

  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::pair<std::string, base::json::Value>> emitted() {
    std::lock_guard l(mu_);
    return events;
  }

  bool pointerWorks = true;
  bool clipboardFails = false;
  std::vector<std::string> picked;
  bool full = false;
  std::vector<Screen> screenList;

 private:
  void record(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, base::json::Value>> events;
  std::function<void(std::string_view, const base::json::Value&)> emitted_;
  std::function<void(ClipContent)> copied_;
  ClipContent held_;
};

// A server that answers one HTTP request on a kept-alive connection and
// then closes that connection, as a server does with one left idle.
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = ::vintrel::base::testing::listenLoopback(&port_, 4);
    thread_ = std::thread([this] {
      // Nobody calling within a generous while: no client port.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return;
      sockaddr_in peer{};
      socklen_t pn = sizeof peer;
      int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &pn);
      if (c < 0) return;
      clientPort_ = ntohs(peer.sin_port);
      std::string got;
      char buf[4096];
      // The whole request, its body too: a close with unread data would
      // reset the connection instead of closing it.
      auto complete = [&] {
        size_t head = got.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        size_t len = 0, at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head) len = std::stoul(got.substr(at + 16));
        return got.size() >= head + 4 + len;
      };
      while (!complete()) {
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, size_t(r));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~ClosingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  uint16_t clientPort() {
    thread_.join();
    thread_ = std::thread([] {});
    return clientPort_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t clientPort_ = 0;
  std::thread thread_;
};

// The TCP state (as /proc/net/tcp numbers it) of this machine's connection
// from local port from to local port to; -1 when there is none.
inline int tcpState(uint16_t from, uint16_t to) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    auto port = [](const std::string& addr) { return uint16_t(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16)); };
    if (port(local) == from && port(remote) == to) return int(std::stoul(st, nullptr, 16));
  }
  return -1;
}

constexpr int kCloseWait = 8;

// Whether this machine's connection from local port from to local port to
// stays half closed (CLOSE-WAIT): false as soon as it is not, true when it
// still is after a generous while.
inline bool staysHalfClosed(uint16_t from, uint16_t to) {
  constexpr int kCloseWait = 8;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (tcpState(from, to) != kCloseWait) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace vintrel::desktop::testing
