// Routers for the port mapper's tests, on loopback: a scripted NAT-PMP/PCP
// responder and a UPnP IGD (SSDP responder and HTTP control server).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/loopback.h"
#include "http/server.h"
#include "portmapper/lease.h"

namespace vintrel::portmapper::testing {

using Bytes = std::vector<uint8_t>;

inline uint16_t be16(const Bytes& b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }
inline uint32_t be32(const Bytes& b, size_t off) {
  return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}
inline void put16(Bytes& b, size_t off, uint16_t v) {
  b[off] = uint8_t(v >> 8);
  b[off + 1] = uint8_t(v);
}
inline void put32(Bytes& b, size_t off, uint32_t v) {
  put16(b, off, uint16_t(v >> 16));
  put16(b, off + 2, uint16_t(v));
}

// A UDP socket on 127.0.0.1 with a thread that answers each datagram with
// what the script returns (nothing, one or several datagrams).
class udpResponder {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes& req)>;

  explicit udpResponder(Script s) : script_(std::move(s)) {
    fd_ = base::testing::bindLoopback(SOCK_DGRAM, &port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~udpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<Bytes> requests() {
    std::lock_guard l(mu_);
    return reqs_;
  }
  size_t count() {
    std::lock_guard l(mu_);
    return reqs_.size();
  }
  // Waits (real time) until n requests arrived.
  bool waitCount(size_t n, std::chrono::milliseconds d = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return reqs_.size() >= n; });
  }

 private:
  void loop() {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      Bytes req(buf, buf + n);
      auto answers = script_(req);
      {
        std::lock_guard l(mu_);
        reqs_.push_back(req);
      }
      cv_.notify_all();
      for (const auto& a : answers) ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> reqs_;
  std::thread thread_;
};

// NAT-PMP and PCP answers as a router builds them.
inline Bytes pmpExternalAnswer(uint16_t code, netip::Addr a) {
  Bytes b(12);
  b[1] = 128;
  put16(b, 2, code);
  auto v = a.as4();
  std::copy(v.begin(), v.end(), b.begin() + 8);
  return b;
}
inline Bytes pmpMapAnswer(uint16_t code, uint16_t internal, uint16_t external, uint32_t life) {
  Bytes b(16);
  b[1] = 129;
  put16(b, 2, code);
  put16(b, 8, internal);
  put16(b, 10, external);
  put32(b, 12, life);
  return b;
}
// The answer to a PCP MAP request: its nonce and ports, the given result.
inline Bytes pcpMapAnswer(const Bytes& req, uint8_t code, netip::Addr ext, uint16_t port, uint32_t life) {
  Bytes b(60);
  b[0] = 2;
  b[1] = 0x81;
  b[3] = code;
  put32(b, 4, life);
  std::copy(req.begin() + 24, req.begin() + 60, b.begin() + 24);
  put16(b, 42, port);
  std::fill(b.begin() + 44, b.begin() + 54, 0);
  b[54] = b[55] = 0xff;
  auto v = ext.as4();
  std::copy(v.begin(), v.end(), b.begin() + 56);
  return b;
}

// A UPnP IGD: an SSDP responder naming a description on its HTTP server,
// and a control URL whose SOAP actions the test answers.
class fakeIGD {
 public:
  struct Call {
    std::string action;
    std::map<std::string, std::string> args;
  };
  // Answers one action: HTTP status and body.
  using Soap = std::function<std::pair<int, std::string>(const Call&)>;

  // Everything the server and SSDP threads read is in place before each starts.
  explicit fakeIGD(Soap soap, std::string serviceType = std::string(kMappingServices[0]))
      : description(fmt::format(
            R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>)"
            R"(<deviceList><device><deviceList><device><serviceList><service><serviceType>{}</serviceType>)"
            R"(<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>)",
            serviceType)),
        soap_(std::move(soap)),
        st_(serviceType),
        server_([this](http::ServerRequest& q, http::ServerResponse& r) { serve(q, r); }),
        httpPort_([this] {
          auto p = server_.listen("127.0.0.1:0");
          EXPECT_TRUE(p);
          return p ? *p : uint16_t(0);
        }()),
        ssdp_([this](const Bytes& req) { return search(req); }) {}
  ~fakeIGD() { server_.stop(0s); }

  uint16_t ssdpPort() const { return ssdp_.port(); }
  std::string location() const { return fmt::format("http://127.0.0.1:{}/rootDesc.xml", httpPort_); }
  std::vector<Call> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<Call> calls(std::string_view action) {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.action == action) out.push_back(c);
    return out;
  }
  size_t searches() { return ssdp_.count(); }

  std::string description;

  static std::pair<int, std::string> ok(std::string_view action, std::string inner = "") {
    return {200, fmt::format(R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
                             R"(<u:{0}Response xmlns:u="x">{1}</u:{0}Response></s:Body></s:Envelope>)",
                             action, inner)};
  }
  static std::pair<int, std::string> fault(int code, std::string_view desc) {
    return {500, fmt::format(R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
                             R"(<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>)"
                             R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{}</errorCode>)"
                             R"(<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>)",
                             code, desc)};
  }

 private:
  std::vector<Bytes> search(const Bytes& req) {
    std::string text(req.begin(), req.end());
    if (text.find("ST: " + st_ + "\r\n") == std::string::npos) return {};
    std::string a = fmt::format("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {}\r\nUSN: uuid:x::{}\r\nLOCATION: {}\r\n\r\n",
                                st_, st_, location());
    return {Bytes(a.begin(), a.end())};
  }

  void serve(http::ServerRequest& q, http::ServerResponse& r) {
    if (q.method == "GET" && q.path == "/rootDesc.xml") {
      r.text(200, description);
      return;
    }
    if (q.method == "POST" && q.path == "/ctl/IPConn") {
      Call c;
      std::string sa = q.headers.get("SOAPAction");
      c.action = sa.substr(sa.find('#') + 1);
      if (!c.action.empty() && c.action.back() == '"') c.action.pop_back();
      c.args = xmlValues(q.body);
      {
        std::lock_guard l(mu_);
        calls_.push_back(c);
      }
      auto [status, body] = soap_(c);
      r.text(status, body);
      return;
    }
    r.text(404, "not found");
  }

  Soap soap_;
  std::string st_;
  http::Server server_;
  uint16_t httpPort_;
  udpResponder ssdp_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace vintrel::portmapper::testing
