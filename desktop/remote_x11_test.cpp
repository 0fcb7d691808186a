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
#include <thread>

#include "base/sync.h"
#include "base/test_log.h"
#include "base/testing/eventually.h"
#include "inputhelper/inputhelper.h"
#include "remotedesk/fakes_test.h"
#include "x11desk/xserver_test.h"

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
  auto pads = desk->input().openPads([](const base::Error&) {});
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

// What the input helper injects, kept by kind of device.
struct countingSink : inputhelper::Sink {
  std::mutex mu;
  int keyboard = 0;
  base::Status write(inputhelper::Device d, std::span<const input_event>) override {
    std::lock_guard l(mu);
    keyboard += d == inputhelper::Device::keyboard;
    return {};
  }
  int keys() {
    std::lock_guard l(mu);
    return keyboard;
  }
};

// A viewer's controller through the session's input helper, as the
// service runs it: the helper makes controllers on the real uinput device,
// which this kernel lacks, so it can't. The viewer hears why from the
// helper, and its keys go on meanwhile: its reader never waits for the
// helper, and nothing falls back to uinput in the app while the helper is
// on its way (that would refuse for another reason: the app's "uinput" is
// a plain file here).
TEST(RemoteX11, AControllerTheHelperCantMakeIsRefusedWithItsReasonWhileKeysGoOn) {
  if (::access(x11desk::testing::kXvfb, X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup installs it)";
  x11desk::testing::xServer x("1280x800x24");
  ASSERT_FALSE(x.name.empty());
  x11desk::testing::client user(x.name);
  ASSERT_NE(user.d, nullptr);
  auto pressed = [&](int keycode) {
    char keys[32];
    XQueryKeymap(user.d, keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
  };

  // The helper: the service's socket, its token, the real controllers.
  fakeHelper socket;
  // Where a kernel has uinput, a device path that isn't there fails alike.
  const std::string uinput = ::access("/dev/uinput", F_OK) == 0 ? "/nonexistent/uinput" : "/dev/uinput";
  inputhelper::busPads controllers(inputhelper::uinputBus(uinput));
  countingSink sink;
  inputhelper::RunOptions ro;
  ro.listenFd = ::dup(socket.listener);
  ro.token = "token";
  ro.peerUid = ::geteuid();
  ro.sink = &sink;
  ro.controllers = &controllers;
  std::thread helper([&] { EXPECT_TRUE(inputhelper::RunWith(ro)); });

  // The service starts it when the test says: until then it is on its way.
  logged log;
  base::Event started;
  x11DeskDeps d;
  d.display = x.name;
  d.log = log.logger();
  d.uinputPath = fakeUinput();
  d.inputHelper = [&](const base::Context& ctx) -> base::Result<HelperAddr> {
    if (!started.wait(ctx)) return base::fail(base::Error("the session ended"));
    return HelperAddr{"@" + socket.name, "token"};
  };
  auto desk = x11Desk::open(std::move(d));

  remotedesk::testing::fakeScreens screens;
  remotedesk::testing::fakeClipboard clipboard;
  base::FakeClock clock;
  remotedesk::sessionDeps sd;
  sd.input = &desk->input();
  sd.screens = &screens;
  sd.clipboard = &clipboard;
  sd.hasFeature = [](std::string_view) { return false; };
  sd.report = [](const std::string&, const std::string&, const std::string&) -> base::Result<std::string> {
    return std::string();
  };
  sd.emit = [](std::string_view, const std::string&) {};
  sd.log = log.logger();
  sd.clock = &clock;
  auto viewer = std::make_shared<remotedesk::testing::wire>();
  auto s = remotedesk::remoteSession::start({{"id1", "laptop", "laptop.example.", "linux", false}, false},
                                            std::make_unique<remotedesk::testing::fakeChannel>(viewer), sd);
  ASSERT_TRUE(s->accept({}));
  std::jthread runner([&] { s->run(); });

  viewer->text(R"({"t":"pad","i":0,"p":[4096,0,255,0,0,0,0]})");
  viewer->text(R"({"t":"key","code":"KeyA","down":true})");
  EXPECT_TRUE(base::testing::eventually([&] { return pressed(38); })) << "the key after the controller waited";
  // The key came while the controller still waited for the helper: a
  // reader that had waited for it would have settled the controller before
  // it read the key, on this process's uinput and so refused.
  EXPECT_EQ(log.count("remote controller:"), 0) << log.dump();
  EXPECT_FALSE(started.isSet());
  started.set();

  const std::string why =
      "controllers need the uinput driver, which isn't loaded (as root, \"modprobe uinput\" loads it)";
  auto refusals = [&] {
    int n = 0;
    for (const auto& m : viewer->texts()) n += m == base::json::Value{{"t", "pads"}, {"ok", false}, {"why", why}};
    return n;
  };
  EXPECT_TRUE(viewer->waitFor([&] {
    for (const auto& m : viewer->out)
      if (m.data.find(R"("t":"pads")") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(refusals(), 1) << "the helper's reason, once";
  // The helper is reached: keys go through it now.
  viewer->text(R"({"t":"pad","i":1,"p":[0,0,0,0,0,0,0]})");
  viewer->text(R"({"t":"key","code":"KeyB","down":true})");
  viewer->text(R"({"t":"key","code":"KeyB","down":false})");
  EXPECT_TRUE(base::testing::eventually([&] { return sink.keys() >= 2; })) << "keys through the helper";
  EXPECT_EQ(refusals(), 1) << "later failures are silent";

  s->end();
  runner.join();
  helper.join();
  EXPECT_EQ(log.count("remote controller: " + why), 1);
}

}  // namespace
}  // namespace vintrel::desktop
