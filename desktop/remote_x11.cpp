#include "desktop/remote_x11.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/json.h"
#include "x11desk/conn.h"
#include "x11desk/helper_link.h"
#include "x11desk/input.h"
#include "x11desk/pads.h"
#include "x11desk/screens.h"
#include "x11desk/session.h"
#include "x11desk/view.h"
#include "x11desk/windows.h"

namespace vintrel::desktop {

namespace {

namespace json = base::json;
using namespace std::chrono_literals;

constexpr char kPause[] = R"({"t":"pause"})";
constexpr char kResume[] = R"({"t":"resume"})";
constexpr char kKeyframe[] = R"({"t":"keyframe"})";
constexpr char kNoWindows[] = R"({"t":"windows","list":[]})";

std::optional<x11desk::screenRect> toX(const std::optional<remotedesk::screenRect>& r) {
  if (!r) return std::nullopt;
  return x11desk::screenRect{r->X, r->Y, r->W, r->H};
}

x11desk::inputEvent toX(const remotedesk::inputEvent& e) {
  x11desk::inputEvent x;
  x.t = e.T;
  x.x = e.X;
  x.y = e.Y;
  // Buttons other than 0 to 2 inject nothing; keep them out of int's way.
  x.b = int(std::clamp<int64_t>(e.B, -1, 1 << 16));
  x.dx = e.DX;
  x.dy = e.DY;
  x.code = e.Code;
  x.down = e.Down;
  x.stay = e.stay;
  return x;
}

using refusedFn = std::function<void(const base::Error&)>;

// The controllers made by the session's input helper, which answers on its
// connection when it can't make one.
class padsViaHelper final : public remotedesk::pads {
 public:
  padsViaHelper(std::shared_ptr<x11desk::HelperLink> link, refusedFn refused) : link_(std::move(link)) {
    link_->onPadRefusal([refused = std::move(refused)](const std::string& why) { refused(base::Error(why)); });
  }
  ~padsViaHelper() override { link_->onPadRefusal(nullptr); }
  base::Status update(int slot, const std::array<int32_t, remotedesk::kPadNumbers>& state) override {
    if (slot < 0 || slot >= x11desk::kPadSlots) return base::failf("controller slot {} is not 0 to 3", slot);
    if (!link_->send(x11desk::padLine(slot, state)))
      return base::failf("the input helper ended, so controllers can't be added");
    plugged_.insert(slot);
    return {};
  }
  void unplug(int slot) override {
    if (plugged_.erase(slot)) (void)link_->send(x11desk::padLine(slot, {}));
  }
  void close() override {
    link_->onPadRefusal(nullptr);
    for (int slot : plugged_) (void)link_->send(x11desk::padLine(slot, {}));
    plugged_.clear();
  }

 private:
  std::shared_ptr<x11desk::HelperLink> link_;
  std::set<int> plugged_;
};

class padsOnBus final : public remotedesk::pads {
 public:
  explicit padsOnBus(const std::string& path) : p_(x11desk::uinputBus(path)) {}
  base::Status update(int slot, const std::array<int32_t, remotedesk::kPadNumbers>& state) override {
    return p_.update(slot, state);
  }
  void unplug(int slot) override { p_.unplug(slot); }
  void close() override { p_.close(); }

 private:
  x11desk::busPads p_;
};

// The session's input helper once its task has tried to reach it; those
// waiting for that hear of it then.
struct helperState {
  using waiter = std::function<void(std::shared_ptr<x11desk::HelperLink>)>;
  std::mutex mu;
  bool settled = false;
  std::shared_ptr<x11desk::HelperLink> link;  // none: not reached
  std::vector<waiter> waiting;
  void settle(std::shared_ptr<x11desk::HelperLink> l) {
    std::vector<waiter> told;
    {
      std::lock_guard g(mu);
      link = l;
      settled = true;
      told.swap(waiting);
    }
    for (auto& w : told) w(l);
  }
  // Runs w with the outcome: now when it is known, else when it comes.
  void whenSettled(waiter w) {
    std::shared_ptr<x11desk::HelperLink> l;
    {
      std::lock_guard g(mu);
      if (!settled) {
        waiting.push_back(std::move(w));
        return;
      }
      l = link;
    }
    w(std::move(l));
  }
};

// A session's controllers: made by its input helper where that was
// reached, by this process on uinput where it wasn't. The viewer's reader
// never waits for the helper, and nothing falls back to uinput while the
// helper is on its way: until then what the viewer asks waits, the latest
// state of a slot in place of older ones, and is handed on in order once
// the helper is there (a close included).
class sessionPads final : public remotedesk::pads {
 public:
  sessionPads(std::shared_ptr<helperState> helper, std::string uinput, refusedFn refused)
      : st_(std::make_shared<state>()) {
    st_->uinput = std::move(uinput);
    st_->refused = std::move(refused);
    helper->whenSettled([st = st_](std::shared_ptr<x11desk::HelperLink> link) { st->settled(std::move(link)); });
  }
  base::Status update(int slot, const std::array<int32_t, remotedesk::kPadNumbers>& values) override {
    if (slot < 0 || slot >= x11desk::kPadSlots) return base::failf("controller slot {} is not 0 to 3", slot);
    std::lock_guard l(st_->mu);
    if (st_->made) return st_->made->update(slot, values);
    st_->wait(slot, values);
    return {};
  }
  void unplug(int slot) override {
    std::lock_guard l(st_->mu);
    if (st_->made) return st_->made->unplug(slot);
    st_->wait(slot, std::nullopt);
  }
  void close() override {
    std::lock_guard l(st_->mu);
    // The helper's answers stop before the session stops hearing of them.
    if (st_->made) st_->made->close();
    st_->made.reset();
    st_->refused = nullptr;
    st_->closed = true;
  }

 private:
  using values = std::array<int32_t, remotedesk::kPadNumbers>;
  // Past this many waiting, only each slot's outcome is kept.
  static constexpr size_t kWaitingMost = 32;

  struct state {
    std::mutex mu;  // guards the rest; held while made is used
    std::string uinput;
    refusedFn refused;
    bool closed = false, settledOnce = false;
    std::unique_ptr<remotedesk::pads> made;
    std::vector<std::pair<int, std::optional<values>>> waiting;  // none: unplug

    void wait(int slot, std::optional<values> v) {
      for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        if (it->first != slot) continue;
        if (v && it->second) {
          it->second = v;
          return;
        }
        break;
      }
      if (waiting.size() >= kWaitingMost) {
        std::map<int, std::optional<values>> outcome;
        for (auto& [s, w] : waiting) outcome[s] = w;
        waiting.clear();
        for (auto& [s, w] : outcome)
          if (w) waiting.emplace_back(s, w);
      }
      waiting.emplace_back(slot, std::move(v));
    }

    void settled(std::shared_ptr<x11desk::HelperLink> link) {
      std::lock_guard l(mu);
      if (settledOnce) return;
      settledOnce = true;
      auto tell = [this](const base::Error& e) {
        if (refused) refused(e);
      };
      if (link) {
        made = std::make_unique<padsViaHelper>(std::move(link), tell);
      } else {
        made = std::make_unique<padsOnBus>(uinput);
      }
      for (const auto& [slot, v] : std::exchange(waiting, {})) {
        if (!v) {
          made->unplug(slot);
        } else if (auto st = made->update(slot, *v); !st) {
          tell(st.error());
        }
      }
      if (closed) {
        made->close();
        made.reset();
      }
    }
  };
  std::shared_ptr<state> st_;
};

struct sessionInput {
  std::string id;
  std::unique_ptr<x11desk::Input> in;
  std::shared_ptr<x11desk::HelperLink> link;  // set by the helper task
  std::shared_ptr<helperState> reached = std::make_shared<helperState>();
  std::pair<base::Context, base::CancelFn> life = base::withCancel(base::Context::background());
  std::thread watcher, helper;
};

class x11Input final : public remotedesk::inputPath {
 public:
  x11Input(const x11DeskDeps& d, x11desk::Screens* screens, std::optional<x11desk::Conn> probe)
      : d_(d), screens_(screens), probe_(std::move(probe)) {}
  ~x11Input() override {
    std::unique_ptr<sessionInput> s;
    {
      std::lock_guard l(mu_);
      s = std::move(cur_);
    }
    finish(std::move(s));
  }

  base::Status inject(const std::optional<remotedesk::screenRect>& rect, const remotedesk::inputEvent& e) override {
    std::lock_guard l(mu_);
    if (!cur_ || !cur_->in) return {};
    return cur_->in->inject(toX(rect), toX(e));
  }
  bool localActive() override { return local_.localActive(); }
  bool cursorHidden() override {
    std::lock_guard l(probeMu_);
    return probe_ && x11desk::cursorHidden(*probe_);
  }
  base::Result<std::unique_ptr<remotedesk::pads>> openPads(refusedFn refused) override {
    // uinput is root's on a standard desktop: the session's input helper
    // makes the controllers when it is there.
    std::shared_ptr<helperState> h;
    {
      std::lock_guard l(mu_);
      if (cur_) h = cur_->reached;
    }
    if (!h) return std::unique_ptr<remotedesk::pads>(std::make_unique<padsOnBus>(d_.uinputPath));
    return std::unique_ptr<remotedesk::pads>(std::make_unique<sessionPads>(std::move(h), d_.uinputPath, std::move(refused)));
  }

  void openSession(const std::string& id) override {
    auto s = std::make_unique<sessionInput>();
    s->id = id;
    if (!screens_) {
      d_.log("remote desktop: the viewer's input can't be injected: this computer's screen can't be reached");
    } else if (auto in = x11desk::Input::open(*screens_, d_.display); !in) {
      d_.log("remote desktop: the viewer's input can't be injected: {}", in.error());
    } else {
      s->in = std::move(*in);
    }
    const base::Context& ctx = s->life.first;
    s->watcher = std::thread([this, ctx] {
      if (auto st = local_.watch(ctx, d_.display); !st && !ctx.done())
        d_.log("remote desktop: the local user's input can't be seen, the viewer keeps control: {}", st.error());
    });
    s->helper = std::thread([this, ctx, p = s.get()] { connectHelper(ctx, *p); });
    std::unique_ptr<sessionInput> old;
    {
      std::lock_guard l(mu_);
      old = std::exchange(cur_, std::move(s));
    }
    finish(std::move(old));
  }

  void closeSession(const std::string& id) override {
    std::unique_ptr<sessionInput> s;
    {
      std::lock_guard l(mu_);
      if (cur_ && cur_->id == id) s = std::move(cur_);
    }
    finish(std::move(s));
  }

 private:
  // The input helper reaches what XTest can't; without it input stays on
  // XTest for the session.
  void connectHelper(const base::Context& ctx, sessionInput& s) {
    tryHelper(ctx, s);
    s.reached->settle(s.link);
  }
  void tryHelper(const base::Context& ctx, sessionInput& s) {
    if (!d_.inputHelper) return;
    // The helper injects through uinput alone: without it the helper
    // would take the lines and drop them as it ends.
    if (::access(d_.uinputPath.c_str(), F_OK) != 0) {
      d_.log("remote desktop: input helper: not used, this computer has no {} (input goes through XTest)",
             d_.uinputPath);
      return;
    }
    auto addr = d_.inputHelper(ctx);
    if (!addr) {
      if (!ctx.done()) d_.log("remote desktop: input helper: {} (admin windows can't be controlled)", addr.error());
      return;
    }
    auto link = x11desk::HelperLink::dial(ctx, addr->addr, addr->token);
    if (!link) {
      if (!ctx.done()) d_.log("remote desktop: input helper: {}", link.error());
      return;
    }
    s.link = std::move(*link);
    if (s.in) s.in->useHelper(s.link);
  }

  // The session's tasks stop; what its viewer still holds is released
  // through the device that pressed it, and only then does the helper go.
  static void finish(std::unique_ptr<sessionInput> s) {
    if (!s) return;
    s->life.second();
    if (s->helper.joinable()) s->helper.join();
    if (s->watcher.joinable()) s->watcher.join();
    if (s->in) (void)s->in->releaseHeld();
    if (s->link) s->link->close();
  }

  const x11DeskDeps& d_;
  x11desk::Screens* screens_;
  x11desk::LocalInput local_;  // its stamp outlives the sessions
  std::mutex mu_;
  std::unique_ptr<sessionInput> cur_;
  std::mutex probeMu_;
  std::optional<x11desk::Conn> probe_;
};

class x11Screens final : public remotedesk::screenSet {
 public:
  x11Screens(x11desk::Screens* screens, std::unique_ptr<x11desk::Windows> windows)
      : screens_(screens), windows_(std::move(windows)) {}
  std::optional<remotedesk::screenRect> matchScreen(std::string_view gray, int w, int h) override {
    if (!screens_) return std::nullopt;
    auto r = screens_->matchScreen(std::vector<uint8_t>(gray.begin(), gray.end()), w, h);
    if (!r) return std::nullopt;
    return remotedesk::screenRect{r->X, r->Y, r->W, r->H};
  }
  std::string windowsMessage() override {
    if (!windows_) return kNoWindows;
    return json::compact(x11desk::windowsMessage(windows_->list()));
  }
  void focusWindow(uint64_t id) override {
    if (windows_) windows_->focusWindow(id);
  }

 private:
  x11desk::Screens* screens_;
  std::unique_ptr<x11desk::Windows> windows_;
};

class x11DeskImpl final : public x11Desk {
 public:
  explicit x11DeskImpl(x11DeskDeps d) : d_(std::move(d)) {
    if (auto s = x11desk::Screens::open(d_.display); s) {
      monitors_ = std::move(*s);
    } else {
      d_.log("remote desktop: this computer's screens can't be read, the viewer sees one: {}", s.error());
    }
    std::unique_ptr<x11desk::Windows> windows;
    if (auto w = x11desk::Windows::open(d_.display); w) windows = std::move(*w);
    std::optional<x11desk::Conn> probe;
    if (auto c = x11desk::Conn::open(d_.display); c) probe = std::move(*c);
    input_ = std::make_unique<x11Input>(d_, monitors_.get(), std::move(probe));
    screens_ = std::make_unique<x11Screens>(monitors_.get(), std::move(windows));
  }

  remotedesk::inputPath& input() override { return *input_; }
  remotedesk::screenSet& screens() override { return *screens_; }

  void resolveView(remotedesk::remoteSession& s, const viewHelpers& h) override { applyView(s, displays(), h, d_.log); }

  std::vector<x11desk::display> displays() override {
    return monitors_ ? monitors_->displays() : std::vector<x11desk::display>{};
  }

 private:
  x11DeskDeps d_;
  std::unique_ptr<x11desk::Screens> monitors_;
  std::unique_ptr<x11Input> input_;
  std::unique_ptr<x11Screens> screens_;
};

}  // namespace

void applyView(remotedesk::remoteSession& s, const std::vector<x11desk::display>& ds, const viewHelpers& h,
               const base::Logger& log) {
  std::vector<x11desk::streamState> streams;
  for (const auto& st : s.streams()) streams.push_back({st.index, toX(st.rect), st.active});
  auto running = [&](int i) { return h.running && h.running(i); };
  auto gaveUp = [&](int i) { return h.gaveUp && h.gaveUp(i); };
  auto plan = x11desk::planView(ds, s.selection(), streams, running, gaveUp);
  auto resumed = s.setActive(std::map<int, bool>(plan.active.begin(), plan.active.end()));
  for (int i : plan.pause) s.toStream(i, kPause);
  for (int i : resumed) {
    s.toStream(i, kResume);
    s.toStream(i, kKeyframe);
  }
  for (int i : plan.start) {
    if (!h.start) break;
    // Tried again when the view is next resolved.
    if (auto st = h.start(i, s); !st) log("remote: capture helper {}: {}", i, st.error());
  }
  s.queueText(json::compact(plan.message));
}

std::unique_ptr<x11Desk> x11Desk::open(x11DeskDeps d) { return std::make_unique<x11DeskImpl>(std::move(d)); }

std::string remoteProblem(std::string_view machine) {
  return x11desk::controlProblem(
      [](const char* k) {
        const char* v = std::getenv(k);
        return std::string(v ? v : "");
      },
      machine);
}

}  // namespace vintrel::desktop
