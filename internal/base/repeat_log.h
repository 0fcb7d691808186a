// Sums up lines that repeat for one source, such as a caller's refusals.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"

namespace vintrel::base {

// A source's first line in a period is written whole; the others of that
// period are only counted, and written as one line when it ends: "local
// API: … and 812 more refusals from /usr/bin/curl in the last minute".
//
// It is bounded whatever the callers do: it keeps kRepeatSources sources
// (their texts cut to kRepeatSourceMax), and lines of any source beyond them
// are summed up together, so in any period it writes at most two lines for
// each kept source and two for the rest.
inline constexpr size_t kRepeatSources = 16;
inline constexpr size_t kRepeatSourceMax = 3 * kLogTextMax;
inline constexpr Duration kRepeatPeriod = std::chrono::minutes(1);

class RepeatLog {
 public:
  // what names the lines in the sums ("refusals").
  RepeatLog(Logger log, std::string what);

  // Writes "topic: text" unless source already had a line in its current
  // period. Sums of periods that ended go first.
  void log(SteadyTime now, std::string_view topic, std::string_view source, std::string_view text);
  // Writes the sums of periods that ended by now; with all, of every period
  // (the service stops).
  void flush(SteadyTime now, bool all = false);

 private:
  struct entry {
    bool used = false;
    std::string topic, source;
    SteadyTime start{};
    uint64_t more = 0;  // lines counted, not written
  };
  // With mu_ held: ends the periods that are over (all: every one) and
  // adds their sums to out.
  void endPeriodsLocked(SteadyTime now, bool all, std::vector<std::string>& out);
  std::string sum(const entry& e, SteadyTime now) const;

  Logger log_;
  std::string what_;
  std::mutex mu_;
  std::array<entry, kRepeatSources> entries_;
  entry others_;  // every source the table had no room for
};

}  // namespace vintrel::base
