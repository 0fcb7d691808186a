#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vintrel::base {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const Sentinel* reason = nullptr;
  std::optional<SteadyTime> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  CancelRegistration parentReg;  // removed from the parent once we are done

  void cancel(const Sentinel& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
      reason = &why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    parentReg.reset();
  }
};

namespace {

// One thread cancels contexts whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void add(SteadyTime at, std::weak_ptr<ContextState> st) {
    {
      std::lock_guard l(mu_);
      q_.push(Item{at, std::move(st)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    SteadyTime at;
    std::weak_ptr<ContextState> st;
    bool operator>(const Item& o) const { return at > o.at; }
  };

  void loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto at = q_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      auto st = q_.top().st.lock();
      q_.pop();
      if (!st) continue;
      l.unlock();
      st->cancel(ErrDeadlineExceeded);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::reset() {
  if (!st_) return;
  {
    std::lock_guard l(st_->mu);
    st_->callbacks.erase(id_);
  }
  st_.reset();
  id_ = 0;
}

Context Context::background() {
  static auto* st = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return Context(*st);
}

bool Context::done() const {
  std::lock_guard l(st_->mu);
  return st_->done;
}

Error Context::err() const {
  std::lock_guard l(st_->mu);
  if (!st_->done) return Error();
  return Error(*st_->reason);
}

std::optional<SteadyTime> Context::deadline() const {
  std::lock_guard l(st_->mu);
  return st_->deadline;
}

void Context::wait() const {
  std::unique_lock l(st_->mu);
  st_->cv.wait(l, [&] { return st_->done; });
}

bool Context::waitFor(Duration d) const {
  std::unique_lock l(st_->mu);
  return st_->cv.wait_for(l, d, [&] { return st_->done; });
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard l(st_->mu);
    if (!st_->done) {
      uint64_t id = st_->nextId++;
      st_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(st_, id);
    }
  }
  fn();
  return {};
}

void CancelFn::operator()() const {
  if (st_) st_->cancel(ErrCanceled);
}

void CancelFn::expire() const {
  if (st_) st_->cancel(ErrDeadlineExceeded);
}

std::pair<Context, CancelFn> withCancel(const Context& parent) {
  auto st = std::make_shared<ContextState>();
  st->deadline = parent.deadline();
  std::weak_ptr<ContextState> weak = st;
  // The parent runs this itself, so a plain pointer to it stays valid.
  ContextState* p = parent.st_.get();
  auto reg = parent.onCancel([weak, p] {
    if (auto s = weak.lock()) s->cancel(p->reason ? *p->reason : ErrCanceled);
  });
  {
    std::lock_guard l(st->mu);
    st->parentReg = std::move(reg);
  }
  return {Context(st), CancelFn(st)};
}

std::pair<Context, CancelFn> withDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.deadline();
  if (pd && *pd <= deadline) return withCancel(parent);
  auto [ctx, cancel] = withCancel(parent);
  {
    std::lock_guard l(ctx.st_->mu);
    ctx.st_->deadline = deadline;
  }
  if (deadline <= std::chrono::steady_clock::now())
    ctx.st_->cancel(ErrDeadlineExceeded);
  else
    detail::DeadlineTimer::get().add(deadline, ctx.st_);
  return {ctx, cancel};
}

std::pair<Context, CancelFn> withTimeout(const Context& parent, Duration d) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d);
}

bool sleepFor(const Context& ctx, Duration d) { return !ctx.waitFor(d); }

}  // namespace vintrel::base
