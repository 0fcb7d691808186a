// The multi-screen view: from the monitors, the viewer's choice and the
// capture streams, which streams run, which are paused, which capture
// helpers to start and the "view" message. The session applies the plan
// under its own locks (the streams' lock while it reads and sets them).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/json.h"
#include "x11desk/screens.h"

namespace vintrel::x11desk {

// The viewer's choice: -1 every screen, i >= 0 screen i, anything else
// follows stream 0.
inline constexpr int kSelAll = -1, kSelFollow = -2;

// A capture stream as the view sees it.
struct streamState {
  int s = 0;                         // stream index: 0 the main window, N the helper of "Screen N"
  std::optional<screenRect> rect;    // the monitor it shows, once its thumbnail told
  bool active = false;
};

struct viewPlan {
  std::vector<int> pause;   // send {"t":"pause"}
  std::vector<int> resume;  // set needKey, send {"t":"resume"} then {"t":"keyframe"}
  std::vector<int> start;   // helpers to start, each once
  std::vector<std::pair<int, bool>> active;  // every stream's new state
  base::json::Value message;                  // the "view" message for the viewer
};

// Screens sorted by x, then y (equal ones keep their order): screen indexes.
std::vector<display> sortedScreens(const std::vector<display>& displays);

// The smallest stream index whose known rect is rect.
std::optional<int> streamShowing(const std::vector<streamState>& streams, const screenRect& rect);

// The stream index of a helper to start for target (displays in RandR
// order), or 0: none, or one is on its way. running tells whether a helper
// for an index is still starting.
// gaveUp tells whether an index's helpers never connected: it is passed
// over like one that shows another screen.
int helperFor(const std::vector<display>& displays, const screenRect& target, const std::vector<streamState>& streams,
              const std::function<bool(int)>& running, const std::function<bool(int)>& gaveUp = {});

// A target screen that no stream shows and no helper can be started for any
// more is not waited for: the "view" message lists it as "unavailable"
// (left out while there is none).
viewPlan planView(const std::vector<display>& displays, int sel, const std::vector<streamState>& streams,
                  const std::function<bool(int)>& running, const std::function<bool(int)>& gaveUp = {});

}  // namespace vintrel::x11desk
