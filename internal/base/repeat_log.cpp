#include "base/repeat_log.h"

#include <fmt/format.h>

namespace vintrel::base {

RepeatLog::RepeatLog(Logger log, std::string what) : log_(std::move(log)), what_(std::move(what)) {}

std::string RepeatLog::sum(const entry& e, SteadyTime now) const {
  // A period cut short (the service stops) says how long it was.
  auto span = std::chrono::ceil<std::chrono::seconds>(now - e.start);
  std::string when = span >= kRepeatPeriod ? "minute" : formatDuration(std::max(span, std::chrono::seconds(1)));
  if (&e == &others_) return fmt::format("… and {} more {} from other callers in the last {}", e.more, what_, when);
  return fmt::format("{}: … and {} more {} from {} in the last {}", e.topic, e.more, what_, e.source, when);
}

void RepeatLog::endPeriodsLocked(SteadyTime now, bool all, std::vector<std::string>& out) {
  auto end = [&](entry& e) {
    if (!e.used || (!all && now - e.start < kRepeatPeriod)) return;
    if (e.more > 0) out.push_back(sum(e, now));
    e = entry{};
  };
  for (auto& e : entries_) end(e);
  end(others_);
}

void RepeatLog::log(SteadyTime now, std::string_view topic, std::string_view source, std::string_view text) {
  std::string key = cutForLog(source, kRepeatSourceMax);
  std::vector<std::string> out;
  {
    std::lock_guard l(mu_);
    endPeriodsLocked(now, false, out);
    entry* e = nullptr;
    entry* free = nullptr;
    for (auto& x : entries_) {
      if (x.used && x.topic == topic && x.source == key) {
        e = &x;
        break;
      }
      if (!x.used && !free) free = &x;
    }
    if (!e) e = free ? free : &others_;
    if (e->used) {
      e->more++;
    } else {
      *e = entry{true, std::string(topic), std::move(key), now, 0};
      out.push_back(fmt::format("{}: {}", topic, text));
    }
  }
  for (const auto& line : out) log_.line(line);
}

void RepeatLog::flush(SteadyTime now, bool all) {
  std::vector<std::string> out;
  {
    std::lock_guard l(mu_);
    endPeriodsLocked(now, all, out);
  }
  for (const auto& line : out) log_.line(line);
}

}  // namespace vintrel::base
