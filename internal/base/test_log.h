// Test tooling: a logger that keeps every line, for the tests of every
// package that check what was logged. Safe to log into from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vintrel::base::testing {

class LogLines {
 public:
  // A logger that appends to this record; the record must outlive it.
  Logger logger() {
    return Logger([this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }

  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

  // Lines that contain part.
  int count(std::string_view part) {
    std::lock_guard g(mu_);
    return countLocked(part);
  }
  bool has(std::string_view part) { return count(part) > 0; }

  // Waits in real time until a line contains part; false when limit passed.
  bool waitFor(std::string_view part, std::chrono::nanoseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return countLocked(part) > 0; });
  }

  // Every line, indented, for a failure message.
  std::string dump() {
    std::string s;
    for (const auto& l : lines()) s.append("  ").append(l).append("\n");
    return s;
  }

 private:
  int countLocked(std::string_view part) const {
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vintrel::base::testing
