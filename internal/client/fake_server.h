// Test tooling: a stand-in coordination server on 127.0.0.1 that records
// every request and answers through handlers the test sets per path.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"

namespace vintrel::client::testing {

class FakeServer {
 public:
  struct Seen {
    std::string method, path, authorization, contentType, body;
  };
  using Handler = std::function<void(const http::ServerRequest&, http::ServerResponse&)>;

  FakeServer()
      : server_([this](http::ServerRequest& q, http::ServerResponse& r) { serve(q, r); }) {
    auto p = server_.listen("127.0.0.1:0");
    port_ = p ? *p : 0;
  }
  ~FakeServer() { server_.stop(std::chrono::seconds(0)); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void on(const std::string& path, Handler h) {
    std::lock_guard l(mu_);
    handlers_[path] = std::move(h);
  }
  // Answers path with a fixed status and body.
  void answer(const std::string& path, int status, std::string body,
              std::string contentType = "application/json") {
    on(path, [=](const http::ServerRequest&, http::ServerResponse& r) {
      r.status = status;
      r.body = body;
      if (!contentType.empty()) r.headers.set("Content-Type", contentType);
    });
  }
  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<Seen> seen(const std::string& path) const {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.path == path) out.push_back(s);
    return out;
  }

 private:
  void serve(http::ServerRequest& q, http::ServerResponse& r) {
    Handler h;
    {
      std::lock_guard l(mu_);
      seen_.push_back({q.method, q.target, q.headers.get("Authorization"), q.headers.get("Content-Type"), q.body});
      auto it = handlers_.find(q.path);
      if (it != handlers_.end()) h = it->second;
    }
    if (h) {
      h(q, r);
    } else {
      r.text(404, "404 page not found\n");
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Seen> seen_;
  http::Server server_;
  uint16_t port_ = 0;
};

}  // namespace vintrel::client::testing
