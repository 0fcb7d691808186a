#include "tray/menu_open.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vintrel::tray {
namespace {

using namespace std::chrono_literals;

// Hosts that don't report every close still leave a menu that counts as
// closed, so the tray goes on updating it.
TEST(OpenMenus, HostsThatSkipCloses) {
  using ev = std::pair<int32_t, std::string>;
  struct tc {
    const char* name;
    std::vector<ev> events;
    bool open;
  };
  const tc cases[] = {
      {"nothing yet", {}, false},
      {"the root open", {{0, "opened"}}, true},
      {"a submenu open", {{0, "opened"}, {4, "opened"}, {5, "hovered"}}, true},
      {"each closed in turn", {{0, "opened"}, {4, "opened"}, {4, "closed"}, {0, "closed"}}, false},
      {"a submenu closed, the root still open", {{0, "opened"}, {4, "opened"}, {4, "closed"}}, true},
      {"only the root reported closed", {{0, "opened"}, {4, "opened"}, {0, "closed"}}, false},
      {"a choice in a submenu, never closed (XFCE)", {{0, "opened"}, {4, "opened"}, {6, "clicked"}}, false},
      {"a choice in the root menu, never closed", {{0, "opened"}, {2, "clicked"}}, false},
      {"opened again after a choice", {{0, "opened"}, {6, "clicked"}, {0, "opened"}}, true},
  };
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openMenus m;
    for (const auto& [id, what] : c.events) m.event(id, what, t0);
    EXPECT_EQ(m.isOpen(t0 + 1s), c.open);
  }
}

// A menu the host never reports closed counts as closed after the
// ceiling; one in use (hovered) stays open.
TEST(OpenMenus, OpenStateEndsAtTheCeiling) {
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  openMenus m;
  m.event(0, "opened", t0);
  m.event(4, "opened", t0);
  EXPECT_TRUE(m.isOpen(t0 + 1min));
  EXPECT_FALSE(m.isOpen(t0 + kMenuOpenCeiling));
  m.event(5, "hovered", t0 + kMenuOpenCeiling - 1s);
  EXPECT_TRUE(m.isOpen(t0 + kMenuOpenCeiling));
  m.clear();
  EXPECT_FALSE(m.isOpen(t0 + kMenuOpenCeiling));
}

}  // namespace
}  // namespace vintrel::tray
