// Test tooling: a lockdown layer that keeps its state in memory, records
// what was asked of it, fails where a test says, and lets the test hand
// datagrams to whoever listens.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lockdown/system.h"

namespace vintrel::lockdown::testing {

class FakeSystem final : public lockdownSystem {
 public:
  // Operations that fail (by name) with their error text.
  std::map<std::string, std::string> fail;
  std::vector<std::string> calls;
  bool applied = false;
  Config config;  // the last applied
  std::map<std::string, base::Duration> opens;  // address -> duration
  std::optional<std::pair<base::Duration, std::string>> rollback;
  bool ufwActive = false;
  bool ufwAdds = true;
  std::vector<std::string> bridges;
  std::vector<int> sshPorts = {22};
  std::optional<std::vector<DockerPort>> docker = std::vector<DockerPort>{};
  std::vector<lockdown::Listen> listening;
  // Runs at the start of every Apply, outside the lock.
  std::function<void()> beforeApply;

  base::Result<bool> AllowUFW(const std::string& iface) override {
    VTRY(step("AllowUFW " + iface));
    return ufwAdds;
  }
  bool Applied() override {
    std::lock_guard l(mu_);
    return applied;
  }
  base::Status Apply(const Config& c) override {
    if (beforeApply) beforeApply();
    VTRY(step("Apply"));
    VTRY(Ruleset(c));
    std::lock_guard l(mu_);
    applied = true;
    config = c;
    return {};
  }
  void CancelRollback() override {
    (void)step("CancelRollback");
    std::lock_guard l(mu_);
    rollback.reset();
  }
  void CleanupEmergency() override {
    (void)step("CleanupEmergency");
    std::lock_guard l(mu_);
    opens.clear();
  }
  void DeleteUFW(const std::string& iface) override { (void)step("DeleteUFW " + iface); }
  std::optional<std::vector<DockerPort>> DockerPublic() override { return docker; }
  base::Status Listen(const base::Context& ctx, const KnockFunc& fn, const HeldFunc& held) override {
    VTRY(step("Listen"));
    auto reg = ctx.onCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    // One listener at a time, as the real lock file makes it; it is told
    // it holds the port before anything can be delivered to it.
    cv_.wait(l, [&] { return ctx.done() || !holder_; });
    if (ctx.done()) return {};
    holder_ = true;
    l.unlock();
    if (held) held();
    l.lock();
    listener_ = &fn;
    listeners_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return ctx.done(); });
    listener_ = nullptr;
    holder_ = false;
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> LocalBridges() override { return bridges; }
  base::Status Open(const netip::Addr& ip, const std::vector<int>&, base::Duration d) override {
    VTRY(step("Open " + ip.unmap().string()));
    std::lock_guard l(mu_);
    opens[ip.unmap().string()] = d;
    return {};
  }
  std::vector<lockdown::Listen> OpenPorts(const std::string&) override { return listening; }
  base::Status Preflight() override { return step("Preflight", false); }
  base::Status Remove() override {
    auto r = step("Remove");
    std::lock_guard l(mu_);
    applied = false;
    return r;
  }
  std::vector<int> SSHPorts() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !holdProbes_; });
    return sshPorts;
  }
  base::Status ScheduleRollback(base::Duration d, const std::string& ruleset, const std::string&) override {
    VTRY(step("ScheduleRollback"));
    std::lock_guard l(mu_);
    rollback = {d, ruleset};
    return {};
  }
  bool UFWActive() override { return ufwActive; }

  // While held, SSHPorts waits, as a slow scan of the machine would; the
  // ports it answers with once let go.
  void holdProbes(std::vector<int> ports) {
    std::lock_guard l(mu_);
    holdProbes_ = true;
    sshPorts = std::move(ports);
  }
  void releaseProbes() {
    std::lock_guard l(mu_);
    holdProbes_ = false;
    cv_.notify_all();
  }

  // Hands a datagram to the listener; false when nobody listens.
  bool deliver(std::span<const uint8_t> p, const netip::Addr& src) {
    std::unique_lock l(mu_);
    if (!listener_) return false;
    const KnockFunc* fn = listener_;
    // Called outside the lock, as a real listener's task would.
    l.unlock();
    (*fn)(p, src);
    return true;
  }
  // Waits (real time) until someone listens; how many listens began.
  int waitListening(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return listener_ != nullptr; });
    return listener_ ? listeners_ : 0;
  }
  bool listeningNow() {
    std::lock_guard l(mu_);
    return listener_ != nullptr;
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard l(mu_);
    return std::exchange(calls, {});
  }
  bool called(const std::string& name) {
    std::lock_guard l(mu_);
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }

 private:
  base::Status step(const std::string& name, bool record = true) {
    std::lock_guard l(mu_);
    if (record) calls.push_back(name);
    std::string op = name.substr(0, name.find(' '));
    if (auto it = fail.find(op); it != fail.end()) return base::fail(base::Error(it->second));
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const KnockFunc* listener_ = nullptr;
  bool holder_ = false;
  bool holdProbes_ = false;
  int listeners_ = 0;
};

}  // namespace vintrel::lockdown::testing
