#include "x11desk/helper_link.h"

#include <gtest/gtest.h>

#include "inputhelper/inject.h"

namespace vintrel::x11desk {
namespace {

TEST(HelperLines, EventsAsInputRecords) {
  struct Case {
    const char* name;
    inputEvent e;
    std::vector<std::string> want;
  };
  const desktopPoint centre{960, 540, 32767, 32767};
  const Case cases[] = {
      {"KeyA down", {.t = "key", .code = "KeyA", .down = true}, {R"({"k":[30,8]})"}},
      {"KeyA up", {.t = "key", .code = "KeyA", .down = false}, {R"({"k":[30,10]})"}},
      {"ArrowUp down is extended", {.t = "key", .code = "ArrowUp", .down = true}, {R"({"k":[72,9]})"}},
      {"NumLock down is extended", {.t = "key", .code = "NumLock", .down = true}, {R"({"k":[69,9]})"}},
      {"a key outside the map", {.t = "key", .code = "Fn", .down = true}, {}},
      {"move to the centre", {.t = "move", .x = 0.5, .y = 0.5}, {R"({"m":[32767,32767,0,49153]})"}},
      {"right button at the centre, moving there", {.t = "down", .x = 0.5, .y = 0.5, .b = 2},
       {R"({"m":[32767,32767,0,49161]})"}},
      {"right button where the pointer is", {.t = "down", .b = 2, .stay = true}, {R"({"m":[0,0,0,8]})"}},
      {"middle up", {.t = "up", .b = 1, .stay = true}, {R"({"m":[0,0,0,64]})"}},
      {"an unknown button", {.t = "down", .b = 3}, {}},
      {"wheel down a click", {.t = "wheel", .dy = 120}, {R"({"m":[0,0,-120,2048]})"}},
      {"wheel left only", {.t = "wheel", .dx = -120, .dy = 0}, {R"({"m":[0,0,-120,4096]})"}},
      {"both wheels: vertical first", {.t = "wheel", .dx = 30, .dy = -60.7},
       {R"({"m":[0,0,60,2048]})", R"({"m":[0,0,30,4096]})"}},
      {"relative move clamped", {.t = "rel", .dx = 10000, .dy = -3}, {R"({"m":[4000,-3,0,1]})"}},
      {"no relative move", {.t = "rel"}, {}},
      {"an unknown type", {.t = "pad"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(helperLines(centre, c.e), c.want) << c.name;
}

TEST(HelperLines, Controllers) {
  const int32_t state[] = {0x1010, 300, 0, -32768, 32767, 5, -5};
  EXPECT_EQ(padLine(2, state), R"({"p":[2,4112,300,0,-32768,32767,5,-5]})");
  EXPECT_EQ(padLine(0, {}), R"({"p":[0]})") << "removes the controller";
  // What the helper reads back.
  auto r = inputhelper::parseRecord(padLine(2, state));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, inputhelper::Record::pad);
  EXPECT_EQ(r->slot, 2);
  EXPECT_EQ(r->padValues, std::vector<int32_t>(std::begin(state), std::end(state)));
}

}  // namespace
}  // namespace vintrel::x11desk
