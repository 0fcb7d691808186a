// Fakes of the world around a session: WebSocket channels the test feeds
// and reads, and recording input, screens and clipboard.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "remotedesk/session.h"

namespace vintrel::remotedesk::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;  // generous bound for conditions in tests

// One end of a fake WebSocket, shared by the test and the session.
struct wire {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<message> in;
  std::vector<message> out;
  bool closed = false;
  bool holdWrites = false;  // a stuck peer: writes wait until released or closed
  int reads = 0;
  int blockedWriters = 0;  // writes waiting on holdWrites

  void send(msgKind k, std::string data) {
    std::lock_guard l(mu);
    in.push_back({k, std::move(data)});
    cv.notify_all();
  }
  void text(std::string data) { send(msgKind::text, std::move(data)); }
  void hold(bool on) {
    std::lock_guard l(mu);
    holdWrites = on;
    cv.notify_all();
  }
  // Waits until pred holds over what was written; false after kWait.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, pred);
  }
  bool waitClosed() {
    return waitFor([&] { return closed; });
  }
  std::vector<message> written() {
    std::lock_guard l(mu);
    return out;
  }
  // The text messages written, as parsed JSON.
  std::vector<base::json::Value> texts() {
    std::vector<base::json::Value> v;
    for (auto& m : written())
      if (m.kind == msgKind::text) v.push_back(*base::json::parse(m.data));
    return v;
  }
  bool wroteText(const std::string& t) {
    for (auto& m : written())
      if (m.kind == msgKind::text && m.data == t) return true;
    return false;
  }
};

class fakeChannel : public channel {
 public:
  explicit fakeChannel(std::shared_ptr<wire> w) : w_(std::move(w)) {}
  base::Result<message> read(size_t limit, std::optional<base::Duration>) override {
    std::unique_lock l(w_->mu);
    w_->cv.wait(l, [&] { return !w_->in.empty() || w_->closed; });
    if (w_->closed) return base::fail(base::Error("use of closed connection"));
    auto m = std::move(w_->in.front());
    w_->in.pop_front();
    w_->reads++;
    w_->cv.notify_all();
    if (m.data.size() > limit) {
      w_->closed = true;
      return base::fail(base::Error("read limit exceeded"));
    }
    return m;
  }
  base::Status write(msgKind k, std::string_view data, base::Duration) override {
    std::unique_lock l(w_->mu);
    w_->blockedWriters++;
    w_->cv.notify_all();
    w_->cv.wait(l, [&] { return !w_->holdWrites || w_->closed; });
    w_->blockedWriters--;
    if (w_->closed) return base::fail(base::Error("use of closed connection"));
    w_->out.push_back({k, std::string(data)});
    w_->cv.notify_all();
    return {};
  }
  void close(uint16_t, std::string_view) override {
    std::lock_guard l(w_->mu);
    w_->closed = true;
    w_->cv.notify_all();
  }

 private:
  std::shared_ptr<wire> w_;
};

struct fakePads : pads {
  std::vector<std::string>* log;
  base::Status fail;
  explicit fakePads(std::vector<std::string>* l, base::Status f) : log(l), fail(std::move(f)) {}
  base::Status update(int slot, const std::array<int32_t, kPadNumbers>&) override {
    log->push_back("update " + std::to_string(slot));
    return fail;
  }
  void unplug(int slot) override { log->push_back("unplug " + std::to_string(slot)); }
  void close() override { log->push_back("close"); }
};

struct fakeInput : inputPath {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> injected;  // "t code/b stay"
  std::vector<std::string> order;     // injected, with "open" and "close" of the session's input
  std::vector<std::string> padLog;
  std::atomic<bool> local{false};
  std::atomic<bool> hidden{false};
  base::Status padFail;

  base::Status inject(const std::optional<screenRect>&, const inputEvent& e) override {
    std::lock_guard l(mu);
    std::string s = e.T;
    if (e.T == "key") s += " " + e.Code + (e.Down ? " down" : " up");
    if (e.T == "down" || e.T == "up") s += " " + std::to_string(e.B);
    if (e.stay) s += " stay";
    injected.push_back(s);
    order.push_back(s);
    cv.notify_all();
    return {};
  }
  bool localActive() override { return local.load(); }
  bool cursorHidden() override { return hidden.load(); }
  // A refusal that comes after update() returned, as from a helper.
  std::function<void(const base::Error&)> refusedLater;
  base::Result<std::unique_ptr<pads>> openPads(std::function<void(const base::Error&)> refused) override {
    std::lock_guard l(mu);
    refusedLater = std::move(refused);
    return std::make_unique<fakePads>(&padLog, padFail);
  }
  void openSession(const std::string& id) override {
    std::lock_guard l(mu);
    order.push_back("open " + id);
  }
  void closeSession(const std::string& id) override {
    std::lock_guard l(mu);
    order.push_back("close " + id);
    cv.notify_all();
  }
  std::vector<std::string> seenOrder() {
    std::lock_guard l(mu);
    return order;
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return injected;
  }
  bool waitCount(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return injected.size() >= n; });
  }
};

struct fakeScreens : screenSet {
  // The monitor every thumbnail matches; a test changes it while the
  // session's capture readers ask.
  void setMatch(std::optional<screenRect> r) {
    std::lock_guard l(mu);
    match = r;
  }
  // Thumbnails matched so far.
  int matched() {
    std::lock_guard l(mu);
    return asked;
  }
  std::optional<screenRect> matchScreen(std::string_view, int, int) override {
    std::lock_guard l(mu);
    asked++;
    return match;
  }
  std::string windowsMessage() override { return R"({"t":"windows","list":[]})"; }
  void focusWindow(uint64_t) override {}

 private:
  std::mutex mu;
  std::optional<screenRect> match;
  int asked = 0;
};

struct fakeClipboard : clipboardAccess {
  std::mutex mu;
  std::string current;
  std::vector<std::string> set;
  base::Result<std::string> text() override {
    std::lock_guard l(mu);
    return current;
  }
  base::Status setText(const std::string& t) override {
    std::lock_guard l(mu);
    current = t;
    set.push_back(t);
    return {};
  }
  std::vector<std::string> sets() {
    std::lock_guard l(mu);
    return set;
  }
};

// One session with fakes all round; the viewer's wire is `viewer`.
struct rig {
  fakeInput input;
  fakeScreens screens;
  fakeClipboard clipboard;
  base::FakeClock clock;
  std::mutex mu;
  std::map<std::string, bool> features;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> reports;
  std::string reportAnswer;
  std::vector<std::string> logs;
  std::shared_ptr<wire> viewer = std::make_shared<wire>();
  std::function<void(remoteSession&)> sound;  // the session's sound hook
  std::shared_ptr<remoteSession> s;
  std::jthread runner;
  std::vector<std::jthread> captures;

  sessionDeps deps() {
    sessionDeps d;
    d.input = &input;
    d.screens = &screens;
    d.clipboard = &clipboard;
    d.hasFeature = [this](std::string_view f) {
      std::lock_guard l(mu);
      auto it = features.find(std::string(f));
      return it != features.end() && it->second;
    };
    d.report = [this](const std::string&, const std::string&, const std::string& state) -> base::Result<std::string> {
      std::lock_guard l(mu);
      reports.push_back(state);
      return reportAnswer;
    };
    d.emit = [this](std::string_view n, const std::string& p) {
      std::lock_guard l(mu);
      events.emplace_back(std::string(n), p);
    };
    d.log = base::Logger([this](std::string_view line) {
      std::lock_guard l(mu);
      logs.emplace_back(line);
    });
    d.clock = &clock;
    d.sound = sound;
    return d;
  }

  // Starts the session; with accept, accepts it and runs it in a thread.
  void start(sessionFlags f = {}, bool self = false, bool accept = true) {
    s = remoteSession::start({{"id1", "viewer-pc", "viewer-pc.example.ts.net", "linux", false}, self},
                             std::make_unique<fakeChannel>(viewer), deps());
    if (!accept) return;
    ASSERT_TRUE(s->accept(f));
    runner = std::jthread([this] { s->run(); });
    ASSERT_TRUE(viewer->waitFor([&] { return !viewer->out.empty(); }));  // "accepted"
  }
  // A capture stream of index i, served in a thread of its own.
  std::shared_ptr<wire> capture(int i) {
    auto w = std::make_shared<wire>();
    captures.emplace_back([this, w, i] { s->serveCapture(std::make_unique<fakeChannel>(w), i); });
    return w;
  }
  ~rig() {
    if (s) s->end();
    if (runner.joinable()) runner.join();
  }
};

}  // namespace vintrel::remotedesk::testing
