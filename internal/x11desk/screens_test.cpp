#include "x11desk/screens.h"

#include <gtest/gtest.h>

#include <functional>

#include "x11desk/xserver_test.h"

namespace vintrel::x11desk {
namespace {

using namespace testing;

TEST(ScreenPoint, FractionsOfARectangle) {
  struct Case {
    const char* name;
    screenRect rect;
    double fx, fy;
    desktopPoint want;
  };
  // A desktop of 3840 x 1080: 65535 / 3839 per pixel across, 65535 / 1079 down.
  const Case cases[] = {
      {"top left of the right monitor", {1920, 0, 1920, 1080}, 0, 0, {1920, 0, 32776, 0}},
      {"1.0 is the last pixel, not beyond", {1920, 0, 1920, 1080}, 1, 1, {3839, 1079, 65535, 65535}},
      {"the middle", {1920, 0, 1920, 1080}, 0.5, 0.5, {2879, 539, 49155, 32767}},
      {"clamped below and above", {0, 0, 1920, 1080}, -0.5, 7, {0, 1079, 0, 65535}},
      {"not a number is the edge", {0, 0, 1920, 1080}, std::nan(""), 0, {0, 0, 0, 0}},
      {"a monitor below another", {0, 540, 1920, 540}, 0, 1, {0, 1079, 0, 65535}},
  };
  for (const auto& c : cases) EXPECT_EQ(pointIn(c.rect, c.fx, c.fy, 3840, 1080), c.want) << c.name;
}

TEST(ScreenMatch, ClosestThumbnail) {
  std::vector<std::vector<uint8_t>> thumbs = {{10, 10, 10}, {200, 200, 200}, {10, 10, 10}, {}};
  EXPECT_EQ(closest(thumbs, {190, 210, 200}), 1u);
  EXPECT_EQ(closest(thumbs, {10, 10, 10}), 0u) << "a tie goes to the earlier monitor";
  EXPECT_EQ(closest({{}, {}}, {1, 2, 3}), std::nullopt) << "an unreadable monitor never wins";
  EXPECT_EQ(closest({}, {1}), std::nullopt);
}

// Xvfb 3840 x 1080 with two monitors side by side, the primary one on the
// right (x = 1920), each painted its own way.
class ScreensTest : public ::testing::Test {
 protected:
  static constexpr screenRect kLeft{0, 0, 1920, 1080}, kRight{1920, 0, 1920, 1080};
  void SetUp() override {
    if (::access(kXvfb, X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup installs it)";
    x = std::make_unique<xServer>();
    ASSERT_FALSE(x->name.empty()) << "Xvfb didn't start";
    auto s = Screens::open(x->name);
    ASSERT_TRUE(s) << s.error().message();
    screens = std::move(*s);
    painter = std::make_unique<client>(x->name);
  }
  void twoMonitors() {
    setMonitors(x->name, {{kLeft, false}, {kRight, true}});
    ASSERT_TRUE(eventually([&] { return screens->displays().size() == 2; }));
  }
  std::unique_ptr<xServer> x;
  std::unique_ptr<Screens> screens;
  std::unique_ptr<client> painter;
};

TEST_F(ScreensTest, MonitorsFromRandR) {
  auto one = screens->displays();
  ASSERT_EQ(one.size(), 1u) << "Xvfb's automatic monitor";
  EXPECT_EQ(one[0].rect, (screenRect{0, 0, 3840, 1080}));
  twoMonitors();
  auto ds = screens->displays();
  ASSERT_EQ(ds.size(), 2u);
  std::vector<display> want = {{kLeft, false}, {kRight, true}};
  if (ds[0].rect == kRight) std::swap(want[0], want[1]);  // the server's own order
  EXPECT_EQ(ds, want);
  EXPECT_EQ(base::json::compact(screenInfo(want[0])) + base::json::compact(screenInfo(want[1])),
            want[0].Primary ? R"({"x":1920,"y":0,"w":1920,"h":1080,"primary":true}{"x":0,"y":0,"w":1920,"h":1080})"
                            : R"({"x":0,"y":0,"w":1920,"h":1080}{"x":1920,"y":0,"w":1920,"h":1080,"primary":true})");
}

TEST_F(ScreensTest, ThumbnailAveragesTheScreen) {
  // Quadrants of the left monitor in four colours.
  paint(painter->d, {0, 0, 960, 540}, 0xFFFFFF);
  paint(painter->d, {960, 0, 960, 540}, 0xFF0000);
  paint(painter->d, {0, 540, 960, 540}, 0x00FF00);
  paint(painter->d, {960, 540, 960, 540}, 0x0000FF);
  auto t = screens->thumbnail(kLeft, 2, 2);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (std::vector<uint8_t>{255, grey(255, 0, 0), grey(0, 255, 0), grey(0, 0, 255)}));
  // Half white, half black in each thumbnail pixel: the mean.
  paint(painter->d, {0, 0, 1920, 1080}, 0);
  paint(painter->d, {0, 0, 960, 1080}, 0xFFFFFF);
  t = screens->thumbnail(kLeft, 1, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, std::vector<uint8_t>{127});
  EXPECT_FALSE(screens->thumbnail(kLeft, 129, 1));
  EXPECT_FALSE(screens->thumbnail({5000, 0, 10, 10}, 1, 1)) << "off the screen";
}

TEST_F(ScreensTest, MatchScreenFindsTheMonitorAThumbnailShows) {
  // The page's 32 x 18 thumbnails of each monitor: left white over black,
  // right black over white; each a little off, as an encoder leaves it.
  const int w = 32, h = 18;
  std::vector<uint8_t> left(w * h), right(w * h);
  for (int i = 0; i < w * h; i++) {
    bool top = i / w < h / 2;
    left[i] = top ? 250 : 6;
    right[i] = top ? 3 : 244;
  }
  EXPECT_EQ(screens->matchScreen(left, w, h), std::nullopt) << "one monitor: nothing to tell apart";
  twoMonitors();
  paint(painter->d, {0, 0, 1920, 540}, 0xFFFFFF);
  paint(painter->d, {0, 540, 1920, 540}, 0);
  paint(painter->d, {1920, 0, 1920, 540}, 0);
  paint(painter->d, {1920, 540, 1920, 540}, 0xFFFFFF);
  EXPECT_EQ(screens->matchScreen(left, w, h), kLeft);
  EXPECT_EQ(screens->matchScreen(right, w, h), kRight);
  struct Bad {
    const char* name;
    std::vector<uint8_t> gray;
    int w, h;
  };
  const Bad bad[] = {{"zero width", {}, 0, 18},
                     {"wider than 128", std::vector<uint8_t>(129 * 2), 129, 2},
                     {"fewer bytes than w*h", std::vector<uint8_t>(w * h - 1), w, h},
                     {"more bytes than w*h", std::vector<uint8_t>(w * h + 1), w, h}};
  for (const auto& b : bad) EXPECT_EQ(screens->matchScreen(b.gray, b.w, b.h), std::nullopt) << b.name;
}

// The page's thumbnail of a monitor: 32 x 18 grey bytes, each from
// shade(fraction across, fraction down) at the thumbnail pixel's centre.
std::vector<uint8_t> pageThumb(const std::function<uint8_t(double, double)>& shade) {
  std::vector<uint8_t> g(32 * 18);
  for (int y = 0; y < 18; y++)
    for (int x = 0; x < 32; x++) g[size_t(y * 32 + x)] = shade((x + 0.5) / 32, (y + 0.5) / 18);
  return g;
}

TEST(ScreenMatch, AnswersForMonitorPatterns) {
  if (::access(kXvfb, X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup installs it)";
  constexpr screenRect kLeft{0, 0, 1920, 1080}, kRight{1920, 0, 1920, 1080};
  constexpr size_t kFirstListed = SIZE_MAX;
  struct Fill {
    screenRect r;
    unsigned long rgb;
  };
  struct Case {
    const char* name;
    std::vector<display> monitors;
    std::vector<Fill> fills;  // over a black screen
    std::function<uint8_t(double, double)> shown;
    size_t want;  // index in monitors, or the first the server lists
  };
  auto stripes = [](screenRect r) {
    std::vector<Fill> f;
    for (int x = r.X; x < r.X + r.W; x += 2) f.push_back({{x, r.Y, 1, r.H}, 0xFFFFFF});
    return f;
  };
  auto plus = [](std::vector<Fill> a, const std::vector<Fill>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const screenRect small{1920, 0, 1280, 720}, tiny{1920, 0, 16, 9};
  const Case cases[] = {
      {"quadrants: the right monitor's",
       {{kLeft, false}, {kRight, true}},
       {{{0, 0, 960, 540}, 0xFFFFFF}, {{1920 + 960, 540, 960, 540}, 0xFFFFFF}, {{1920, 0, 960, 540}, 0xFF0000}},
       [](double x, double y) { return x >= 0.5 && y >= 0.5 ? 255 : (x < 0.5 && y < 0.5 ? grey(255, 0, 0) : 0); },
       1},
      {"one-pixel stripes are the mean of their box, not a sample of it",
       {{kLeft, false}, {kRight, true}},
       plus(stripes(kLeft), {{kRight, 0x404040}}),
       [](double, double) { return 127; },
       0},
      {"the same picture on both: the earlier monitor",
       {{kLeft, false}, {kRight, true}},
       {{kLeft, 0x808080}, {kRight, 0x808080}},
       [](double, double) { return 128; },
       kFirstListed},
      {"monitors of different sizes",
       {{kLeft, true}, {small, false}},
       {{{0, 0, 1920, 540}, 0xFFFFFF}, {{1920, 360, 1280, 360}, 0xFFFFFF}},
       [](double, double y) { return y >= 0.5 ? 255 : 0; },
       1},
      {"a monitor smaller than the thumbnail",
       {{kLeft, true}, {tiny, false}},
       {{{1920, 0, 8, 9}, 0x00FF00}},
       [](double x, double) { return x < 0.5 ? grey(0, 255, 0) : 0; },
       1},
  };
  for (const auto& c : cases) {
    // A server of its own per case: RandR refuses some monitor changes.
    xServer xs;
    ASSERT_FALSE(xs.name.empty()) << c.name;
    auto opened = Screens::open(xs.name);
    ASSERT_TRUE(opened) << c.name;
    auto& sc = *opened;
    client p(xs.name);
    setMonitors(xs.name, c.monitors);
    ASSERT_TRUE(eventually([&] { return sc->displays().size() == c.monitors.size(); })) << c.name;
    for (const auto& f : c.fills) paint(p.d, f.r, f.rgb);
    auto got = sc->matchScreen(pageThumb(c.shown), 32, 18);
    EXPECT_EQ(got, c.want == kFirstListed ? sc->displays().front().rect : c.monitors[c.want].rect) << c.name;
  }
}

TEST_F(ScreensTest, ThumbnailsShareOneSegment) {
  twoMonitors();
  const std::vector<uint8_t> white(32 * 18, 255);
  for (int i = 0; i < 10; i++) {
    // Each match sees the screen as it is now, not an earlier grab.
    paint(painter->d, i % 2 ? kLeft : kRight, 0xFFFFFF);
    paint(painter->d, i % 2 ? kRight : kLeft, 0);
    ASSERT_EQ(screens->matchScreen(white, 32, 18), i % 2 ? kLeft : kRight) << i;
  }
  EXPECT_EQ(screens->segmentsMade(), 1u) << "20 grabs of two monitors of one size";
  auto t = screens->thumbnail({0, 0, 3840, 1080}, 2, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<uint8_t>{255, 0}));
  EXPECT_EQ(screens->segmentsMade(), 2u) << "a larger grab grows it";
  ASSERT_TRUE(screens->thumbnail(kLeft, 1, 1));
  EXPECT_EQ(screens->segmentsMade(), 2u) << "a smaller one fits in it";
}

TEST_F(ScreensTest, ToDesktopWithoutRectUsesThePrimaryMonitorWhereItIs) {
  twoMonitors();
  EXPECT_EQ(screens->toDesktop(std::nullopt, 0, 0), (desktopPoint{1920, 0, 32776, 0}));
  EXPECT_EQ(screens->toDesktop(std::nullopt, 1, 1), (desktopPoint{3839, 1079, 65535, 65535}));
  EXPECT_EQ(screens->toDesktop(kLeft, 1, 0), (desktopPoint{1919, 0, 32758, 0}));
}

}  // namespace
}  // namespace vintrel::x11desk
