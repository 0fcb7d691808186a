#include "x11desk/helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/files.h"
#include "base/test_util.h"
#include "x11desk/xserver_test.h"

namespace vintrel::x11desk {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

TEST(HelperArgs, OneArgumentPerValue) {
  auto a = helperArgs("http://127.0.0.1:5000/capture?k=1&id=7&screen=2", "Screen 2", "/p/Screen-2-abc",
                      " --enable-logging  --v=1 ");
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(a[1], "--user-data-dir=/p/Screen-2-abc");
  EXPECT_EQ(std::vector<std::string>(a.end() - 4, a.end()),
            (std::vector<std::string>{"--auto-select-desktop-capture-source=Screen 2", "--enable-logging", "--v=1",
                                      "--app=http://127.0.0.1:5000/capture?k=1&id=7&screen=2"}));
  auto has = [&](const std::string& arg) { return std::find(a.begin(), a.end(), arg) != a.end(); };
  struct {
    const char* why;
    const char* arg;
  } wanted[] = {
      {"no window, taskbar entry or sharing bar on the user's screen", "--headless"},
      {"never slowed down for being out of sight", "--disable-renderer-backgrounding"},
      {"no background requests (sign-in, hints, safe browsing lists)", "--disable-background-networking"},
      {"no component updates", "--disable-component-update"},
      {"no sync", "--disable-sync"},
      {"no extensions fetching updates", "--disable-extensions"},
      {"no name resolved but the host's address", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"},
  };
  for (const auto& w : wanted) EXPECT_TRUE(has(w.arg)) << w.arg << ": " << w.why;
  for (const auto& arg : a) {
    EXPECT_EQ(arg.find("use-fake-ui"), std::string::npos) << "it makes the capture take a wrong source";
    EXPECT_FALSE(arg.starts_with("--ozone-platform") || arg.starts_with("--window-position")) << arg;
  }
}

TEST(HelperEnv, TheBrowserSpeaksEnglish) {
  struct {
    const char* name;
    std::vector<std::string> user;
  } cases[] = {
      {"a German desktop", {"LANG=de_DE.UTF-8", "HOME=/home/u"}},
      {"every language variable set", {"LANG=de_DE.UTF-8", "LANGUAGE=de:fr", "LC_ALL=de_DE.UTF-8",
                                       "LC_MESSAGES=fr_FR.UTF-8", "HOME=/home/u"}},
      {"none set", {"HOME=/home/u"}},
  };
  for (const auto& c : cases) {
    auto env = helperEnv(c.user);
    EXPECT_EQ(env, (std::vector<std::string>{"HOME=/home/u", "LANGUAGE=en_US:en", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"}))
        << c.name;
  }
}

TEST(CaptureSource, TheBrowsersNameForAStream) {
  const display left{{0, 0, 1920, 1080}, false}, right{{1920, 0, 1920, 1080}, true}, third{{3840, 0, 1280, 1024}, false};
  struct {
    const char* name;
    std::vector<display> displays;
    int s;
    std::string want;
  } cases[] = {
      {"one monitor is the entire screen", {left}, 0, "Entire screen"},
      {"no monitor read", {}, 0, "Entire screen"},
      {"main stream: the primary monitor, numbered in RandR order", {left, right}, 0, "Screen 2"},
      {"helper 1 is the primary as well", {left, right}, 1, "Screen 2"},
      {"helper 2: the next monitor", {left, right}, 2, "Screen 1"},
      {"without a primary, the RandR order", {left, third}, 0, "Screen 1"},
      {"three monitors, primary in the middle", {left, right, third}, 3, "Screen 3"},
      {"past the last monitor", {left, right}, 5, "Screen 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(captureSource(c.s, c.displays), c.want) << c.name;
}

// A stand-in browser: writes its arguments and a child's pid to $OUT, then
// waits, as the browser does with its own processes in its group. The
// child leaves the test's output alone: one left behind would keep the
// test runner waiting on the pipe.
constexpr char kFakeBrowser[] = R"(#!/bin/sh
sleep 600 </dev/null >/dev/null 2>&1 &
echo $! > "$OUT/kid-$$"
env > "$OUT/env-$$"
printf '%s\n' "$@" > "$OUT/args-$$.tmp"
mv "$OUT/args-$$.tmp" "$OUT/args-$$"
exec sleep 600
)";

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // A zombie of ours counts as gone.
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

std::vector<std::string> lines(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

class HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("x11desk-helpers-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    browser = (dir / "browser").string();
    ASSERT_TRUE(base::writeFileAtomic(browser, kFakeBrowser));
    fs::permissions(browser, fs::perms::owner_all);
    ::unsetenv(kHelperArgsEnv);
  }
  void TearDown() override {
    helpers.reset();
    fs::remove_all(dir);
  }
  helperOptions options() {
    helperOptions o;
    o.program = browser;
    o.profileRoot = (dir / "capture").string();
    o.env = {"OUT=" + (dir / "out").string(), "PATH=/usr/bin:/bin", "LANG=de_DE.UTF-8", "LANGUAGE=de"};
    o.clock = &clock;
    o.cpuTime = [this](pid_t pid) {
      std::lock_guard g(mu);
      return cpu[pid];
    };
    o.log = [this](const std::string& l) {
      std::lock_guard g(mu);
      logs.push_back(l);
    };
    o.gone = [this](int s) {
      std::lock_guard g(mu);
      gone.push_back(s);
    };
    return o;
  }
  // What the helper of pid was started with, once it wrote it.
  std::vector<std::string> argsOf(pid_t pid) {
    fs::path p = dir / "out" / ("args-" + std::to_string(pid));
    eventually([&] { return fs::exists(p); });
    return lines(p);
  }
  pid_t kidOf(pid_t pid) {
    auto l = lines(dir / "out" / ("kid-" + std::to_string(pid)));
    return l.empty() ? -1 : std::stoi(l[0]);
  }
  std::vector<int> goneList() {
    std::lock_guard g(mu);
    return gone;
  }

  fs::path dir;
  std::string browser;
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<int> gone;
  std::map<pid_t, base::Duration> cpu;  // what each helper used so far
  std::unique_ptr<Helpers> helpers;
};

TEST_F(HelpersTest, StartsOncePerStreamWithAFreshProfileAndStopsTheGroup) {
  ::setenv(kHelperArgsEnv, "--enable-logging", 1);
  helpers = std::make_unique<Helpers>(options());
  const std::string url = "http://127.0.0.1:1/capture?token=s3cr3t&id=5&screen=2";
  ASSERT_TRUE(helpers->start(2, url, "Screen 2"));
  pid_t first = helpers->pidOf(2);
  ASSERT_TRUE(helpers->start(2, url, "Screen 1"));
  EXPECT_EQ(helpers->pidOf(2), first) << "a second start while it runs starts nothing";
  auto args = argsOf(first);
  ASSERT_GE(args.size(), 2u);
  std::string profile = args[1].substr(std::string("--user-data-dir=").size());
  // Every account can read a command line: the token stays in the
  // profile, and the browser starts at a page there that sends it on.
  EXPECT_EQ(args, helperArgs("file://" + profile + "/launch.html?id=5&screen=2", "Screen 2", profile, "--enable-logging"));
  for (const auto& a : args) EXPECT_EQ(a.find("s3cr3t"), std::string::npos) << a;
  struct stat page{};
  ASSERT_EQ(::stat((profile + "/launch.html").c_str(), &page), 0);
  EXPECT_EQ(page.st_mode & 0777, 0600u);
  std::ifstream in(profile + "/launch.html");
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("url=http://127.0.0.1:1/capture?token=s3cr3t&amp;id=5&amp;screen=2\""), std::string::npos) << html;
  auto env = lines(dir / "out" / ("env-" + std::to_string(first)));
  EXPECT_TRUE(std::find(env.begin(), env.end(), "LANGUAGE=en_US:en") != env.end()) << "the picker's names are English";
  EXPECT_TRUE(std::find(env.begin(), env.end(), "LANG=de_DE.UTF-8") == env.end());
  EXPECT_EQ(fs::path(profile).parent_path(), dir / "capture");
  EXPECT_TRUE(fs::path(profile).filename().string().starts_with("Screen-2-")) << profile;
  struct stat st{};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::getpgid(first), first) << "a process group of its own";
  ASSERT_TRUE(eventually([&] { return kidOf(first) > 0; }));
  pid_t kid = kidOf(first);
  EXPECT_TRUE(helpers->running(2));

  helpers->stopAll();
  EXPECT_FALSE(helpers->running(2));
  EXPECT_TRUE(eventually([&] { return !alive(first) && !alive(kid); })) << "the whole group ends";
  EXPECT_TRUE(eventually([&] { return !fs::exists(profile); })) << "the profile goes with it";
  EXPECT_EQ(goneList(), std::vector<int>{}) << "a stop is no reason to resolve the view";

  ASSERT_TRUE(helpers->start(2, "http://127.0.0.1:1/capture?id=5&screen=2", "Screen 2"));
  auto again = argsOf(helpers->pidOf(2));
  ASSERT_GE(again.size(), 2u);
  EXPECT_NE(again[1], args[1]) << "every launch gets a fresh profile";

  // Closed, it stops them for good.
  pid_t second = helpers->pidOf(2);
  helpers->close();
  EXPECT_TRUE(eventually([&] { return !alive(second); }));
  auto closed = helpers->start(2, "http://127.0.0.1:1/capture?id=5&screen=2", "Screen 2");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrHelpersClosed));
  EXPECT_EQ(helpers->pidOf(2), -1);
}

TEST_F(HelpersTest, WatchdogStopsAHelperThatStallsAndWaitsForOneThatWorks) {
  helpers = std::make_unique<Helpers>(options());
  ASSERT_TRUE(helpers->start(1, "u1", "Screen 1"));
  ASSERT_TRUE(helpers->start(2, "u2", "Screen 2"));
  ASSERT_TRUE(helpers->start(3, "u3", "Screen 3"));
  ASSERT_TRUE(helpers->start(4, "u4", "Screen 4"));
  pid_t stuck = helpers->pidOf(1), fine = helpers->pidOf(2), busy = helpers->pidOf(3), late = helpers->pidOf(4);
  // 1 shows its page and then idles (its picker waits); 2 connects; 3 (a
  // browser on a loaded machine) works on, slowly; 4 idles until its page
  // comes late.
  helpers->loaded(1);
  helpers->loaded(2);
  helpers->connected(2);
  // Once every watchdog waits: what happens in that second, then the next.
  auto tick = [&](int sleepers, const std::function<void()>& meanwhile = {}) {
    ASSERT_TRUE(clock.waitForSleepers(sleepers)) << clock.sleepers() << " watchdogs sleep, not " << sleepers << ", at "
                                                 << (clock.now() - base::FakeClock().now()).count();
    if (meanwhile) meanwhile();
    {
      std::lock_guard g(mu);
      cpu[busy] += 300ms;
    }
    clock.advance(kHelperCheckEvery);
  };
  for (int t = 1; t <= 10; t++) tick(t == 1 ? 4 : 3, [&] {
    if (t == 8) helpers->loaded(4);
  });
  EXPECT_TRUE(helpers->running(1)) << "idle for 9 s only";
  tick(3);
  ASSERT_TRUE(eventually([&] { return goneList() == std::vector<int>{1}; }));
  EXPECT_FALSE(alive(stuck));
  EXPECT_TRUE(alive(fine));
  EXPECT_TRUE(alive(busy)) << "a helper that works is given its time";
  EXPECT_TRUE(alive(late)) << "its page counts as progress";
  for (int t = 12; t <= 18; t++) tick(2);
  ASSERT_TRUE(eventually([&] { return goneList() == std::vector<int>{1, 4}; }));
  EXPECT_FALSE(alive(late));
  while (clock.now() - base::FakeClock().now() < kHelperCeiling - kHelperCheckEvery) tick(1);
  EXPECT_TRUE(alive(busy));
  tick(1);
  ASSERT_TRUE(eventually([&] { return goneList() == std::vector<int>{1, 4, 3}; }));
  EXPECT_FALSE(alive(busy)) << "the ceiling holds";
  EXPECT_TRUE(alive(fine));
  std::lock_guard g(mu);
  EXPECT_EQ(logs, (std::vector<std::string>{"remote: capture helper 1 sat idle for 10 s without connecting; stopped it",
                                            "remote: capture helper 4 sat idle for 10 s without connecting; stopped it",
                                            "remote: capture helper 3 didn't connect within 120 s; stopped it"}));
}

TEST_F(HelpersTest, AHelperThatNeverConnectsIsLaunchedAgainLaterThenGivenUp) {
  auto o = options();
  // Stream 4's helper connects and runs until it is ended; the others end at
  // once. One that ended before it was told connected would count as never
  // connecting.
  o.program = (dir / "helper").string();
  ASSERT_TRUE(base::writeFileAtomic(o.program, "#!/bin/sh\ncase \"$*\" in *\"Screen 4\"*) exec sleep 600;; esac\n"));
  fs::permissions(o.program, fs::perms::owner_all);
  helpers = std::make_unique<Helpers>(o);
  size_t before = base::testing::threadsOfThisProcess();
  ASSERT_TRUE(helpers->start(3, "u", "Screen 3"));
  // The first end: launched again as soon as the view asks.
  ASSERT_TRUE(eventually([&] { return goneList().size() == 1; }));
  EXPECT_FALSE(helpers->running(3));
  ASSERT_TRUE(helpers->start(3, "u", "Screen 3"));
  size_t told = 2;
  for (int launch = 2; launch < kHelperLaunches; launch++) {
    // It ended again: the view hears of it, and the stream counts as on its
    // way until its relaunch is due.
    ASSERT_TRUE(eventually([&] { return goneList().size() == told; })) << "launch " << launch;
    EXPECT_TRUE(helpers->running(3));
    EXPECT_FALSE(helpers->gaveUp(3));
    ASSERT_TRUE(helpers->start(3, "u", "Screen 3"));
    EXPECT_EQ(helpers->pidOf(3), -1) << "launch " << launch << ": a relaunch before its time starts nothing";
    base::Duration wait = kHelperRetryFirst * (1 << (launch - 2));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(wait - 1s);
    EXPECT_EQ(goneList().size(), told);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return goneList().size() == told + 1; })) << "the relaunch is due";
    told += 2;
    EXPECT_FALSE(helpers->running(3));
    ASSERT_TRUE(helpers->start(3, "u", "Screen 3"));
  }
  ASSERT_TRUE(eventually([&] { return helpers->gaveUp(3); }));
  EXPECT_FALSE(helpers->running(3));
  auto r = helpers->start(3, "u", "Screen 3");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrHelperGaveUp));
  // The stream counts as given up before the line is logged.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return !logs.empty();
  }));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(logs, (std::vector<std::string>{"remote: capture helper 3 never connected in 4 launches; not starting it again"}));
  }
  // Launches of a stream that connects are never held back, and what
  // watched them goes once they ended.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(helpers->start(4, "u", "Screen 4"));
    helpers->connected(4);
    pid_t pid = helpers->pidOf(4);
    ASSERT_GT(pid, 0) << "launch " << i;
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !helpers->running(4); })) << "launch " << i;
  }
  EXPECT_FALSE(helpers->gaveUp(4));
  // Time goes on a check at a time: a watchdog that only went to sleep after
  // the clock last moved (its thread started late) goes at its next check.
  EXPECT_TRUE(eventually([&] {
    clock.advance(kHelperCheckEvery);
    return base::testing::threadsOfThisProcess() <= before;
  })) << "finished waiters are let go: " << base::testing::threadsOfThisProcess() << " threads, " << before << " before";
}

TEST_F(HelpersTest, WithoutTheBrowserTheErrorSaysHowToInstallIt) {
  auto o = options();
  o.program = (dir / "missing" / "chromium").string();
  helpers = std::make_unique<Helpers>(o);
  auto r = helpers->start(0, "u", "Entire screen");
  ASSERT_FALSE(r) << "the exec's failure is reported";
  EXPECT_TRUE(r.error().is(ErrNoChromium));
  EXPECT_NE(r.error().message().find("sudo apt install chromium"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(o.program), std::string::npos) << r.error().message();
  EXPECT_FALSE(helpers->running(0));
  EXPECT_TRUE(fs::is_empty(dir / "capture")) << "its profile is gone";
}

// Run as the app by DiesWithTheApp: starts a helper, tells its pid, waits
// to be killed.
TEST_F(HelpersTest, DISABLED_AppForDiesWithTheApp) {
  const char* out = std::getenv("X11DESK_APP_OUT");
  ASSERT_NE(out, nullptr);
  auto o = options();
  o.env = {std::string("OUT=") + out, "PATH=/usr/bin:/bin"};
  o.clock = &base::systemClock();
  helpers = std::make_unique<Helpers>(o);
  ASSERT_TRUE(helpers->start(1, "u", "Screen 1"));
  ASSERT_TRUE(base::writeFileAtomic(fs::path(out) / "helper", std::to_string(helpers->pidOf(1))));
  for (;;) ::pause();
}

TEST_F(HelpersTest, DiesWithTheApp) {
  fs::path out = dir / "out";
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.push_back("X11DESK_APP_OUT=" + out.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=HelpersTest.DISABLED_AppForDiesWithTheApp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t app = ::fork();
  if (app == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(app, 0);
  pid_t helper = -1;
  bool told = eventually([&] {
    auto l = lines(out / "helper");
    if (!l.empty()) helper = std::stoi(l[0]);
    return helper > 0;
  });
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  fs::remove_all(fs::temp_directory_path() / ("x11desk-helpers-" + std::to_string(app) + "-DISABLED_AppForDiesWithTheApp"));
  ASSERT_TRUE(told) << "the app didn't start its helper";
  EXPECT_TRUE(eventually([&] { return !alive(helper); })) << "the helper outlived the app";
  // Only the helper's leader hears of the app's death; the browser's own
  // processes end by themselves, the stand-in's child doesn't.
  if (pid_t kid = kidOf(helper); kid > 0) ::kill(kid, SIGKILL);
}

// Run as a helper's browser by KeepsTheUsersFocus: maps its page's window
// and then its sharing bar, each with _NET_WM_PID and given the focus, as
// the browser does, then says so and waits.
TEST(HelpersFocus, DISABLED_BrowserTakesTheFocus) {
  const char* out = std::getenv("OUT");
  ASSERT_NE(out, nullptr);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  long pid = ::getpid();
  for (int x : {-3000, 800}) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, 1000, 320, 40, 0, 0, 0);
    XChangeProperty(d, w, pidAtom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    XSync(d, False);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ASSERT_TRUE(base::writeFileAtomic(fs::path(out) / ("focused-" + std::to_string(pid)), "yes"));
  for (;;) ::pause();
}

constexpr char kFocusTakingBrowser[] = R"(#!/bin/sh
exec "$SELF" --gtest_also_run_disabled_tests --gtest_filter=HelpersFocus.DISABLED_BrowserTakesTheFocus >/dev/null 2>&1
)";

// Headless helpers map no window that could take the focus: nothing
// watches it for them (the keeper would open its own X connection and
// thread for nothing, here on a display that isn't there).
TEST_F(HelpersTest, HeadlessHelpersStartNoFocusKeeper) {
  auto o = options();
  o.env.push_back("DISPLAY=:9876");
  o.keepFocus = true;
  helpers = std::make_unique<Helpers>(o);
  ASSERT_TRUE(helpers->start(1, "u", "Screen 1"));
  auto args = argsOf(helpers->pidOf(1));
  EXPECT_NE(std::find(args.begin(), args.end(), "--headless"), args.end());
  helpers.reset();
  std::lock_guard g(mu);
  EXPECT_EQ(logs, std::vector<std::string>{});
}

TEST_F(HelpersTest, KeepsTheUsersFocus) {
  if (::access(testing::kXvfb, X_OK) != 0) GTEST_SKIP() << "needs Xvfb (scripts/setup installs it)";
  testing::xServer x("1920x1080x24");
  ASSERT_FALSE(x.name.empty());
  testing::client user(x.name);
  ASSERT_NE(user.d, nullptr);
  // The user's windows; one of them from a program that says its process
  // (not a helper's).
  auto window = [&](long pid) {
    Window w = XCreateSimpleWindow(user.d, user.root(), 0, 0, 200, 200, 0, 0, 0);
    if (pid > 0)
      XChangeProperty(user.d, w, XInternAtom(user.d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(user.d, w);
    XSync(user.d, False);
    return w;
  };
  Window editor = window(0), terminal = window(0), other = window(::getpid());
  auto focus = [&] {
    Window f = None;
    int revert = 0;
    XGetInputFocus(user.d, &f, &revert);
    return f;
  };

  ASSERT_TRUE(base::writeFileAtomic(browser, kFocusTakingBrowser));
  fs::permissions(browser, fs::perms::owner_all);
  auto o = options();
  o.env = {"OUT=" + (dir / "out").string(), "PATH=/usr/bin:/bin", "DISPLAY=" + x.name,
           "SELF=" + fs::read_symlink("/proc/self/exe").string()};
  o.keepFocus = true;
  o.headless = false;  // the stand-in maps windows as a browser that shows them
  struct {
    const char* name;
    Window user;  // where the user put the focus before the helper came
  } cases[] = {
      {"the window the user types in", editor},
      {"another window the user moved to since", terminal},
      {"a window of a program that isn't a helper", other},
      {"the pointer's window (PointerRoot)", PointerRoot},
  };
  helpers = std::make_unique<Helpers>(o);
  int s = 0;
  for (const auto& c : cases) {
    XSetInputFocus(user.d, c.user, RevertToParent, CurrentTime);
    XSync(user.d, False);
    ASSERT_TRUE(helpers->start(++s, "u", "Screen 1")) << c.name;
    pid_t pid = helpers->pidOf(s);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "out" / ("focused-" + std::to_string(pid))); }, 60s))
        << c.name << ": the stand-in browser didn't show its windows";
    EXPECT_TRUE(eventually([&] { return focus() == c.user; })) << c.name << ": the focus is on " << focus();
  }
  helpers.reset();  // before its X server goes
  std::lock_guard g(mu);
  EXPECT_EQ(logs, std::vector<std::string>{});
}

}  // namespace
}  // namespace vintrel::x11desk
