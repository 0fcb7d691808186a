#include "daemon/drop_queue.h"

#include <algorithm>

namespace vintrel::daemon {

bool dropQueue::takeLocked(const std::string& source) {
  if (used_ >= cap_) return false;
  if (!source.empty()) {
    size_t sources = held_.size() + (held_.contains(source) ? 0 : 1);
    size_t share = std::max<size_t>(1, cap_ / (sources + 1));
    if (held_[source] >= share) {
      if (held_[source] == 0) held_.erase(source);
      return false;
    }
    held_[source]++;
  }
  used_++;
  return true;
}

void dropQueue::release(const std::string& source) {
  std::lock_guard l(mu_);
  used_--;
  if (source.empty()) return;
  if (auto it = held_.find(source); it != held_.end() && --it->second == 0) held_.erase(it);
}

std::optional<dropQueue::place> dropQueue::reserve(const std::string& source) {
  std::lock_guard l(mu_);
  if (!takeLocked(source)) return std::nullopt;
  return place(this, source);
}

void dropQueue::add(place p, job j) {
  p.q_ = nullptr;  // the place passes to the queued job
  push(std::move(p.source_), std::move(j));
}

bool dropQueue::add(job j) {
  {
    std::lock_guard l(mu_);
    if (!takeLocked("")) return false;
  }
  push("", std::move(j));
  return true;
}

void dropQueue::push(std::string source, job j) {
  {
    std::lock_guard l(mu_);
    jobs_.push_back(queued{std::move(source), std::move(j)});
    if (running_) return;
    running_ = true;
  }
  start_([this](const base::Context& ctx) { run(ctx); });
}

bool dropQueue::full() const {
  std::lock_guard l(mu_);
  return used_ >= cap_;
}

void dropQueue::run(const base::Context& ctx) {
  for (;;) {
    queued q;
    {
      std::lock_guard l(mu_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      q = std::move(jobs_.front());
      jobs_.pop_front();
    }
    release(q.source);
    q.j(ctx);
  }
}

}  // namespace vintrel::daemon
