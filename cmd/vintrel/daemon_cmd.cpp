// `vintrel daemon`: the node service in the foreground or under systemd.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/version.h"
#include "client/api.h"
#include "client/control_loop.h"
#include "client/map_records.h"
#include "client/options.h"
#include "client/state.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/system_service.h"
#include "daemon/access.h"
#include "daemon/daemon.h"
#include "daemon/localapi.h"
#include "engine/dns_apply.h"
#include "engine/engine_factory.h"
#include "http/server.h"
#include "http/url.h"
#include "lockdown/system.h"

namespace vintrel::cli {

namespace {

using namespace std::chrono_literals;

// The longest a stop may take before the process ends anyway.
constexpr auto kStopLimit = 15s;

// Tells systemd about the service's state when it started us with a
// notification socket.
void sdNotify(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t n = std::strlen(path);
  if (n >= sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, path, n);
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';  // abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  [[maybe_unused]] auto r = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
  ::close(fd);
}

// The longest line the log writes: whatever a message holds, one line can't
// fill the disk or push the record of the run out.
constexpr size_t kMaxLogLine = 16u << 10;

// daemon.log, moved aside to daemon.log.1 whenever it passes its limit.
struct logFile {
  std::mutex mu;
  std::string path;
  size_t limit = 0;
  int fd = -1;
  size_t size = 0;

  ~logFile() {
    if (fd >= 0) ::close(fd);
  }
  void open() {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      writeErr(fmt::format("daemon log: {}\n", base::sysError("open " + path, errno).message()));
      return;
    }
    struct stat st {};
    size = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  // The previous file stays for whoever looks into the last run; the one
  // before it goes.
  void rotate() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) {
      int e = errno;
      // The bound matters more than the old lines.
      writeErr(fmt::format("daemon log: {}; starting it afresh\n", base::sysError("keep " + path, e).message()));
      (void)::truncate(path.c_str(), 0);
    }
    open();
  }
  void write(const std::string& line) {
    if (fd < 0) return;
    [[maybe_unused]] auto r = ::write(fd, line.data(), line.size());
    size += line.size();
    if (size > limit) rotate();
  }
};

}  // namespace

base::Status checkListen(const std::string& listen) {
  auto hp = http::splitHostPort(listen);
  if (!hp) return base::failf("--listen: {}", hp.error().message());
  // Anyone who can reach the address can try the token: this machine only.
  if (!http::isLoopbackHost(hp->first))
    return base::failf("--listen {}: the local API listens on this machine only: use 127.0.0.1 or [::1] and a port",
                       listen);
  return {};
}

bool stderrIsJournal() {
  // systemd names the stream it connected to standard error as "dev:inode".
  const char* js = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!js || ::fstat(2, &st) < 0) return false;
  return js == fmt::format("{}:{}", st.st_dev, st.st_ino);
}

int logPriority(std::string_view msg) {
  auto has = [&](std::string_view w) { return msg.find(w) != std::string_view::npos; };
  // The service's own words for trouble: retrying and unhealthy runs are
  // warnings, the rest of what failed is an error.
  if (has("retrying") || has("unhealthy") || has("warning") || has("stale") || has("healthy again")) return 4;
  if (has("error") || has("fail") || has("can't") || has("couldn't") || has("refus") || has("denied") ||
      has("daemon stopped: ") || has("exiting") || has("save preferences: "))
    return 3;
  return 6;
}

base::Logger daemonLogger(const std::string& stateDir, size_t limit) {
  auto lf = std::make_shared<logFile>();
  // Under systemd standard error is the journal, which keeps its own time
  // and wants each line's priority.
  bool journal = stderrIsJournal();
  lf->path = client::joinPath(stateDir, kDaemonLog);
  lf->limit = limit;
  struct stat st {};
  if (::lstat(lf->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > limit) {
    lf->rotate();
  } else {
    lf->open();
  }
  return base::Logger([lf, journal](std::string_view msg) {
    while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    // One call, one line: what callers put into a message can't start a
    // line of its own, nor a journal entry with a priority of its choosing.
    std::string text = base::cutMiddle(base::escapeControls(msg), kMaxLogLine);
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = fmt::format("{} {}\n", stamp, text);
    std::lock_guard l(lf->mu);
    lf->write(line);
    writeErr(journal ? fmt::format("<{}>{}\n", logPriority(text), text) : line);
  });
}

base::Status runDaemon(const base::Context& ctx, const std::string& stateDir, const std::string& listen,
                       const std::string& tokenFile, bool asService) {
  // Also clears temporaries a write killed mid-way left behind, even when
  // the service starts signed out and never runs the loop.
  VTRY(client::secureStateDir(stateDir));
  base::Logger log = daemonLogger(stateDir);
  // The default soft limit (1024) is soon taken by peers' connections,
  // relays and DNS questions at once; then nothing, the local API
  // included, can open a socket.
  base::raiseFileLimit();
  // A crash may have left the machine's resolv.conf pointing at a resolver
  // that is gone; the service may start signed out and never change it.
  engine::putBackOSDNS(stateDir, log);

  auto d = std::make_unique<daemon::Daemon>();
  d->opts.StateDir = stateDir;
  d->opts.Logf = log;
  d->opts.Wake = d->wake;
  // The node runs on the engine's tunnels.
  d->backend.run = [](const base::Context& ctx, client::Options o) {
    engine::install(o);
    return client::Run(ctx, o);
  };
  d->logf = log;
  // The work outlives the stop request by as long as the service takes
  // to answer the connections it holds (Serve ends it).
  auto [life, endLife] = base::withCancel(base::Context::background());
  d->life = life;
  d->endLife = endLife;
  d->ldSys = std::make_shared<lockdown::System>(stateDir);
  d->onServing = [](uint16_t) { sdNotify("READY=1"); };
  log("{} {} daemon starting (state {}, local API {})", client::programName, base::programVersion(), stateDir, listen);
  d->Start();

  auto [wctx, stopWatchdog] = base::withCancel(ctx);
  std::thread watchdog([&d, wctx = wctx, asService] { d->Watchdog(wctx, asService); });

  // However the run ends, the process ends within the stop limit.
  auto [sctx, stopGuard] = base::withCancel(base::Context::background());
  std::thread guard([ctx, sctx = sctx, tokenFile, log] {
    ctx.wait();
    if (sctx.waitFor(kStopLimit)) return;
    log("daemon: stopping took over {}s; exiting", std::chrono::duration_cast<std::chrono::seconds>(kStopLimit).count());
    daemon::removeToken(daemon::RootTokenPath(tokenFile));
    daemon::removeToken(tokenFile);
    ::_exit(1);
  });

  base::Status served = d->Serve(ctx, listen, tokenFile);
  endLife();  // also when serving never began
  sdNotify("STOPPING=1");
  stopWatchdog();
  watchdog.join();
  d->Stop();
  d.reset();
  if (served) {
    log("daemon stopped");
  } else {
    log("daemon stopped: {}", served.error());
  }
  stopGuard();
  if (ctx.done()) {
    guard.join();
  } else {
    guard.detach();  // the run ended by itself; the process ends with it
  }
  return served;
}

daemonFlags defineDaemonFlags(base::FlagSet& fs, const std::string& stateDir) {
  return {fs.stringFlag("state-dir", stateDir.empty() ? client::DefaultStateDir() : stateDir,
                        "where keys and the node token are stored"),
          fs.stringFlag("listen", daemon::kDefaultListen, "local API address (localhost only)"),
          fs.stringFlag("token-file", daemon::DefaultTokenPath(), "where the local API token is written for the GUI")};
}

base::Status daemonCmd(const Args& args) {
  base::FlagSet fs("daemon");
  auto [stateDir, listen, tokenFile] = defineDaemonFlags(fs);
  parseFlags(fs, args);
  VTRY(checkListen(listen));
  // systemd sets INVOCATION_ID for the processes of a unit.
  const char* inv = std::getenv("INVOCATION_ID");
  bool asService = inv && *inv;
  // This process talks to the coordination server as the service.
  client::thisCaller = asService ? client::serverCaller::systemdService : client::serverCaller::service;
  return runDaemon(interruptContext(), stateDir, listen, tokenFile, asService);
}

}  // namespace vintrel::cli
