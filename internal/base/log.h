// The one log function the service hands down to every subsystem.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace vintrel::base {

// The most bytes of one text a caller chose (a program's path, a request's
// path, an id) that a log line carries: anyone who may knock can make them
// as long as the system lets them.
inline constexpr size_t kLogTextMax = 256;
// Such a text for a log line, cut in the middle past max bytes. (The
// service's log sink escapes control characters in every line.)
inline std::string cutForLog(std::string_view s, size_t max = kLogTextMax) { return cutMiddle(s, max); }

// Receives one finished line, without a trailing newline.
using LogSink = std::function<void(std::string_view)>;

// A printf-style log function (fmt syntax). Default-constructed, it discards.
class Logger {
 public:
  Logger() = default;
  explicit Logger(LogSink sink) : sink_(std::move(sink)) {}

  template <class... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    if (sink_) sink_(fmt::format(f, std::forward<Args>(args)...));
  }
  void line(std::string_view s) const {
    if (sink_) sink_(s);
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

  // A logger that puts `prefix` before every line ("routes: ").
  Logger withPrefix(std::string prefix) const {
    if (!sink_) return {};
    return Logger([sink = sink_, prefix = std::move(prefix)](std::string_view s) {
      std::string l;
      l.reserve(prefix.size() + s.size());
      l.append(prefix).append(s);
      sink(l);
    });
  }

 private:
  LogSink sink_;
};

// Logs a repeating condition again only when its text changes.
class ChangeLogger {
 public:
  explicit ChangeLogger(Logger log) : log_(std::move(log)) {}

  // Logs `text` unless it equals the last logged text. Returns true if logged.
  bool log(std::string text) {
    {
      std::lock_guard l(mu_);
      if (has_ && text == last_) return false;
      has_ = true;
      last_ = text;
    }
    log_.line(text);
    return true;
  }
  template <class... Args>
  bool operator()(fmt::format_string<Args...> f, Args&&... args) {
    return log(fmt::format(f, std::forward<Args>(args)...));
  }
  // Forgets the last text, so the next condition is logged even if equal.
  void reset() {
    std::lock_guard l(mu_);
    has_ = false;
    last_.clear();
  }

 private:
  Logger log_;
  std::mutex mu_;
  bool has_ = false;
  std::string last_;
};

}  // namespace vintrel::base
