// Test tooling: a tunnel that records what the control loop asks of it and
// answers with whatever the test put in. Safe from several threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "client/routing.h"
#include "client/tunnel.h"

namespace vintrel::client {

class FakeTunnel : public tunnel {
 public:
  // Answers; set them under lock() or before the tunnel is used.
  struct Answers {
    std::optional<AppAddrs> appAddrs;
    base::Status applyResult;
    bool appsChanged = false;
    std::vector<PeerConn> conns;
    std::vector<std::string> endpoints;
    std::string lanGames;
    std::optional<std::vector<Listening>> listening;
    std::string portMapping;
    std::optional<RelayStatus> relayStatus;
    std::string routingProblem;
    std::string lost;
    // Handed out once by takeFlows, then forgotten.
    std::optional<FlowReport> flows;
  };

  FakeTunnel() : changed_(std::make_shared<base::Signal>()) {}

  // Every operation called, by name, in order.
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The state and map of every apply.
  std::vector<std::pair<State, mapResponse>> applied() const {
    std::lock_guard l(mu_);
    return applied_;
  }
  // The preferences in force (their signature) at every apply.
  std::vector<std::string> prefsAtApply() const {
    std::lock_guard l(mu_);
    return prefsAtApply_;
  }
  int closes() const {
    std::lock_guard l(mu_);
    return closes_;
  }
  bool takenDown() const {
    std::lock_guard l(mu_);
    return takenDown_;
  }
  template <class F>
  void setAnswers(F&& f) {
    std::lock_guard l(mu_);
    f(answers_);
  }
  // Fires the change signal the loop's watcher waits on.
  void signalChange() { changed_->notify(); }

  std::optional<AppAddrs> appAddrs() override { return record("appAddrs", answers_.appAddrs); }
  base::Status apply(const State& st, const mapResponse& map) override {
    std::lock_guard l(mu_);
    calls_.push_back("apply");
    applied_.emplace_back(st, map);
    prefsAtApply_.push_back(prefs_);
    return answers_.applyResult;
  }
  bool appsChanged() override { return record("appsChanged", answers_.appsChanged); }
  std::shared_ptr<base::Signal> changed() override { return record("changed", changed_); }
  void close(bool takeDown) override {
    std::lock_guard l(mu_);
    calls_.push_back("close");
    ++closes_;
    takenDown_ = takenDown_ || takeDown;
  }
  std::vector<PeerConn> conns() override { return record("conns", answers_.conns); }
  std::string describe(const std::string& iface) override {
    std::lock_guard l(mu_);
    calls_.push_back("describe");
    return "fake tunnel on " + iface;
  }
  std::vector<std::string> endpoints(const State&) override { return record("endpoints", answers_.endpoints); }
  std::string lanGames() override { return record("lanGames", answers_.lanGames); }
  std::optional<std::vector<Listening>> listening() override { return record("listening", answers_.listening); }
  std::string portMapping() override { return record("portMapping", answers_.portMapping); }
  std::optional<RelayStatus> relayStatus() override { return record("relayStatus", answers_.relayStatus); }
  std::string routingProblem() override { return record("routingProblem", answers_.routingProblem); }
  std::string lost() override { return record("lost", answers_.lost); }
  void setPrefs(const Prefs& p) override {
    std::lock_guard l(mu_);
    calls_.push_back("setPrefs");
    prefs_ = p.signature();
  }
  std::optional<FlowReport> takeFlows() override {
    std::lock_guard l(mu_);
    calls_.push_back("takeFlows");
    return std::exchange(answers_.flows, std::nullopt);
  }

 private:
  template <class T>
  T record(const char* name, const T& answer) {
    std::lock_guard l(mu_);
    calls_.push_back(name);
    return answer;
  }

  mutable std::mutex mu_;
  Answers answers_;
  std::shared_ptr<base::Signal> changed_;
  std::vector<std::string> calls_;
  std::string prefs_;
  std::vector<std::string> prefsAtApply_;
  std::vector<std::pair<State, mapResponse>> applied_;
  int closes_ = 0;
  bool takenDown_ = false;
};

}  // namespace vintrel::client
