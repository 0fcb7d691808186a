// The capture helpers of a remote session: Chromium processes, one per
// captured screen (the main stream's included), each told which capture
// source to take and to open the host's capture page. They run headless
// (nothing of theirs on the user's screen, no sharing bar in the picture)
// and talk to nobody but the host. Each gets a fresh profile folder, runs in
// a process group of its own that dies with the app (and with this object),
// and is stopped when it stalls before its capture socket came; a stream
// whose helpers keep failing is launched again a few times, then given up.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "x11desk/helpers_focus.h"
#include "x11desk/screens.h"

namespace vintrel::x11desk {

using namespace std::chrono_literals;

inline constexpr char kChromium[] = "/usr/bin/chromium";
// Extra browser arguments for the helpers only (debugging), blank separated;
// the app's own window never reads it.
inline constexpr char kHelperArgsEnv[] = "VELMORA_CHROMIUM_ARGS";

// The watchdog: a helper whose capture socket hasn't come is stopped once
// it sat idle for kHelperIdleWait (less CPU than kHelperIdleCpu in that
// time: one waiting on a source name it doesn't have uses about 0.3 to
// 0.9 s, one loading the page and starting its capture several seconds,
// however busy the machine), and in any case kHelperCeiling after its
// launch. Its page arriving counts as progress.
inline constexpr base::Duration kHelperCheckEvery = 1s;
inline constexpr base::Duration kHelperIdleWait = 10s;
inline constexpr base::Duration kHelperIdleCpu = 1500ms;
inline constexpr base::Duration kHelperCeiling = 120s;
// A stream whose helper ends without connecting, or whose page failed, is
// launched again at once, then after kHelperRetryFirst, then twice as long
// each time, kHelperLaunches times in all; then not again for the session.
// One that connected and then ended is launched again at once, and its
// count starts afresh.
inline constexpr int kHelperLaunches = 4;
inline constexpr base::Duration kHelperRetryFirst = 5s;

// start() of a stream whose helpers never connected.
inline const base::Sentinel ErrHelperGaveUp{"its capture helper never connected; not started again"};
// The browser isn't there to start.
inline const base::Sentinel ErrNoChromium{"Chromium isn't installed on this computer"};
// start() after close().
inline const base::Sentinel ErrHelpersClosed{"the capture helpers of this session have stopped"};

struct helperOptions {
  std::string program = kChromium;
  // Profiles are made below it, one per launch ("capture" in the app's
  // local state folder).
  std::string profileRoot;
  // The environment the helpers start with (the user's session: display,
  // D-Bus, home); empty means this process's.
  std::vector<std::string> env;
  base::Clock* clock = &base::systemClock();
  std::function<void(const std::string&)> log;
  // A helper ended or was stopped by the watchdog, or its relaunch is due:
  // resolve the view again.
  std::function<void(int s)> gone;
  // The browser runs headless, mapping no window of its own; false only
  // for a browser that shows its windows.
  bool headless = true;
  // Give the keyboard focus back when a helper's window takes it, on the
  // display of the helpers' environment (the app sets this). Headless
  // helpers have no window to take it: nothing watches the focus then.
  bool keepFocus = false;
  // The CPU time used so far by the process group of a helper; unset reads
  // /proc.
  std::function<base::Duration(pid_t group)> cpuTime;
};

// The CPU time (user and system) of the live processes of a process group.
base::Duration groupCpuTime(pid_t group);

// The browser's name of the capture source for stream s on these monitors
// (RandR order, the order the browser numbers its "Screen N" in): "Entire
// screen" with one monitor; else stream N (N >= 1) takes the N-th monitor
// with the primary ones first, as the view guesses, and stream 0 the first
// of that order.
std::string captureSource(int s, const std::vector<display>& displays);

// The page a helper's browser opens first, in its own profile folder: it
// sends the browser on to the capture page. A command line is readable by
// every account of this computer, so the capture page's address, which
// holds the host's token, is only in this file (0600, in a 0700 folder).
inline constexpr char kLaunchPage[] = "launch.html";
// Writes it for url; returns the address to give the browser: the file's,
// with url's query but for its "token".
base::Result<std::string> writeLaunchPage(const std::string& profileDir, const std::string& url);

// The browser's argument list after the program name.
std::vector<std::string> helperArgs(const std::string& url, const std::string& source, const std::string& profileDir,
                                    const std::string& extra, bool headless = true);

// The helpers' environment from the user's: the browser names its capture
// sources in its interface language, and the names we pass are English.
std::vector<std::string> helperEnv(std::vector<std::string> env);

class Helpers {
 public:
  explicit Helpers(helperOptions o);
  ~Helpers();  // stops every helper
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // Starts the helper for stream s, taking source, unless one runs or its
  // relaunch isn't due yet; ErrHelperGaveUp once it has been launched
  // kHelperLaunches times without connecting, ErrNoChromium without the
  // browser.
  base::Status start(int s, const std::string& url, const std::string& source);
  // Stream s's helper runs or is waiting for its relaunch.
  bool running(int s);
  // Stream s's helpers never connected and it isn't started again.
  bool gaveUp(int s);
  // Stream s's browser asked for the capture page (progress, for the
  // watchdog).
  void loaded(int s);
  // Stream s's capture socket arrived: its watchdog stands down.
  void connected(int s);
  // Stream s's page failed (why, from the page): its helper is stopped like
  // one that never connected, and gone resolves the view again.
  void failed(int s, std::string_view why);
  // Stops every helper (their whole process groups) and waits for them.
  void stopAll();
  // Stops every helper for good (start fails after it with
  // ErrHelpersClosed) and waits for this object's threads, including one
  // still in the gone callback. Its owner calls it, from a thread of its
  // own, before letting go: a gone callback may hold the owner's last
  // reference, and this object can't end on one of its own threads.
  void close();
  // The process of stream s (tests).
  pid_t pidOf(int s);

 private:
  struct proc;
  // Launches of a stream that ended without connecting.
  struct tries {
    int failed = 0;
    base::SysTime retryAt{};
  };
  base::Result<std::shared_ptr<proc>> spawn(int s, const std::string& url, const std::string& source);
  void watch(std::shared_ptr<proc> p);
  void waitEnd(const std::shared_ptr<proc>& p);
  void watchdog(const std::shared_ptr<proc>& p);
  static void kill(proc& p);
  // Whether pid is in a helper's process group.
  bool ours(pid_t pid);
  void keepFocus();

  helperOptions o_;
  std::mutex mu_;
  std::map<int, std::shared_ptr<proc>> procs_;
  std::map<int, tries> tries_;
  bool closed_ = false;
  base::TaskGroup tasks_;  // a waiter and a watchdog per helper started
  std::pair<base::Context, base::CancelFn> life_ = base::withCancel(base::Context::background());
  // Helpers die with the thread that started them (PR_SET_PDEATHSIG), so
  // one thread of this object starts them all.
  std::mutex spawnMu_;
  std::condition_variable spawnCv_;
  std::function<void()> spawnJob_;
  bool spawnStop_ = false;
  std::thread spawner_;
  std::mutex keeperMu_;
  bool keeperTried_ = false;
  std::unique_ptr<focusKeeper> keeper_;
};

}  // namespace vintrel::x11desk
