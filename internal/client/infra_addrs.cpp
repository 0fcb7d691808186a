#include "client/infra_addrs.h"

#include <netdb.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "http/url.h"

namespace vintrel::client {

std::vector<netip::Addr> lookupIPv4(const std::string& host, base::Duration timeout) {
  // The system resolver can't be interrupted: the lookup runs on a thread
  // of its own that may outlive the wait and then drops its answer.
  struct lookupState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<netip::Addr> addrs;
  };
  auto st = std::make_shared<lookupState>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::vector<netip::Addr> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (auto* ai = res; ai; ai = ai->ai_next) {
        auto a = netip::AddrPort::fromSockaddr(ai->ai_addr).addr.unmap();
        if (a.is4() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
      }
      freeaddrinfo(res);
    }
    std::lock_guard l(st->mu);
    st->addrs = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock l(st->mu);
  if (!st->cv.wait_for(l, timeout, [&] { return st->done; })) return {};
  return st->addrs;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(s.substr(colon + 1))};
}

std::set<netip::Addr> infraAddrs::set(const State& st, const mapResponse& map) {
  std::set<netip::Addr> out;
  for (const auto& p : map.peers)
    for (const auto& e : p.endpoints)
      if (auto ap = netip::AddrPort::parse(e)) out.insert(ap->addr.unmap().withoutZone());

  std::vector<std::string> hosts;
  if (auto u = http::parseURL(st.serverUrl); u && !u->host.empty()) hosts.push_back(u->host);
  if (map.relay)
    if (auto u = http::parseURL(map.relay->url); u && !u->host.empty()) hosts.push_back(u->host);
  for (const auto& s : map.stun)
    if (auto hp = splitHostPort(s)) hosts.push_back(hp->first);

  auto t = now();
  if (!at || t - *at > kInfraCacheTime) {
    resolved.clear();
    at = t;
  }
  for (const auto& h : hosts) {
    if (auto a = netip::Addr::parse(h)) {
      out.insert(a->unmap());
      continue;
    }
    // Only answers are kept: a failed lookup is tried again with the next
    // map, since while it fails the host may be routed through an exit node.
    auto it = resolved.find(h);
    if (it == resolved.end()) {
      auto got = lookup(h);
      if (got.empty()) continue;
      it = resolved.emplace(h, std::move(got)).first;
    }
    for (const auto& a : it->second) out.insert(a.unmap());
  }
  return out;
}

}  // namespace vintrel::client
