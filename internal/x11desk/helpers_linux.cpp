#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/process.h"
#include "x11desk/helpers.h"

extern char** environ;

namespace vintrel::x11desk {

namespace fs = std::filesystem;

struct Helpers::proc {
  int s = 0;
  pid_t pid = -1;
  int pidfd = -1;
  std::string profile;
  std::atomic<bool> connected{false}, stopped{false}, paged{false}, pageFailed{false};
  base::SysTime launched{};
  std::promise<void> endedP;
  std::shared_future<void> ended = endedP.get_future().share();
  ~proc() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

base::Duration groupCpuTime(pid_t group) {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  long long sum = 0;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(d.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, ppid, pgrp, ..., utime (14th field), stime.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long long ppid = 0, pgrp = 0, skip = 0, utime = 0, stime = 0;
    rest >> state >> ppid >> pgrp;
    for (int i = 0; i < 8; i++) rest >> skip;
    rest >> utime >> stime;
    if (rest && pgrp == group) sum += utime + stime;
  }
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(double(sum) / double(ticks > 0 ? ticks : 100)));
}

std::vector<std::string> helperEnv(std::vector<std::string> env) {
  // Every language variable goes: the browser would take any of them.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("LANG=") || e.starts_with("LANGUAGE=") || e.starts_with("LC_");
  });
  env.insert(env.end(), {"LANGUAGE=en_US:en", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
  return env;
}

std::vector<std::string> helperArgs(const std::string& url, const std::string& source, const std::string& profileDir,
                                    const std::string& extra, bool headless) {
  std::vector<std::string> a = {
      "--user-data-dir=" + profileDir,
      "--no-first-run",
      "--no-default-browser-check",
      "--window-size=320,200",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      // Nothing but the host's page: no updates, sign-in, sync, safe
      // browsing, metrics or hints fetched, and no name resolved (so no
      // lookup leaves this computer) but the host's address.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-client-side-phishing-detection",
      "--disable-domain-reliability",
      "--disable-breakpad",
      "--disable-field-trial-config",
      "--no-pings",
      "--no-service-autorun",
      "--metrics-recording-only",
      "--password-store=basic",
      "--disable-features=OptimizationHints,OptimizationGuideModelDownloading,OptimizationHintsFetching,"
      "OptimizationTargetPrediction,Translate,MediaRouter,DialMediaRouteProvider,AutofillServerCommunication,"
      "CertificateTransparencyComponentUpdater",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
      // The name as one argument, without quotes: the picker is skipped for
      // exactly this source.
      "--auto-select-desktop-capture-source=" + source,
  };
  // No window, no taskbar entry and no "is sharing your screen" bar on the
  // user's screen (nor in the picture); the screen is still taken from the
  // X display, at full rate.
  if (headless) a.insert(a.begin(), "--headless");
  std::istringstream words(extra);
  for (std::string w; words >> w;) a.push_back(w);
  a.push_back("--app=" + url);
  return a;
}

namespace {

// text for a double-quoted HTML attribute.
std::string attrEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The query of url without its "token" parameter.
std::string publicQuery(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = url.substr(q + 1);
  std::string out;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair == "token" || pair.starts_with("token=")) continue;
    out += out.empty() ? "?" : "&";
    out += pair;
  }
  return out;
}

}  // namespace

base::Result<std::string> writeLaunchPage(const std::string& profileDir, const std::string& url) {
  std::string path = profileDir + "/" + kLaunchPage;
  std::string page = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                     "<meta http-equiv=\"refresh\" content=\"0;url=" + attrEscape(url) + "\">\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::sysError("capture launch page", errno));
  bool ok = ::write(fd, page.data(), page.size()) == ssize_t(page.size());
  int e = errno;
  ::close(fd);
  if (!ok) return base::fail(base::sysError("capture launch page", e));
  std::string fileURL = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/").find(char(c)) != std::string_view::npos) {
      fileURL += char(c);
    } else {
      fileURL += fmt::format("%{:02X}", c);
    }
  }
  return fileURL + publicQuery(url);
}

Helpers::Helpers(helperOptions o) : o_(std::move(o)) {
  spawner_ = std::thread([this] {
    std::unique_lock l(spawnMu_);
    for (;;) {
      spawnCv_.wait(l, [&] { return spawnStop_ || spawnJob_; });
      if (spawnJob_) {
        auto job = std::move(spawnJob_);
        spawnJob_ = nullptr;
        job();
        spawnCv_.notify_all();
        continue;
      }
      if (spawnStop_) return;
    }
  });
}

Helpers::~Helpers() {
  close();
  {
    std::lock_guard l(keeperMu_);
    keeper_.reset();
  }
  {
    std::lock_guard l(spawnMu_);
    spawnStop_ = true;
  }
  spawnCv_.notify_all();
  spawner_.join();
}

base::Result<std::shared_ptr<Helpers::proc>> Helpers::spawn(int s, const std::string& url, const std::string& source) {
  std::error_code ec;
  fs::create_directories(o_.profileRoot, ec);
  if (ec) return base::failf("capture profiles: {}", ec.message());
  ::chmod(o_.profileRoot.c_str(), 0700);
  // A fresh profile for every launch: a browser given a profile that an
  // ending one still holds hands its work to that one and exits.
  std::string folder = source;
  for (char& c : folder)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  std::string tmpl = (fs::path(o_.profileRoot) / (folder + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return base::fail(base::sysError("capture profile", errno));
  auto p = std::make_shared<proc>();
  p->s = s;
  p->launched = o_.clock->now();
  p->profile = tmpl;
  auto launch = writeLaunchPage(p->profile, url);
  if (!launch) {
    fs::remove_all(p->profile, ec);
    return base::fail(launch.error());
  }
  const char* extra = std::getenv(kHelperArgsEnv);
  std::vector<std::string> args = helperArgs(*launch, source, p->profile, extra ? extra : "", o_.headless);
  args.insert(args.begin(), o_.program);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = o_.env;
  if (env.empty())
    for (char** e = environ; *e; e++) env.emplace_back(*e);
  env = helperEnv(std::move(env));
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Started by the spawner thread: the helper gets SIGKILL when that thread
  // (this object, or the whole app) ends.
  // An exec that fails in the child says why through this pipe; one that
  // works closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(base::sysError("start capture helper", errno));
  base::Result<pid_t> started = base::fail(base::Error("not started"));
  std::unique_lock l(spawnMu_);
  bool done = false;
  spawnJob_ = [&] {
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) ::dup2(null, 0);
      base::resetSignalsForExec();
      ::execve(argv[0], argv.data(), envp.data());
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    int err = errno;
    ::close(report[1]);
    if (pid < 0) {
      started = base::fail(base::sysError("start capture helper", err));
    } else {
      ::setpgid(pid, pid);
      int execErr = 0;
      ssize_t n;
      do {
        n = ::read(report[0], &execErr, sizeof execErr);
      } while (n < 0 && errno == EINTR);
      if (n == ssize_t(sizeof execErr)) {
        ::waitpid(pid, nullptr, 0);
        if (execErr == ENOENT || execErr == ENOTDIR)
          started = base::fail(base::Error(
              ErrNoChromium, fmt::format("Chromium isn't installed on this computer ({} is missing): install it with "
                                         "\"sudo apt install chromium\"",
                                         argv[0])));
        else
          started = base::fail(base::sysError(fmt::format("start capture helper {}", argv[0]), execErr));
      } else {
        started = pid;
      }
    }
    ::close(report[0]);
    done = true;
  };
  spawnCv_.notify_all();
  spawnCv_.wait(l, [&] { return done; });
  l.unlock();
  if (!started) {
    fs::remove_all(p->profile, ec);
    return base::fail(started.error());
  }
  p->pid = *started;
  // Our own unreaped child: the pid can't be reused before the pidfd has it.
  p->pidfd = int(::syscall(SYS_pidfd_open, p->pid, 0));
  return p;
}

bool Helpers::ours(pid_t pid) {
  pid_t group = ::getpgid(pid);
  if (group <= 0) return false;
  std::lock_guard l(mu_);
  for (const auto& [s, p] : procs_)
    if (p->pid == group) return true;
  return false;
}

void Helpers::keepFocus() {
  if (!o_.keepFocus || o_.headless) return;
  std::lock_guard l(keeperMu_);
  if (keeperTried_) return;
  keeperTried_ = true;
  std::string display;
  if (o_.env.empty()) {
    const char* e = std::getenv("DISPLAY");
    display = e ? e : "";
  } else {
    for (const auto& e : o_.env)
      if (e.starts_with("DISPLAY=")) display = e.substr(8);
  }
  // Before the first helper starts: the focus now is the user's.
  auto k = focusKeeper::start(display, [this](pid_t pid) { return ours(pid); });
  if (!k) {
    if (o_.log) o_.log(fmt::format("remote: capture helpers may take the keyboard focus: {}", k.error().message()));
    return;
  }
  keeper_ = std::move(*k);
}

base::Status Helpers::start(int s, const std::string& url, const std::string& source) {
  keepFocus();
  std::lock_guard l(mu_);
  if (closed_) return base::fail(ErrHelpersClosed);
  if (procs_.count(s)) return {};
  if (auto t = tries_.find(s); t != tries_.end()) {
    if (t->second.failed >= kHelperLaunches) return base::fail(ErrHelperGaveUp);
    // Its relaunch comes when it is due (gone then resolves the view).
    if (o_.clock->now() < t->second.retryAt) return {};
  }
  VASSIGN(auto p, spawn(s, url, source));
  procs_[s] = p;
  watch(p);
  return {};
}

void Helpers::kill(proc& p) {
  if (p.pidfd >= 0)
    ::syscall(SYS_pidfd_send_signal, p.pidfd, SIGKILL, nullptr, 0);
}

void Helpers::watch(std::shared_ptr<proc> p) {
  // Counted tasks that free themselves when done: a session that launches
  // many helpers keeps no finished threads.
  if (!tasks_.spawn([this, p] { waitEnd(p); })) {
    kill(*p);
    return;
  }
  tasks_.spawn([this, p] { watchdog(p); });
}

void Helpers::waitEnd(const std::shared_ptr<proc>& p) {
  // The end: the leader's death takes its group (the browser's own
  // processes) with it, while its pid still holds the group's number.
  siginfo_t si{};
  int r;
  do {
    r = ::waitid(idtype_t(P_PIDFD), id_t(p->pidfd), &si, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  ::kill(-p->pid, SIGKILL);
  do {
    r = ::waitid(idtype_t(P_PIDFD), id_t(p->pidfd), &si, WEXITED);
  } while (r < 0 && errno == EINTR);
  std::error_code ec;
  fs::remove_all(p->profile, ec);
  bool mine = false, gaveUp = false;
  base::SysTime retryAt{};
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(p->s);
    if (it != procs_.end() && it->second == p) {
      procs_.erase(it);
      mine = true;
    }
    if (mine && !p->stopped && p->connected && !p->pageFailed) {
      // It served: launched again at once, its count afresh.
      tries_.erase(p->s);
    } else if (mine && !p->stopped) {
      // A page that keeps failing after it connected is counted too, so
      // it can't be relaunched without end.
      auto& t = tries_[p->s];
      t.failed++;
      gaveUp = t.failed >= kHelperLaunches;
      if (!gaveUp && t.failed > 1) t.retryAt = retryAt = o_.clock->now() + kHelperRetryFirst * (1 << (t.failed - 2));
    }
  }
  p->endedP.set_value();
  if (!mine || p->stopped) return;
  if (gaveUp && o_.log)
    o_.log(fmt::format("remote: capture helper {} never connected in {} launches; not starting it again", p->s,
                       kHelperLaunches));
  if (o_.gone) o_.gone(p->s);
  if (retryAt != base::SysTime{} && o_.clock->sleepUntil(life_.first, retryAt) && o_.gone) o_.gone(p->s);
}

void Helpers::watchdog(const std::shared_ptr<proc>& p) {
  // A helper that sits idle without connecting is stuck (an unknown source
  // name leaves its picker waiting); one that works, however slowly on a
  // busy machine, uses the processor, up to a ceiling.
  auto done = [&] { return p->connected || p->ended.wait_for(0s) == std::future_status::ready; };
  auto cpu = [&] { return o_.cpuTime ? o_.cpuTime(p->pid) : groupCpuTime(p->pid); };
  auto stop = [&](const std::string& why) {
    if (o_.log) o_.log(fmt::format("remote: capture helper {} {}; stopped it", p->s, why));
    kill(*p);
  };
  auto secs = [](base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  std::deque<std::pair<base::SysTime, base::Duration>> seen;
  while (o_.clock->sleep(life_.first, kHelperCheckEvery)) {
    if (done()) return;
    base::SysTime now = o_.clock->now();
    if (now - p->launched >= kHelperCeiling) return stop(fmt::format("didn't connect within {} s", secs(kHelperCeiling)));
    // The page's arrival starts the idle time afresh.
    if (p->paged.exchange(false)) seen.clear();
    seen.emplace_back(now, cpu());
    while (seen.size() > 1 && now - seen[1].first >= kHelperIdleWait) seen.pop_front();
    if (now - seen.front().first >= kHelperIdleWait && seen.back().second - seen.front().second < kHelperIdleCpu)
      return stop(fmt::format("sat idle for {} s without connecting", secs(kHelperIdleWait)));
  }
}

bool Helpers::running(int s) {
  std::lock_guard l(mu_);
  if (procs_.count(s)) return true;
  auto t = tries_.find(s);
  return t != tries_.end() && t->second.failed < kHelperLaunches && o_.clock->now() < t->second.retryAt;
}

bool Helpers::gaveUp(int s) {
  std::lock_guard l(mu_);
  auto t = tries_.find(s);
  return t != tries_.end() && t->second.failed >= kHelperLaunches;
}

void Helpers::loaded(int s) {
  std::lock_guard l(mu_);
  if (auto it = procs_.find(s); it != procs_.end()) it->second->paged = true;
}

void Helpers::connected(int s) {
  std::lock_guard l(mu_);
  if (auto it = procs_.find(s); it != procs_.end()) it->second->connected = true;
}

void Helpers::failed(int s, std::string_view why) {
  std::lock_guard l(mu_);
  auto it = procs_.find(s);
  if (it == procs_.end()) return;
  if (o_.log) o_.log(fmt::format("remote: capture helper {} failed: {}; stopped it", s, why));
  it->second->pageFailed = true;
  kill(*it->second);
}

pid_t Helpers::pidOf(int s) {
  std::lock_guard l(mu_);
  auto it = procs_.find(s);
  return it == procs_.end() ? -1 : it->second->pid;
}

void Helpers::stopAll() {
  std::map<int, std::shared_ptr<proc>> taken;
  {
    std::lock_guard l(mu_);
    taken.swap(procs_);
  }
  for (auto& [s, p] : taken) {
    p->stopped = true;
    kill(*p);
  }
  for (auto& [s, p] : taken) p->ended.wait();
}

void Helpers::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  stopAll();
  life_.second();
  tasks_.close();
}

}  // namespace vintrel::x11desk
