#include "desktop/remote_capture.h"
#include "base/testing/eventually.h"
#include "desktop/remote_x11.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "remotedesk/fakes_test.h"

namespace vintrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remotedesk::testing::rig;

// A stand-in browser: writes its arguments to $OUT/args-<pid>, then waits.
constexpr char kFakeBrowser[] = R"(#!/bin/sh
printf '%s\n' "$@" > "$OUT/args-$$.tmp"
mv "$OUT/args-$$.tmp" "$OUT/args-$$"
exec sleep 600
)";

using ::vintrel::base::testing::eventually;

bool alive(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(st, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

const x11desk::display kLeft{{0, 0, 1920, 1080}, false}, kRight{{1920, 0, 1920, 1080}, true};

struct captureRig {
  fs::path dir;
  rig r;
  std::vector<x11desk::display> displays = {kLeft};
  std::unique_ptr<remoteCapture> cap;

  captureRig() {
    dir = fs::temp_directory_path() / ("remote-capture-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    EXPECT_TRUE(base::writeFileAtomic((dir / "browser").string(), kFakeBrowser));
    fs::permissions(dir / "browser", fs::perms::owner_all);
    ::unsetenv(x11desk::kHelperArgsEnv);
  }
  ~captureRig() {
    if (r.s) r.s->end();
    if (r.runner.joinable()) r.runner.join();
    cap.reset();
    fs::remove_all(dir);
  }
  captureDeps deps(std::string program = "") {
    captureDeps d;
    d.pageURL = "http://127.0.0.1:1/capture.html?token=t";
    d.helpers.program = program.empty() ? (dir / "browser").string() : program;
    d.helpers.profileRoot = (dir / "capture").string();
    d.helpers.env = {"OUT=" + (dir / "out").string(), "PATH=/usr/bin:/bin"};
    d.helpers.clock = &r.clock;
    d.displays = [this] { return displays; };
    d.session = [this] { return r.s; };
    return d;
  }
  // Starts and accepts the session with the capture hooks in place.
  void start(captureDeps d) {
    cap = std::make_unique<remoteCapture>(std::move(d));
    auto sd = r.deps();
    sd.resolveView = [this](remotedesk::remoteSession& s) {
      viewHelpers h{[this](int i) { return cap->running(i); },
                    [this](int i, remotedesk::remoteSession& s) { return cap->start(i, s); },
                    [this](int i) { return cap->gaveUp(i); }};
      applyView(s, displays, h, {});
    };
    sd.captureOpened = [this](remotedesk::remoteSession& s, int i) { cap->opened(s, i); };
    r.s = remotedesk::remoteSession::start({{"id1", "viewer-pc", "viewer-pc.example.", "linux", false}, false},
                                           std::make_unique<remotedesk::testing::fakeChannel>(r.viewer), sd);
    ASSERT_TRUE(r.s->accept({}));
    r.runner = std::jthread([this] { r.s->run(); });
    ASSERT_TRUE(r.viewer->waitFor([&] { return !r.viewer->out.empty(); }));  // "accepted"
  }
  std::vector<std::string> argsOf(pid_t pid) {
    fs::path p = dir / "out" / ("args-" + std::to_string(pid));
    EXPECT_TRUE(eventually([&] { return fs::exists(p); }));
    std::ifstream f(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // The viewer's text messages whose "t" is t.
  std::vector<base::json::Value> sent(std::string_view t) {
    std::vector<base::json::Value> out;
    for (const auto& m : r.viewer->written()) {
      if (m.kind != remotedesk::msgKind::text) continue;
      auto v = base::json::Value::parse(m.data, nullptr, false);
      if (v.is_object() && v.value("t", "") == t) out.push_back(v);
    }
    return out;
  }
};

bool has(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// The browser opens its launch page for that query, and no argument holds
// the token.
bool opens(const std::vector<std::string>& args, const std::string& query) {
  for (const auto& a : args)
    if (a.find("token") != std::string::npos) return false;
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return a.starts_with("--app=file://") && a.ends_with("/launch.html?" + query);
  });
}

TEST(RemoteCapture, TheMainStreamComesWhenThePageAsksAndIsLaunchedAgainBeforeTheSessionEnds) {
  captureRig c;
  c.start(c.deps());
  ASSERT_TRUE(c.cap->startMain("another session"));
  EXPECT_EQ(c.cap->helperPid(0), -1) << "nothing for a session that isn't running";

  ASSERT_TRUE(c.cap->startMain("id1"));
  pid_t main = c.cap->helperPid(0);
  ASSERT_GT(main, 0);
  auto args = c.argsOf(main);
  EXPECT_TRUE(has(args, "--auto-select-desktop-capture-source=Entire screen")) << "one monitor";
  EXPECT_TRUE(opens(args, "id=id1&screen=0"));
  ASSERT_TRUE(c.cap->startMain("id1"));
  EXPECT_EQ(c.cap->helperPid(0), main) << "asked again, nothing more starts";

  // The main screen's helper goes before it connected (it crashed, or the
  // watchdog stopped it on a busy machine): it is launched again, later
  // each time, like every other stream's; only once it gave up is the
  // viewer told the screen couldn't be shared.
  for (int launch = 1; launch < x11desk::kHelperLaunches; launch++) {
    SCOPED_TRACE(launch);
    ::kill(main, SIGKILL);
    // Each relaunch after the second waits on the session's clock.
    ASSERT_TRUE(eventually([&] {
      c.r.clock.advance(1s);
      pid_t p = c.cap->helperPid(0);
      return p > 0 && p != main;
    })) << "stream 0's helper wasn't launched again";
    EXPECT_TRUE(c.sent("closed").empty()) << "the session ended at a helper's end";
    main = c.cap->helperPid(0);
  }
  ::kill(main, SIGKILL);
  ASSERT_TRUE(c.r.viewer->waitClosed());
  auto closed = c.sent("closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "capture");
  EXPECT_EQ(closed[0]["message"], "The screen there couldn't be captured.");
}

// A helper's end is handled on a thread of the helpers' own, which goes on
// into the capture to launch stream 0 again. When the session ends
// meanwhile, the capture goes only after that thread has left it: it
// would otherwise work on in a capture let go, and let the helpers go on
// their own thread, which then waits for itself.
TEST(RemoteCapture, GoesOnlyOnceAHelpersEndHasLeftIt) {
  auto rig = std::make_unique<captureRig>();
  captureRig& c = *rig;
  // The helpers' clock, apart from the session's: only their watchdog
  // sleeps on it, until they are closed.
  auto helpersClock = std::make_unique<base::FakeClock>();
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, held = false, open = false;
  };
  // Kept past the test: before the mend, the held thread waits here for
  // ever.
  static gate* g = new gate;
  {
    std::lock_guard l(g->mu);
    g->hold = g->held = g->open = false;
  }
  auto d = c.deps();
  d.helpers.clock = helpersClock.get();
  d.displays = [&c] {
    gate* at = g;
    std::unique_lock l(at->mu);
    if (at->hold && !at->held) {
      at->held = true;
      at->cv.notify_all();
      at->cv.wait(l, [at] { return at->open; });
    }
    return c.displays;
  };
  c.start(std::move(d));
  ASSERT_TRUE(c.cap->startMain("id1"));
  pid_t main = c.cap->helperPid(0);
  ASSERT_GT(main, 0);
  ASSERT_TRUE(helpersClock->waitForSleepers(1, 30s)) << "stream 0's watchdog";
  {
    std::lock_guard l(g->mu);
    g->hold = true;
  }
  ::kill(main, SIGKILL);
  {
    std::unique_lock l(g->mu);
    ASSERT_TRUE(g->cv.wait_for(l, 30s, [] { return g->held; })) << "stream 0 wasn't launched again";
  }
  c.r.s->end();
  c.r.runner.join();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::jthread letGo([&c, gone] {
    c.cap.reset();
    *gone = true;
  });
  // Either the capture goes, or the helpers are closed (their watchdog's
  // sleep ends, as nothing moves their clock) and the capture waits on
  // them: their close waits for the held thread.
  auto decided = eventually([&] { return *gone || helpersClock->sleepers() == 0; });
  if (*gone || !decided) {
    // Its helpers' threads still sleep on the clock.
    (void)rig.release();
    (void)helpersClock.release();
    if (!decided) letGo.detach();
    FAIL() << (*gone ? "the capture went while its helpers' thread was in it"
                    : "the helpers weren't closed, nor the capture let go");
  }
  {
    std::lock_guard l(g->mu);
    g->open = true;
  }
  g->cv.notify_all();
  letGo.join();
  EXPECT_FALSE(alive(main));
  EXPECT_TRUE(c.sent("closed").empty()) << "the session was ended, not failed";
}

// The page may ask for stream 0 more than once for one session (its start
// event and its question on loading, a reload): one helper, whatever the
// order, and the same one while it runs.
TEST(RemoteCapture, RequestsForOneSessionsMainStreamStartOneHelper) {
  captureRig c;
  c.start(c.deps());
  constexpr int kAsks = 8;
  std::vector<std::jthread> asks;
  for (int i = 0; i < kAsks; i++) asks.emplace_back([&] { EXPECT_TRUE(c.cap->startMain("id1")); });
  asks.clear();
  ASSERT_TRUE(c.cap->startMain("id1"));
  pid_t main = c.cap->helperPid(0);
  ASSERT_GT(main, 0);
  // Each launch makes its own profile folder before the browser runs.
  size_t launched = 0;
  for (const auto& e : fs::directory_iterator(c.dir / "capture")) launched += e.is_directory();
  EXPECT_EQ(launched, 1u);
  EXPECT_EQ(c.cap->helperPid(0), main);
  EXPECT_TRUE(alive(main));
}

TEST(RemoteCapture, AMainStreamThatCantStartEndsTheSession) {
  captureRig c;
  c.start(c.deps((c.dir / "no-such-browser").string()));
  EXPECT_FALSE(c.cap->startMain("id1"));
  ASSERT_TRUE(c.r.viewer->waitClosed());
  auto closed = c.sent("closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "capture");
  EXPECT_EQ(closed[0]["message"],
            "The screen there couldn't be captured: Chromium isn't installed there. Someone at that computer can "
            "install it with \"sudo apt install chromium\".");
}

// A screen whose helpers never connect is tried a few times, then the
// viewer is told it can't be shown, and nothing more starts.
TEST(RemoteCapture, AScreenWhoseHelpersNeverConnectIsGivenUpAndTheViewerTold) {
  captureRig c;
  c.displays = {kLeft, kRight};
  c.start(c.deps("/bin/true"));
  c.r.viewer->text(R"({"t":"multi"})");
  c.r.viewer->text(R"({"t":"screen","i":0})");
  auto unavailable = [&] {
    auto views = c.sent("view");
    return !views.empty() && views.back().contains("unavailable");
  };
  // Each relaunch waits on the session's clock.
  ASSERT_TRUE(eventually([&] {
    c.r.clock.advance(1s);
    return unavailable();
  })) << "no view said screen 0 can't be shown";
  auto view = c.sent("view").back();
  EXPECT_EQ(view["unavailable"], base::json::Value::parse("[0]"));
  EXPECT_EQ(view["waiting"], false);
  EXPECT_EQ(view["sel"], 0);
  EXPECT_TRUE(c.cap->gaveUp(1) && c.cap->gaveUp(2)) << "both numbers were tried";
  auto before = c.sent("view").size();
  for (int i = 0; i < 100; i++) c.r.clock.advance(1s);
  c.r.viewer->text(R"({"t":"screen","i":0})");
  ASSERT_TRUE(eventually([&] { return c.sent("view").size() > before; }));
  EXPECT_EQ(c.cap->helperPid(1), -1);
  EXPECT_EQ(c.cap->helperPid(2), -1);
  EXPECT_FALSE(c.cap->running(1) || c.cap->running(2)) << "nothing starts again";
}

TEST(RemoteCapture, TheViewStartsAHelperForTheChosenScreenAndTheSessionsEndStopsIt) {
  captureRig c;
  c.displays = {kLeft, kRight};
  c.start(c.deps());
  c.r.viewer->text(R"({"t":"multi"})");
  c.r.viewer->text(R"({"t":"screen","i":0})");
  // Screen 0 is the left monitor: the second in the helpers' order (the
  // primary comes first), the first in the browser's (RandR order).
  ASSERT_TRUE(eventually([&] { return c.cap->helperPid(2) > 0; }));
  pid_t helper = c.cap->helperPid(2);
  auto args = c.argsOf(helper);
  EXPECT_TRUE(has(args, "--auto-select-desktop-capture-source=Screen 1"));
  EXPECT_TRUE(opens(args, "id=id1&screen=2"));
  EXPECT_EQ(c.cap->helperPid(1), -1);
  ASSERT_TRUE(c.r.viewer->waitFor([&] {
    for (const auto& m : c.r.viewer->out)
      if (m.data.find(R"("t":"view")") != std::string::npos && m.data.find(R"("waiting":true)") != std::string::npos)
        return true;
    return false;
  }));
  auto view = c.sent("view").back();
  EXPECT_EQ(view["sel"], 0);
  EXPECT_EQ(view["streams"], nullptr);

  c.r.s->end();
  EXPECT_TRUE(eventually([&] { return !alive(helper); })) << "the session's helpers end with it";
  EXPECT_EQ(c.cap->helperPid(2), -1);
}

// A page that reports a failure (its encoder, its screen's capture, its
// socket) is handled like a helper that never connected: stopped, with a
// line in the log, and the view resolved again; stream 0's is launched
// again like the others.
TEST(RemoteCapture, AFailedPageStopsItsHelperAndTheViewIsResolvedAgain) {
  // Before the rig: its helpers' watchdogs may still log as it goes.
  std::mutex mu;
  std::vector<std::string> logs;
  captureRig c;
  c.displays = {kLeft, kRight};
  auto d = c.deps();
  d.helpers.log = [&](const std::string& l) {
    std::lock_guard g(mu);
    logs.push_back(l);
  };
  c.start(std::move(d));
  c.r.viewer->text(R"({"t":"multi"})");
  c.r.viewer->text(R"({"t":"screen","i":0})");
  ASSERT_TRUE(eventually([&] { return c.cap->helperPid(2) > 0; }));
  pid_t first = c.cap->helperPid(2);
  c.cap->pageFailed(*c.r.s, 5, "no helper of that stream");
  c.cap->pageFailed(*c.r.s, 2, "the video encoder failed: EncodingError: boom");
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  EXPECT_TRUE(eventually([&] {
    pid_t p = c.cap->helperPid(2);
    return p > 0 && p != first;
  })) << "the view starts the stream's helper again";
  {
    std::lock_guard g(mu);
    EXPECT_EQ(logs, std::vector<std::string>{
                        "remote: capture helper 2 failed: the video encoder failed: EncodingError: boom; stopped it"});
  }

  ASSERT_TRUE(c.cap->startMain("id1"));
  pid_t main = c.cap->helperPid(0);
  ASSERT_GT(main, 0);
  c.cap->pageFailed(*c.r.s, 0, "NotAllowedError: Permission denied");
  EXPECT_TRUE(eventually([&] { return !alive(main); }));
  EXPECT_TRUE(eventually([&] {
    pid_t p = c.cap->helperPid(0);
    return p > 0 && p != main;
  })) << "stream 0's helper is launched again";
  EXPECT_TRUE(c.sent("closed").empty()) << "the session goes on";

  // A page that keeps failing once it connected is given up like one that
  // never connects: the session ends then.
  ASSERT_TRUE(eventually([&] {
    c.r.clock.advance(1s);
    pid_t p = c.cap->helperPid(0);
    if (p > 0) {
      c.cap->opened(*c.r.s, 0);
      c.cap->pageFailed(*c.r.s, 0, "NotAllowedError: Permission denied");
    }
    std::lock_guard l(c.r.viewer->mu);
    return c.r.viewer->closed;
  })) << "a failing page of stream 0 was launched again without end";
  auto closed = c.sent("closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "capture");
}

}  // namespace
}  // namespace vintrel::desktop
