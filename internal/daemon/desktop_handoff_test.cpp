#include "daemon/desktop_handoff.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <string>

#include "base/fd.h"
#include "base/test_util.h"
#include "base/testing/eventually.h"
#include "daemon/handoff_wire.h"

namespace vintrel::daemon {
namespace {

using namespace std::chrono_literals;

// Generous: only a hand-over that waits for the app ever comes near it.
constexpr auto kCeiling = 60s;

using ::vintrel::base::testing::eventually;

// An app registered at the service's socket that reads its answer line and
// then nothing more (stopped, hung).
struct stuckApp {
  base::Fd fd;

  explicit stuckApp(const std::string& path) {
    auto a = unixAddr(path);
    EXPECT_TRUE(a);
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a->sa), sizeof a->sa), 0);
    std::string line;
    while (line.empty() || line.back() != '\n') {
      auto b = recvByte(fd.get());
      EXPECT_TRUE(b);
      if (!b) return;
      line += b->first;
    }
    EXPECT_EQ(line, std::string(kHandoffOK) + "\n");
  }
};

// Every connection to the port passes through give: one that the app
// doesn't take must not hold up the next, nor the service's stop.
TEST(DesktopHandoff, AnAppThatStopsReadingIsLetGoAndNeverHoldsTheService) {
  base::testing::TempDir tmp;
  std::string path = tmp / "remote-desktop.sock";
  desktopHandoff h;
  h.check = [](const ucred&, int) { return std::string(); };
  ASSERT_TRUE(h.open(path));
  stuckApp app(path);
  ASSERT_TRUE(eventually([&] { return h.registered(); }));

  // Hand over until the app's socket is full: that one is refused at once
  // (the peer gets 503), and the app is let go.
  auto handing = std::async(std::launch::async, [&] {
    int given = 0;
    for (; given < 100000; given++) {
      int conn = ::eventfd(0, EFD_CLOEXEC);
      if (!h.give(conn)) {
        ::close(conn);
        break;
      }
    }
    return given;
  });
  if (handing.wait_for(kCeiling) != std::future_status::ready) {
    app.fd.reset();  // lets the blocked hand-over go, so the test can end
    handing.wait();
    FAIL() << "a hand-over waited for the app, which reads nothing";
  }
  int given = handing.get();
  EXPECT_GT(given, 0);
  EXPECT_LT(given, 100000) << "the app's socket never filled";
  EXPECT_FALSE(h.registered()) << "an app that doesn't take its connections counts as gone";
  int conn = ::eventfd(0, EFD_CLOEXEC);
  EXPECT_FALSE(h.give(conn)) << "later connections aren't given to it either";
  ::close(conn);

  // A new registration is taken again, and the stop ends without waiting
  // for the app that reads nothing.
  stuckApp again(path);
  ASSERT_TRUE(eventually([&] { return h.registered(); }));
  auto closing = std::async(std::launch::async, [&] { h.close(); });
  if (closing.wait_for(kCeiling) != std::future_status::ready) {
    again.fd.reset();
    closing.wait();
    FAIL() << "close waited for the app";
  }
}

}  // namespace
}  // namespace vintrel::daemon
