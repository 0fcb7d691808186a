#include "inputhelper/uinput.h"

#include "inputhelper/evdev_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace vintrel::inputhelper {
namespace {

using testing::eventDevice;

// The real device where this machine has uinput: the keys injected come out
// of the event device the desktop reads.
TEST(Uinput, KeysReachTheEventDevice) {
  auto sink = UinputSink::open();
  if (!sink) {
    auto* e = sink.error().as<base::SysErrno>();
    if (e && (e->err == ENOENT || e->err == EACCES || e->err == ENODEV || e->err == EPERM))
      GTEST_SKIP() << "no usable /dev/uinput here (" << sink.error().message()
                   << "): the kernel lacks CONFIG_INPUT_UINPUT, or this user may not write to it; the injection is "
                      "tested against a fake sink instead";
    FAIL() << sink.error().message();
  }
  std::string dev;
  for (int i = 0; i < 200 && dev.empty(); i++) {
    dev = eventDevice(kKeyboardName);
    if (dev.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(dev.empty()) << "no event device named " << kKeyboardName;
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; i++) {
    fd = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << dev;
  Injector inj(**sink);
  ASSERT_TRUE(inj.inject(Record{Record::key, 0, 0, 0, 0, 30, 0}));
  ASSERT_TRUE(inj.inject(Record{Record::key, 0, 0, 0, 0, 30, 2}));
  std::vector<std::pair<int, int>> keys;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (keys.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    input_event e;
    while (::read(fd, &e, sizeof e) == ssize_t(sizeof e))
      if (e.type == EV_KEY) keys.emplace_back(e.code, e.value);
  }
  ::close(fd);
  EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{KEY_A, 1}, {KEY_A, 0}}));
}

}  // namespace
}  // namespace vintrel::inputhelper
