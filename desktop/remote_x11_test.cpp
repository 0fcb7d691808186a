#include "desktop/remote_x11.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/test_log.h"

namespace vintrel::desktop {
namespace {

// No X server answers here: the tests are about what a session owns.
constexpr char kNoDisplay[] = ":9876";

using logged = base::testing::LogLines;

// A file standing in for /dev/uinput.
std::string fakeUinput() {
  auto p = std::filesystem::temp_directory_path() / ("uinput-" + std::to_string(::getpid()));
  std::ofstream(p).put('\n');
  return p.string();
}

TEST(RemoteX11, TheInputHelperIsAskedForOnlyWhereUinputExists) {
  struct Case {
    const char* name;
    bool uinput;
    int asked;
  };
  const Case cases[] = {{"no uinput", false, 0}, {"uinput", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged log;
    std::atomic<int> asked{0};
    x11DeskDeps d;
    d.display = kNoDisplay;
    d.log = log.logger();
    d.uinputPath = c.uinput ? fakeUinput() : "/nonexistent/uinput";
    d.inputHelper = [&](const base::Context&) -> base::Result<HelperAddr> {
      asked++;
      return base::fail(base::Error("no helper here"));
    };
    auto desk = x11Desk::open(std::move(d));
    desk->input().openSession("s1");
    desk->input().closeSession("s1");  // waits for the session's tasks
    EXPECT_EQ(asked.load(), c.asked);
    EXPECT_EQ(log.has("input goes through XTest"), !c.uinput);
    // Without a screen there is nothing to inject into, and no error per event.
    remotedesk::inputEvent e;
    e.T = "key";
    e.Code = "KeyA";
    EXPECT_TRUE(desk->input().inject(std::nullopt, e));
  }
}

// The input helper of the test's own: an abstract socket whose connections
// it takes.
struct fakeHelper {
  std::string name = "velmora-test-helper-" + std::to_string(::getpid());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fakeHelper() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    ::listen(listener, 4);
  }
  ~fakeHelper() { ::close(listener); }
  int take() {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Whether the app closed the connection (reads its token line first).
  static bool closed(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    char b[64];
    for (;;) {
      if (::poll(&p, 1, waitMs) != 1) return false;
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return true;
    }
  }
};

// A desk whose sessions reach helper (uinput there).
std::unique_ptr<x11Desk> deskWith(fakeHelper& helper, logged& log) {
  x11DeskDeps d;
  d.display = kNoDisplay;
  d.log = log.logger();
  d.uinputPath = fakeUinput();
  d.inputHelper = [&helper](const base::Context&) -> base::Result<HelperAddr> {
    return HelperAddr{"@" + helper.name, "token"};
  };
  return x11Desk::open(std::move(d));
}

TEST(RemoteX11, ASessionsHelperConnectionIsClosedOnlyByThatSession) {
  fakeHelper helper;
  logged log;
  auto desk = deskWith(helper, log);
  desk->input().openSession("A");
  int a = helper.take();
  ASSERT_GE(a, 0);
  // An older session's end, coming late, leaves this one's helper alone.
  desk->input().closeSession("old");
  EXPECT_FALSE(fakeHelper::closed(a, 300));
  desk->input().closeSession("A");
  EXPECT_TRUE(fakeHelper::closed(a, 20000));
  ::close(a);
}

// uinput is root's on a standard desktop: the session's controllers are
// made by its input helper, which hears of each over its connection.
TEST(RemoteX11, ControllersGoThroughTheSessionsInputHelper) {
  fakeHelper helper;
  logged log;
  auto desk = deskWith(helper, log);  // uinput there, but this user can't make devices with it
  desk->input().openSession("A");
  auto pads = desk->input().openPads();
  ASSERT_TRUE(pads);
  int c = helper.take();
  ASSERT_GE(c, 0);
  EXPECT_TRUE((*pads)->update(1, {0x1000, 255, 0, 0, 0, 0, 0}));
  EXPECT_FALSE((*pads)->update(4, {0, 0, 0, 0, 0, 0, 0})) << "no slot 4";
  (*pads)->unplug(1);
  (*pads)->unplug(2);  // never plugged: nothing said
  EXPECT_TRUE((*pads)->update(3, {0, 0, 0, 0, 0, 0, 0}));
  (*pads)->close();
  desk->input().closeSession("A");
  std::string got;
  char b[256];
  for (ssize_t n; (n = ::read(c, b, sizeof b)) > 0;) got.append(b, size_t(n));
  ::close(c);
  EXPECT_EQ(got, "token\n{\"p\":[1,4096,255,0,0,0,0,0]}\n{\"p\":[1]}\n{\"p\":[3,0,0,0,0,0,0,0]}\n{\"p\":[3]}\n");
}

}  // namespace
}  // namespace vintrel::desktop
