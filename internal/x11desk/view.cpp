#include "x11desk/view.h"

#include <algorithm>

namespace vintrel::x11desk {

namespace {

const streamState* find(const std::vector<streamState>& streams, int s) {
  for (const auto& st : streams)
    if (st.s == s) return &st;
  return nullptr;
}

}  // namespace

std::vector<display> sortedScreens(const std::vector<display>& displays) {
  auto out = displays;
  std::stable_sort(out.begin(), out.end(), [](const display& a, const display& b) {
    return a.rect.X != b.rect.X ? a.rect.X < b.rect.X : a.rect.Y < b.rect.Y;
  });
  return out;
}

std::optional<int> streamShowing(const std::vector<streamState>& streams, const screenRect& rect) {
  std::optional<int> best;
  for (const auto& st : streams)
    if (st.rect && *st.rect == rect && (!best || st.s < *best)) best = st.s;
  return best;
}

namespace {

// The helper indexes to try for target, best first.
std::vector<int> candidatesFor(const std::vector<display>& displays, const screenRect& target) {
  // "Screen N" is guessed to be the N-th of the primary monitors, then the
  // others; the helper's thumbnails then tell where it really is.
  std::vector<display> order;
  for (const auto& d : displays)
    if (d.Primary) order.push_back(d);
  for (const auto& d : displays)
    if (!d.Primary) order.push_back(d);
  int a = 0;
  for (size_t i = 0; i < order.size(); i++)
    if (order[i].rect == target) a = int(i) + 1;
  std::vector<int> candidates;
  if (a) candidates.push_back(a);
  for (int c = 1; c <= int(order.size()); c++)
    if (c != a) candidates.push_back(c);
  return candidates;
}

bool given(const std::function<bool(int)>& gaveUp, int c) { return gaveUp && gaveUp(c); }

// No candidate is left for target because helpers were given up: each
// shows another screen or was given up.
bool exhausted(const std::vector<display>& displays, const screenRect& target, const std::vector<streamState>& streams,
               const std::function<bool(int)>& running, const std::function<bool(int)>& gaveUp) {
  bool any = false;
  for (int c : candidatesFor(displays, target)) {
    const streamState* st = find(streams, c);
    if (st ? !st->rect : (running(c) || !given(gaveUp, c))) return false;
    any = any || !st;
  }
  return any;
}

}  // namespace

int helperFor(const std::vector<display>& displays, const screenRect& target, const std::vector<streamState>& streams,
              const std::function<bool(int)>& running, const std::function<bool(int)>& gaveUp) {
  for (int c : candidatesFor(displays, target)) {
    const streamState* st = find(streams, c);
    if (!st && given(gaveUp, c) && !running(c)) continue;
    if (!st) return running(c) ? 0 : c;
    if (!st->rect) return 0;  // its thumbnail is awaited
    // It shows another screen: try the next number.
  }
  return 0;
}

viewPlan planView(const std::vector<display>& displays, int sel, const std::vector<streamState>& streams,
                  const std::function<bool(int)>& running, const std::function<bool(int)>& gaveUp) {
  auto screens = sortedScreens(displays);
  const int n = int(screens.size());
  if (sel >= n) sel = kSelFollow;
  std::vector<int> targets;
  if (n >= 2) {
    if (sel == kSelAll) {
      for (int i = 0; i < n; i++) targets.push_back(i);
    } else if (sel >= 0) {
      targets.push_back(sel);
    } else {
      sel = kSelFollow;
      if (const streamState* s0 = find(streams, 0); s0 && s0->rect) {
        for (int i = 0; i < n; i++)
          if (screens[size_t(i)].rect == *s0->rect) {
            targets.push_back(i);
            sel = i;
            break;
          }
      }
    }
  }
  viewPlan plan;
  std::vector<int> wanted;
  base::json::Value unavailable = base::json::Value::array();
  bool waiting = false;
  for (int i : targets) {
    if (auto s = streamShowing(streams, screens[size_t(i)].rect)) {
      wanted.push_back(*s);
      continue;
    }
    if (exhausted(displays, screens[size_t(i)].rect, streams, running, gaveUp)) {
      unavailable.push_back(i);
      continue;
    }
    waiting = true;
    int h = helperFor(displays, screens[size_t(i)].rect, streams, running, gaveUp);
    if (h >= 1 && std::find(plan.start.begin(), plan.start.end(), h) == plan.start.end()) plan.start.push_back(h);
  }
  if (wanted.empty()) {
    if (waiting) {
      for (const auto& st : streams)
        if (st.active) wanted.push_back(st.s);
    } else {
      wanted.push_back(0);
    }
  }
  std::vector<const streamState*> shown;
  for (const auto& st : streams) {
    bool want = std::find(wanted.begin(), wanted.end(), st.s) != wanted.end();
    if (want && !st.active) plan.resume.push_back(st.s);
    if (!want && st.active) plan.pause.push_back(st.s);
    plan.active.emplace_back(st.s, want);
    if (want) shown.push_back(&st);
  }
  std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->s < b->s; });
  base::json::Value list = nullptr;
  for (const auto* st : shown) {
    base::json::Value v = {{"s", st->s}};
    if (st->rect && n >= 2) v["rect"] = {{"x", st->rect->X}, {"y", st->rect->Y}, {"w", st->rect->W}, {"h", st->rect->H}};
    list.push_back(std::move(v));
  }
  base::json::Value infos = base::json::Value::array();
  for (const auto& d : screens) infos.push_back(screenInfo(d));
  plan.message = {{"t", "view"}, {"screens", std::move(infos)}, {"sel", n < 2 ? kSelFollow : sel},
                  {"streams", std::move(list)}, {"waiting", waiting}};
  if (!unavailable.empty()) plan.message["unavailable"] = std::move(unavailable);
  return plan;
}

}  // namespace vintrel::x11desk
