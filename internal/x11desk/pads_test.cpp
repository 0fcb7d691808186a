#include "x11desk/pads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "inputhelper/evdev_test.h"

namespace vintrel::x11desk {
namespace {

using inputhelper::testing::eventDevice;

// One line per event: "KEY 304 1", "ABS 1 -1".
std::vector<std::string> text(std::span<const input_event> events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const char* t = e.type == EV_KEY ? "KEY" : e.type == EV_ABS ? "ABS" : e.type == EV_SYN ? "SYN" : "?";
    out.push_back(std::string(t) + " " + std::to_string(e.code) + " " + std::to_string(e.value));
  }
  return out;
}

// The value each code ends at, after the events of one update.
std::map<std::string, int> state(std::span<const input_event> events) {
  std::map<std::string, int> out;
  for (const auto& e : events)
    if (e.type != EV_SYN) out[std::string(e.type == EV_KEY ? "KEY " : "ABS ") + std::to_string(e.code)] = e.value;
  return out;
}

TEST(PadEvents, TheSevenValuesAsAnXbox360Controller) {
  struct Case {
    const char* name;
    std::array<int32_t, 7> values;
    std::map<std::string, int> want;  // codes not named here are 0
  };
  auto key = [](int c) { return "KEY " + std::to_string(c); };
  auto abs = [](int c) { return "ABS " + std::to_string(c); };
  const Case cases[] = {
      {"rest", {0, 0, 0, 0, 0, 0, 0}, {{abs(ABS_Y), -1}, {abs(ABS_RY), -1}}},
      {"A and the right shoulder", {0x1000 | 0x0200, 0, 0, 0, 0, 0, 0},
       {{key(BTN_A), 1}, {key(BTN_TR), 1}, {abs(ABS_Y), -1}, {abs(ABS_RY), -1}}},
      {"Y, back, start, guide and both thumbs", {0x8000 | 0x20 | 0x10 | 0x400 | 0x40 | 0x80, 0, 0, 0, 0, 0, 0},
       {{key(BTN_Y), 1}, {key(BTN_SELECT), 1}, {key(BTN_START), 1}, {key(BTN_MODE), 1}, {key(BTN_THUMBL), 1},
        {key(BTN_THUMBR), 1}, {abs(ABS_Y), -1}, {abs(ABS_RY), -1}}},
      {"pad up and left is the hat", {0x1 | 0x4, 0, 0, 0, 0, 0, 0},
       {{abs(ABS_HAT0X), -1}, {abs(ABS_HAT0Y), -1}, {abs(ABS_Y), -1}, {abs(ABS_RY), -1}}},
      {"pad down and right", {0x2 | 0x8, 0, 0, 0, 0, 0, 0},
       {{abs(ABS_HAT0X), 1}, {abs(ABS_HAT0Y), 1}, {abs(ABS_Y), -1}, {abs(ABS_RY), -1}}},
      {"a button mask of 65537 is 1: pad up", {65537, 0, 0, 0, 0, 0, 0},
       {{abs(ABS_HAT0Y), -1}, {abs(ABS_Y), -1}, {abs(ABS_RY), -1}}},
      {"triggers clamped to 0..255", {0, 300, -5, 0, 0, 0, 0}, {{abs(ABS_Z), 255}, {abs(ABS_Y), -1}, {abs(ABS_RY), -1}}},
      {"sticks clamped, y pointing down", {0, 0, 0, 40000, 32767, -40000, -32768},
       {{abs(ABS_X), 32767}, {abs(ABS_Y), -32768}, {abs(ABS_RX), -32768}, {abs(ABS_RY), 32767}}},
  };
  for (const auto& c : cases) {
    auto got = padEvents(c.values);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(text(std::span(got).last(1)), std::vector<std::string>{"SYN 0 0"}) << c.name;
    auto st = state(got);
    EXPECT_EQ(st.size(), 19u) << c.name << ": every button and axis, every time";
    for (auto& [k, v] : st) {
      if (!c.want.count(k)) {
        EXPECT_EQ(v, 0) << c.name << ": " << k;
      }
    }
    for (auto& [k, v] : c.want) EXPECT_EQ(st[k], v) << c.name << ": " << k;
  }
}

// Plugs and writes as told, recording everything.
struct fakeBus : padBus {
  struct log {
    std::vector<std::string> lines;
  };
  std::shared_ptr<log> got = std::make_shared<log>();
  std::optional<base::Error> openErr;
  int plugFailures = 0;
  struct dev : padDevice {
    int slot;
    std::shared_ptr<log> got;
    dev(int s, std::shared_ptr<log> g) : slot(s), got(std::move(g)) {}
    ~dev() override { got->lines.push_back("unplug " + std::to_string(slot)); }
    base::Status write(std::span<const input_event> events) override {
      got->lines.push_back("write " + std::to_string(slot) + ": " + std::to_string(events.size()) + " events");
      return {};
    }
  };
  base::Status open() override {
    got->lines.push_back("open");
    if (openErr) return base::fail(*openErr);
    return {};
  }
  base::Result<std::unique_ptr<padDevice>> plug(int slot) override {
    got->lines.push_back("plug " + std::to_string(slot));
    if (plugFailures > 0) {
      plugFailures--;
      return base::fail(base::Error("no room"));
    }
    return std::unique_ptr<padDevice>(std::make_unique<dev>(slot, got));
  }
};

TEST(BusPads, PlugOnFirstUpdateUnplugAndClose) {
  auto bus = std::make_unique<fakeBus>();
  auto got = bus->got;
  bus->plugFailures = 1;
  busPads p(std::move(bus));
  const int32_t v[7] = {0x1000, 0, 0, 0, 0, 0, 0};
  auto r = p.update(1, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't add a controller: no room");
  EXPECT_TRUE(p.update(1, v)) << "tried again on the slot's next update";
  EXPECT_TRUE(p.update(1, v));
  EXPECT_TRUE(p.update(3, v));
  p.unplug(1);
  p.unplug(2);  // nothing plugged there
  EXPECT_FALSE(p.update(4, v));
  EXPECT_FALSE(p.update(0, std::span(v).first(6))) << "six values";
  p.close();
  p.close();
  EXPECT_EQ(got->lines, (std::vector<std::string>{"open", "plug 1", "plug 1", "write 1: 20 events",
                                                  "write 1: 20 events", "plug 3", "write 3: 20 events", "unplug 1",
                                                  "unplug 3"}));
}

TEST(BusPads, ADriverThatIsMissingStaysMissingForTheSession) {
  auto bus = std::make_unique<fakeBus>();
  auto got = bus->got;
  bus->openErr = base::Error("controllers need the uinput driver on this computer");
  busPads p(std::move(bus));
  const int32_t v[7] = {};
  for (int i = 0; i < 3; i++) {
    auto r = p.update(i % 2, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "controllers need the uinput driver on this computer");
  }
  EXPECT_EQ(got->lines, std::vector<std::string>{"open"}) << "the system is asked once";
}

TEST(BusPads, UinputSaysWhatIsMissing) {
  auto bus = uinputBus("/nonexistent/uinput");
  auto r = bus->open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "controllers need the uinput driver, which isn't loaded (as root, \"modprobe uinput\" loads it)");
}

// The real controller where this machine has uinput.
TEST(BusPads, ARealControllerReportsTheState) {
  auto bus = uinputBus();
  if (auto r = bus->open(); !r) {
    auto* e = r.error().as<base::SysErrno>();
    if (e && (e->err == ENOENT || e->err == EACCES || e->err == ENODEV || e->err == EPERM || e->err == ENXIO))
      GTEST_SKIP() << "no usable /dev/uinput here (" << r.error().message()
                   << "): the kernel lacks CONFIG_INPUT_UINPUT, or this user may not write to it; the events are "
                      "tested against a fake device instead";
    FAIL() << r.error().message();
  }
  busPads p(std::move(bus));
  const int32_t rest[7] = {};
  ASSERT_TRUE(p.update(0, rest));
  std::string dev;
  for (int i = 0; i < 500 && dev.empty(); i++) {
    dev = eventDevice("Velmora virtual controller 1");
    if (dev.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(dev.empty());
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; i++) {
    fd = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << dev;
  const int32_t v[7] = {0x1000, 200, 0, 1000, 0, 0, 0};
  ASSERT_TRUE(p.update(0, v));
  std::map<std::string, int> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 100) != 1) continue;
    input_event e;
    while (::read(fd, &e, sizeof e) == ssize_t(sizeof e))
      if (e.type != EV_SYN) seen[std::string(e.type == EV_KEY ? "KEY " : "ABS ") + std::to_string(e.code)] = e.value;
  }
  ::close(fd);
  EXPECT_EQ(seen, (std::map<std::string, int>{{"KEY " + std::to_string(BTN_A), 1},
                                              {"ABS " + std::to_string(ABS_Z), 200},
                                              {"ABS " + std::to_string(ABS_X), 1000}}));
}

}  // namespace
}  // namespace vintrel::x11desk
