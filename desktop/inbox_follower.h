// Following one of the service's inboxes (clipboard copies, saved files) by
// long poll of its local API, for as long as a context lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace vintrel::desktop {

// Asks fetch(after, wait) until c ends. `after` is none until the service
// first answered, and that answer is not handed on: what the inbox held
// before the app followed it is not news. take(answer, after, handOn) hands
// on what came (when handOn) and returns the number to ask after next. An
// answer that comes after c ended is dropped. A failure is logged once until
// it changes, and asked again after `retry`.
template <class Fetch, class Take>
void followInbox(const base::Context& c, base::Clock& clock, std::chrono::seconds wait, std::chrono::seconds retry,
                 const base::Logger& log, std::string_view what, Fetch fetch, Take take) {
  std::optional<uint64_t> after;
  std::string lastProblem;
  while (!c.done()) {
    auto r = fetch(after, after ? wait : std::chrono::seconds(0));
    if (c.done()) return;
    if (!r) {
      if (r.error().message() != lastProblem) log("{}: {}", what, r.error());
      lastProblem = r.error().message();
      if (!clock.sleep(c, retry)) return;
      continue;
    }
    lastProblem.clear();
    bool first = !after;
    after = take(*r, after.value_or(0), !first);
  }
}

}  // namespace vintrel::desktop
