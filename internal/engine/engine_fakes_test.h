// Test tooling: a WireGuard device and a peer transport in memory, and an
// engine built over them with the in-memory operating system.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "client/endpoints.h"
#include "base/test_util.h"
#include "engine/engine.h"
#include "engine/fake_net_test.h"

namespace vintrel::engine::testing {

class FakeDevice : public wgDevice {
 public:
  base::Status ipcSet(std::string_view text) override {
    std::lock_guard l(mu);
    sets.emplace_back(text);
    if (!failOn.empty() && text.find(failOn) != std::string_view::npos)
      return base::failf("too many peers");
    return {};
  }
  base::Result<std::string> ipcGet() override {
    std::lock_guard l(mu);
    if (getFails) return base::failf("device is closed");
    return getText;
  }
  void close() override {
    std::lock_guard l(mu);
    closed = true;
  }
  std::string last() {
    std::lock_guard l(mu);
    return sets.empty() ? std::string() : sets.back();
  }

  std::mutex mu;
  std::vector<std::string> sets;
  std::string failOn;  // a set whose text holds this fails
  std::string getText;
  bool getFails = false;
  bool closed = false;
};

class FakeTransport : public peerTransport {
 public:
  void SetPeers(const std::vector<magicsock::PeerConfig>& p) override {
    std::lock_guard l(mu);
    peers = p;
    calls.push_back("SetPeers");
  }
  void SetSTUNServers(const std::vector<std::string>& s) override {
    std::lock_guard l(mu);
    stun = s;
    calls.push_back("SetSTUNServers");
  }
  void SetRelay(const std::string& url, const std::string& ticket) override {
    std::lock_guard l(mu);
    relay = {url, ticket};
    calls.push_back("SetRelay");
  }
  void SetIPv6(bool on) override {
    std::lock_guard l(mu);
    ipv6 = on;
  }
  std::vector<netip::AddrPort> Endpoints() override {
    std::lock_guard l(mu);
    return endpoints;
  }
  base::Signal& EndpointsChanged() override { return epChanged; }
  magicsock::Mapping PortMapping() override {
    std::lock_guard l(mu);
    return mapping;
  }
  std::vector<magicsock::PeerStatus> PeerStatus() override {
    std::lock_guard l(mu);
    return status;
  }
  magicsock::RelayStatus RelayStatus() override {
    std::lock_guard l(mu);
    return relayStatus;
  }
  bool RelayUDP() override { return relayUDP; }
  void Close() override {
    std::lock_guard l(mu);
    closed = true;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<magicsock::PeerConfig> peers;
  std::vector<std::string> stun;
  std::pair<std::string, std::string> relay;
  bool ipv6 = true;
  std::vector<netip::AddrPort> endpoints;
  base::Signal epChanged;
  magicsock::Mapping mapping;
  std::vector<magicsock::PeerStatus> status;
  magicsock::RelayStatus relayStatus;
  bool relayUDP = false;
  bool closed = false;
};

// An engine over fakes, with its log lines kept.
struct EngineFixture {
  explicit EngineFixture(std::string stateDir = "") {
    savedNets = client::localNetworks;
    client::localNetworks = [] { return std::vector<netip::Prefix>{*netip::Prefix::parse("192.168.1.23/24")}; };
    e = std::make_shared<engine>("velmora0", base::Logger([this](std::string_view s) {
                                   std::lock_guard l(logMu);
                                   logs.emplace_back(s);
                                 }),
                                 stateDir, dev, ms);
    e->infra.lookup = [](const std::string&) { return std::vector<netip::Addr>{}; };
  }
  ~EngineFixture() {
    e->close(false);
    client::localNetworks = savedNets;
  }
  std::vector<std::string> takeLogs() {
    std::lock_guard l(logMu);
    return std::exchange(logs, {});
  }

  ScopedFakeNet f;
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeTransport> ms = std::make_shared<FakeTransport>();
  std::shared_ptr<engine> e;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::function<std::vector<netip::Prefix>()> savedNets;
};

}  // namespace vintrel::engine::testing
