#include "cmd/vintrel/clipboard_x11.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <atomic>
#include <future>
#include <thread>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/eventually.h"
#include "client/test_util.h"

// Xlib last: its macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

extern char** environ;

namespace vintrel::cli {
namespace {

using namespace std::chrono_literals;
using client::testing::TempDir;

constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr char kXclip[] = "/usr/bin/xclip";

using ::vintrel::base::testing::eventually;

// A program of the test's own, ended by its pid.
struct child {
  pid_t pid = -1;
  child() = default;
  child(const std::vector<std::string>& argv, int keepFd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (keepFd >= 0) posix_spawn_file_actions_adddup2(&fa, keepFd, 3);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  child(child&& o) noexcept : pid(o.pid) { o.pid = -1; }
  child& operator=(child&& o) noexcept {
    std::swap(pid, o.pid);
    return *this;
  }
  ~child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// An X server of the test's own.
struct xServer {
  child proc;
  std::string display;
  xServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    proc = child({kXvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, fds[1]);
    ::close(fds[1]);
    // A loaded machine may take Xvfb well past 20 s to start (it compiles
    // its keymap first); one that ends closes the pipe.
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    for (int waited = 0; got.find('\n') == std::string::npos && waited < 180; waited++) {
      int r = ::poll(&p, 1, 1000);
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
      char b[16];
      ssize_t n = r > 0 ? ::read(fds[0], b, sizeof b) : -1;
      if (n <= 0) break;
      got.append(b, size_t(n));
    }
    ::close(fds[0]);
    if (got.find('\n') != std::string::npos) display = ":" + got.substr(0, got.find('\n'));
  }
};

// What xclip reads off the display's CLIPBOARD as target.
std::string xclipOut(const std::string& display, const std::string& target) {
  base::Command c;
  c.program = kXclip;
  c.args = {"-o", "-selection", "clipboard", "-t", target};
  c.env = std::vector<std::string>{"DISPLAY=" + display};
  c.outputLimit = 16 << 20;
  c.timeout = 20s;
  auto r = base::runProcess(base::Context::background(), c);
  return r && r->success() ? r->output : "(xclip failed)";
}

std::string randomBytes(size_t n) {
  std::mt19937 g(7);
  std::string s(n, '\0');
  for (auto& ch : s) ch = char(g());
  return s;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kXvfb, X_OK) != 0 || ::access(kXclip, X_OK) != 0)
      GTEST_SKIP() << "needs Xvfb and xclip (scripts/setup installs them)";
    x = std::make_unique<xServer>();
    ASSERT_FALSE(x->display.empty()) << "Xvfb didn't start";
    auto c = x11Clipboard::open(x->display);
    ASSERT_TRUE(c) << c.error().message();
    clip = std::move(*c);
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    running = std::async(std::launch::async, [this, ctx = ctx] {
      return clip->run(ctx, [this](clipContent c) {
        std::lock_guard l(mu);
        copies.push_back(std::move(c));
      });
    });
  }
  void TearDown() override {
    if (stop) stop();
    if (running.valid()) EXPECT_TRUE(running.get());
    clip.reset();
  }
  size_t count() {
    std::lock_guard l(mu);
    return copies.size();
  }
  clipContent last() {
    std::lock_guard l(mu);
    return copies.empty() ? clipContent{} : copies.back();
  }
  // xclip owning the CLIPBOARD with file's bytes as target.
  child xclipIn(const std::string& file, const std::string& target) {
    return child({kXclip, "-display", x->display, "-selection", "clipboard", "-quiet", "-t", target, "-i", file});
  }

  TempDir dir;
  std::unique_ptr<xServer> x;
  std::unique_ptr<x11Clipboard> clip;
  base::CancelFn stop;
  std::future<base::Status> running;
  std::mutex mu;
  std::vector<clipContent> copies;
};

TEST_F(X11ClipboardTest, ReadsWhatOthersCopy) {
  std::string text = dir / "text";
  ASSERT_TRUE(base::writeFileAtomic(text, "hello from xclip \u2713"));
  {
    child owner = xclipIn(text, "UTF8_STRING");
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    EXPECT_EQ(last(), (clipContent{"hello from xclip \u2713", ""}));
  }
  // A picture larger than xclip puts in one request: it comes in pieces (INCR).
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + randomBytes(5 << 20);
  std::string pic = dir / "pic.png";
  ASSERT_TRUE(base::writeFileAtomic(pic, png));
  child owner = xclipIn(pic, "image/png");
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  EXPECT_EQ(last().text, "");
  EXPECT_EQ(last().png.size(), png.size());
  EXPECT_TRUE(last().png == png);
}

TEST_F(X11ClipboardTest, OthersReadWhatItOwns) {
  clip->set(clipContent{"caf\u00e9 \u2713", ""});
  ASSERT_TRUE(eventually([&] { return xclipOut(x->display, "UTF8_STRING") == "caf\u00e9 \u2713"; }));
  EXPECT_EQ(xclipOut(x->display, "STRING"), "caf\xe9 ?") << "Latin-1 for old programs";
  std::string targets = xclipOut(x->display, "TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;

  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + randomBytes(3 << 20);
  clip->set(clipContent{"", png});
  ASSERT_TRUE(eventually([&] { return xclipOut(x->display, "TARGETS").find("image/png") != std::string::npos; }));
  EXPECT_TRUE(xclipOut(x->display, "image/png") == png) << "in pieces (INCR)";
  EXPECT_EQ(count(), 0u) << "what it owns never comes back as a copy";
}

// A password manager's copy: its hint among the targets. It is served
// until another program takes the clipboard, so a reader that went on
// would get the password.
TEST_F(X11ClipboardTest, PasswordManagersCopiesStayHere) {
  Display* d = XOpenDisplay(x->display.c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False),
       utf8 = XInternAtom(d, "UTF8_STRING", False), hint = XInternAtom(d, kPasswordHint, False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  XFlush(d);
  std::atomic<int> asked{0};
  std::thread manager([&] {
    std::string secret = "hunter2", marker = "secret";
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionClear) return;
        if (ev.type != SelectionRequest) continue;
        auto& r = ev.xselectionrequest;
        asked++;
        XSelectionEvent n{SelectionNotify, 0, True, d, r.requestor, r.selection, r.target, r.property, r.time};
        if (r.target == targets) {
          long list[] = {long(targets), long(utf8), long(hint)};
          XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 3);
        } else if (r.target == utf8 || r.target == hint) {
          const std::string& v = r.target == utf8 ? secret : marker;
          XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(v.data()), int(v.size()));
        } else {
          n.property = None;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
        XFlush(d);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return asked > 0; })) << "the copy was looked at";
  std::string text = dir / "text";
  ASSERT_TRUE(base::writeFileAtomic(text, "ordinary"));
  child owner = xclipIn(text, "UTF8_STRING");
  ASSERT_TRUE(eventually([&] { return count() >= 1; }));
  manager.join();
  std::lock_guard l(mu);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].text, "ordinary") << "the password never came";
  XCloseDisplay(d);
}

}  // namespace
}  // namespace vintrel::cli
