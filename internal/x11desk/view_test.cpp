#include "x11desk/view.h"

#include <gtest/gtest.h>

#include <set>

namespace vintrel::x11desk {
namespace {

constexpr screenRect kA{0, 0, 1920, 1080}, kB{1920, 0, 1920, 1080}, kC{3840, 0, 1280, 1024};
constexpr screenRect kLeftOfPrimary{-1280, 0, 1280, 1024}, kBelow{0, 1080, 1920, 1080};

// The plan as text: what changes, what starts, and the message.
struct planText {
  std::vector<int> pause, resume, start;
  std::string message;
  bool operator==(const planText&) const = default;
};
void PrintTo(const planText& p, std::ostream* os) {
  auto list = [](const std::vector<int>& v) {
    std::string s;
    for (int i : v) s += std::to_string(i) + " ";
    return s;
  };
  *os << "pause [" << list(p.pause) << "] resume [" << list(p.resume) << "] start [" << list(p.start) << "] "
      << p.message;
}

TEST(View, Plans) {
  struct Case {
    const char* name;
    std::vector<display> displays;  // RandR order
    int sel;
    std::vector<streamState> streams;
    std::set<int> running;
    planText want;
    std::set<int> gaveUp = {};  // helper indexes that never connected
  };
  const std::string twoScreens = R"("screens":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},{"x":1920,"y":0,"w":1920,"h":1080}])";
  const std::string threeScreens =
      R"("screens":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},{"x":1920,"y":0,"w":1920,"h":1080},{"x":3840,"y":0,"w":1280,"h":1024}])";
  const Case cases[] = {
      {"one monitor: stream 0 without rect, no helper", {{kA, true}}, 0, {{0, kA, true}}, {},
       {{}, {}, {}, R"({"t":"view","screens":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true}],"sel":-2,"streams":[{"s":0}],"waiting":false})"}},
      {"no stream connected: null streams, stream 0 wanted", {{kA, true}, {kB, false}}, kSelFollow, {}, {},
       {{}, {}, {}, R"({"t":"view",)" + twoScreens + R"(,"sel":-2,"streams":null,"waiting":false})"}},
      {"follow before stream 0's first thumbnail", {{kA, true}, {kB, false}}, kSelFollow, {{0, std::nullopt, true}}, {},
       {{}, {}, {}, R"({"t":"view",)" + twoScreens + R"(,"sel":-2,"streams":[{"s":0}],"waiting":false})"}},
      {"follow stream 0 onto its screen", {{kA, true}, {kB, false}}, -7, {{0, kB, true}}, {},
       {{}, {}, {}, R"({"t":"view",)" + twoScreens + R"(,"sel":1,"streams":[{"s":0,"rect":{"x":1920,"y":0,"w":1920,"h":1080}}],"waiting":false})"}},
      {"a screen index past the last follows stream 0", {{kA, true}, {kB, false}}, 2, {{0, kA, true}}, {},
       {{}, {}, {}, R"({"t":"view",)" + twoScreens + R"(,"sel":0,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}}],"waiting":false})"}},
      {"screen 1 while stream 0 shows screen 0: waiting, stream 0 kept, helper 2 (primary is Screen 1)",
       {{kA, true}, {kB, false}}, 1, {{0, kA, true}}, {},
       {{}, {}, {2}, R"({"t":"view",)" + twoScreens + R"(,"sel":1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}}],"waiting":true})"}},
      {"then the helper's stream shows screen 1: stream 0 paused, the helper resumed",
       {{kA, true}, {kB, false}}, 1, {{0, kA, true}, {2, kB, false}}, {},
       {{0}, {2}, {}, R"({"t":"view",)" + twoScreens + R"(,"sel":1,"streams":[{"s":2,"rect":{"x":1920,"y":0,"w":1920,"h":1080}}],"waiting":false})"}},
      {"a helper still starting is not started again", {{kA, true}, {kB, false}}, 1, {{0, kA, true}}, {2},
       {{}, {}, {}, R"({"t":"view",)" + twoScreens + R"(,"sel":1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}}],"waiting":true})"}},
      {"a helper whose thumbnail is awaited holds the start back", {{kA, true}, {kB, false}}, 1,
       {{0, kA, true}, {2, std::nullopt, false}}, {},
       {{}, {}, {}, R"({"t":"view",)" + twoScreens + R"(,"sel":1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}}],"waiting":true})"}},
      {"a helper that shows another screen than its number keeps it; the first free number is tried",
       {{kA, true}, {kB, false}, {kC, false}}, 1, {{0, kA, true}, {2, kC, false}}, {},
       {{}, {}, {1}, R"({"t":"view",)" + threeScreens + R"(,"sel":1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}}],"waiting":true})"}},
      {"every screen of three: helpers for the other two in one run", {{kA, true}, {kB, false}, {kC, false}}, kSelAll,
       {{0, kA, true}}, {},
       {{}, {}, {2, 3}, R"({"t":"view",)" + threeScreens + R"(,"sel":-1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}}],"waiting":true})"}},
      {"every screen shown: the smallest stream per screen, sorted", {{kA, true}, {kB, false}, {kC, false}}, kSelAll,
       {{3, kC, false}, {0, kA, true}, {2, kB, false}, {1, kB, true}}, {},
       {{}, {3}, {}, R"({"t":"view",)" + threeScreens + R"(,"sel":-1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}},{"s":1,"rect":{"x":1920,"y":0,"w":1920,"h":1080}},{"s":3,"rect":{"x":3840,"y":0,"w":1280,"h":1024}}],"waiting":false})"}},
      {"a monitor left of the primary one is screen 0; equal x sorts by y",
       {{kA, true}, {kBelow, false}, {kLeftOfPrimary, false}}, 0, {{0, kA, true}, {1, kLeftOfPrimary, false}}, {},
       {{0}, {1}, {}, R"({"t":"view","screens":[{"x":-1280,"y":0,"w":1280,"h":1024},{"x":0,"y":0,"w":1920,"h":1080,"primary":true},{"x":0,"y":1080,"w":1920,"h":1080}],"sel":0,"streams":[{"s":1,"rect":{"x":-1280,"y":0,"w":1280,"h":1024}}],"waiting":false})"}},
      {"the helper for screen 1 given up: the next number is tried", {{kA, true}, {kB, false}}, 1, {{0, kA, true}}, {},
       {{}, {}, {1}, R"({"t":"view",)" + twoScreens + R"(,"sel":1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}}],"waiting":true})"},
       {2}},
      {"every number given up: not waited for, the viewer told, stream 0 kept", {{kA, true}, {kB, false}}, 1,
       {{0, kA, true}}, {},
       {{}, {}, {}, R"({"t":"view",)" + twoScreens + R"(,"sel":1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}}],"waiting":false,"unavailable":[1]})"},
       {1, 2}},
      {"a given-up number waiting for its relaunch is still waited for", {{kA, true}, {kB, false}}, 1, {{0, kA, true}},
       {1}, {{}, {}, {}, R"({"t":"view",)" + twoScreens + R"(,"sel":1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}}],"waiting":true})"},
       {2}},
      {"every screen, one of three given up: the others still come", {{kA, true}, {kB, false}, {kC, false}}, kSelAll,
       {{0, kA, true}, {2, kB, true}}, {},
       {{}, {}, {}, R"({"t":"view",)" + threeScreens + R"(,"sel":-1,"streams":[{"s":0,"rect":{"x":0,"y":0,"w":1920,"h":1080}},{"s":2,"rect":{"x":1920,"y":0,"w":1920,"h":1080}}],"waiting":false,"unavailable":[2]})"},
       {1, 3}},
  };
  for (const auto& c : cases) {
    auto p = planView(c.displays, c.sel, c.streams, [&](int s) { return c.running.count(s) > 0; },
                      [&](int s) { return c.gaveUp.count(s) > 0; });
    EXPECT_EQ((planText{p.pause, p.resume, p.start, base::json::compact(p.message)}), c.want) << c.name;
    for (auto [s, active] : p.active) {
      bool was = std::find_if(c.streams.begin(), c.streams.end(), [&](auto& st) { return st.s == s; })->active;
      bool changed = std::count(p.pause.begin(), p.pause.end(), s) + std::count(p.resume.begin(), p.resume.end(), s);
      EXPECT_EQ(active, changed ? !was : was) << c.name << ": stream " << s;
    }
  }
}

TEST(View, HelperOrderPutsPrimaryMonitorsFirst) {
  // RandR lists the right monitor first; the primary one is Screen 1.
  std::vector<display> ds = {{kB, false}, {kA, true}};
  auto none = [](int) { return false; };
  EXPECT_EQ(helperFor(ds, kA, {}, none), 1);
  EXPECT_EQ(helperFor(ds, kB, {}, none), 2);
  EXPECT_EQ(helperFor(ds, kB, {{2, kA, false}}, none), 1) << "2 turned out to show A: 1 is next";
  EXPECT_EQ(helperFor(ds, kB, {{2, kA, false}, {1, kA, false}}, none), 0) << "no number left";
  EXPECT_EQ(helperFor(ds, kC, {}, none), 1) << "a target no monitor matches takes the first free number";
  EXPECT_EQ(streamShowing({{4, kA, true}, {2, kA, false}, {1, std::nullopt, false}}, kA), 2);
  EXPECT_EQ(streamShowing({{1, std::nullopt, false}}, kA), std::nullopt);
}

}  // namespace
}  // namespace vintrel::x11desk
