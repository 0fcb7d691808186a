// The setup's Linux layer: processes by their program, root rights through
// pkexec, the console's user from logind, whether a terminal is attached,
// message dialogs through GTK when a display is there, and the update log.
#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "hostfw/hostfw.h"
#include "setup/setup.h"

extern char** environ;

namespace vintrel::setup {

namespace {

constexpr char kSeat[] = "seat0";
constexpr char kDeleted[] = " (deleted)";
constexpr char kUpdateLog[] = "update.log";
// pkexec's own exit statuses: the prompt was dismissed, or not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;
// A dialog on a root copy's standard error, for the copy that started it:
// kDialogStart, 'E' (an error) or 'I', the text, kDialogEnd.
constexpr char kDialogStart = '\x1e';
constexpr char kDialogEnd = '\x1f';
constexpr size_t kDialogMax = 64 * 1024;

// The program a process runs, as the kernel has it; a file replaced or
// removed since it started reads as its old path.
std::string programOf(pid_t pid) {
  char buf[4096];
  std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return "";
  std::string p(buf, size_t(n));
  if (p.ends_with(kDeleted)) p.resize(p.size() - std::strlen(kDeleted));
  return p;
}

bool matches(const std::string& program, const std::vector<std::string>& programs) {
  for (const auto& p : programs)
    if (program == p) return true;
  return false;
}

size_t signalProgramsLinux(const std::vector<std::string>& programs, int sig) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return 0;
  pid_t self = ::getpid();
  size_t count = 0;
  while (dirent* e = ::readdir(d.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || pid == self) continue;
    if (!matches(programOf(pid_t(pid)), programs)) continue;
    // The descriptor holds this very process: its program is checked again
    // through it, so a number reused in between is never signalled.
    int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0) continue;
    if (matches(programOf(pid_t(pid)), programs) &&
        (sig == 0 || ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0))
      count++;
    ::close(fd);
  }
  return count;
}

// The parent's id and the real uid, from /proc/<pid>/status.
bool statusOf(pid_t pid, pid_t& ppid, uid_t& uid) {
  auto text = base::readFile(fmt::format("/proc/{}/status", pid));
  if (!text) return false;
  bool gotParent = false, gotUid = false;
  for (std::string_view rest = *text; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("PPid:")) gotParent = std::sscanf(std::string(line).c_str(), "PPid: %d", &ppid) == 1;
    if (line.starts_with("Uid:")) gotUid = std::sscanf(std::string(line).c_str(), "Uid: %u", &uid) == 1;
  }
  return gotParent && gotUid;
}

std::vector<Running> findProgramsLinux(const std::vector<std::string>& programs) {
  std::vector<Running> found;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return found;
  pid_t self = ::getpid();
  while (dirent* e = ::readdir(d.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || pid == self) continue;
    std::string program = programOf(pid_t(pid));
    if (!matches(program, programs)) continue;
    Running r{.pid = pid_t(pid), .program = program};
    pid_t ppid = 0;
    if (!statusOf(r.pid, ppid, r.uid)) continue;
    // The app's own helpers come back with it.
    if (matches(programOf(ppid), programs)) continue;
    if (auto env = base::readFile(fmt::format("/proc/{}/environ", pid))) {
      for (std::string_view rest = *env; !rest.empty();) {
        auto z = rest.find('\0');
        if (z != 0) r.env.emplace_back(rest.substr(0, z));
        rest = z == std::string_view::npos ? std::string_view() : rest.substr(z + 1);
      }
    }
    char buf[4096];
    ssize_t n = ::readlink(fmt::format("/proc/{}/cwd", pid).c_str(), buf, sizeof buf);
    if (n > 0 && size_t(n) < sizeof buf) r.cwd.assign(buf, size_t(n));
    found.push_back(std::move(r));
  }
  return found;
}

std::string userName(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* out = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == ERANGE) buf.resize(buf.size() * 2);
  return out ? std::string(out->pw_name) : std::string();
}

std::optional<ConsoleUser> logindConsoleUser() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active(kSeat, &session, &uid) < 0 || !session) return std::nullopt;
  ConsoleUser u{.uid = uid, .name = userName(uid)};
  char* s = nullptr;
  if (sd_session_get_display(session, &s) >= 0 && s) u.display = s;
  std::free(s);
  s = nullptr;
  if (sd_session_get_type(session, &s) >= 0 && s) u.type = s;
  std::free(s);
  std::free(session);
  if (u.name.empty()) return std::nullopt;
  return u;
}

// sudo names the user; pkexec gives the id.
std::string requestingUser() {
  const char* sudo = std::getenv("SUDO_USER");
  if (sudo && *sudo) return std::string(sudo) == "root" ? "" : sudo;
  const char* pk = std::getenv("PKEXEC_UID");
  if (!pk || !*pk) return "";
  char* end = nullptr;
  unsigned long uid = std::strtoul(pk, &end, 10);
  if (*end || uid == 0) return "";
  return userName(uid_t(uid));
}

// GTK 3, opened only when a dialog is to be shown: the command line and
// the service never load it.
void showDialog(const std::string& text, bool error) {
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!gtk) return;
  using initCheck = int (*)(int*, char***);
  using dialogNew = void* (*)(void*, int, int, int, const char*, ...);
  using setTitle = void (*)(void*, const char*);
  using dialogRun = int (*)(void*);
  using destroy = void (*)(void*);
  using pending = int (*)();
  using iteration = int (*)();
  auto init = reinterpret_cast<initCheck>(::dlsym(gtk, "gtk_init_check"));
  auto mk = reinterpret_cast<dialogNew>(::dlsym(gtk, "gtk_message_dialog_new"));
  auto title = reinterpret_cast<setTitle>(::dlsym(gtk, "gtk_window_set_title"));
  auto runIt = reinterpret_cast<dialogRun>(::dlsym(gtk, "gtk_dialog_run"));
  auto del = reinterpret_cast<destroy>(::dlsym(gtk, "gtk_widget_destroy"));
  auto more = reinterpret_cast<pending>(::dlsym(gtk, "gtk_events_pending"));
  auto step = reinterpret_cast<iteration>(::dlsym(gtk, "gtk_main_iteration"));
  if (!init || !mk || !title || !runIt || !del || !more || !step || !init(nullptr, nullptr)) return;
  // GTK_MESSAGE_INFO 0, GTK_MESSAGE_ERROR 3; GTK_BUTTONS_OK 1.
  void* d = mk(nullptr, 0, error ? 3 : 0, 1, "%s", text.c_str());
  if (!d) return;
  title(d, kTitle);
  runIt(d);
  del(d);
  while (more()) step();
}

}  // namespace

System& defaultSystem() {
  static System sys{
      .paths = systemPaths(),
      .hostFirewall =
          [] {
            auto st = hostfw::Detect({kTable, "velmora_lockdown"});
            return HostFirewall{st.kind, st.known && st.on};
          },
      .signalPrograms = signalProgramsLinux,
      .findPrograms = findProgramsLinux,
      .elevated = [] { return ::geteuid() == 0; },
      .groupExists =
          [](const std::string& name) {
            std::vector<char> buf(4096);
            group gr{};
            group* out = nullptr;
            while (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &out) == ERANGE) buf.resize(buf.size() * 2);
            return out != nullptr;
          },
      .systemdRunning =
          [] {
            struct stat st{};
            return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
          },
      .consoleUser = logindConsoleUser,
      .installingUser = requestingUser,
      .warn = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); },
      .say =
          [](std::string_view s) {
            std::fwrite(s.data(), 1, s.size(), stdout);
            std::fflush(stdout);
          },
      .terminal = attachedTerminal,
      .relaunchElevated =
          [](const std::vector<std::string>& args) {
            return RelaunchElevated(args, attachedTerminal() ? nullptr : Message);
          },
      .message = Message,
  };
  return sys;
}

namespace {

// Reads the root copy's standard error from fd until child ends: its own
// text goes on to ours, its dialogs are returned. The child's end, not the
// pipe's, ends the reading: a program it started may still hold the pipe.
std::vector<std::pair<std::string, bool>> readRootCopy(int fd, pid_t child, int& status) {
  std::vector<std::pair<std::string, bool>> dialogs;
  std::string dialog;
  bool inDialog = false;
  auto consume = [&](const char* p, size_t n) {
    std::string plain;
    for (size_t i = 0; i < n; i++) {
      char c = p[i];
      if (!inDialog && c == kDialogStart) {
        inDialog = true;
        dialog.clear();
      } else if (inDialog && c == kDialogEnd) {
        inDialog = false;
        if (!dialog.empty()) dialogs.emplace_back(dialog.substr(1), dialog[0] == 'E');
      } else if (inDialog) {
        if (dialog.size() < kDialogMax) dialog += c;
      } else {
        plain += c;
      }
    }
    if (!plain.empty()) (void)!::write(STDERR_FILENO, plain.data(), plain.size());
  };
  char buf[4096];
  bool reaped = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, reaped ? 0 : 100);
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = r > 0 ? ::read(fd, buf, sizeof buf) : 0;
    if (n > 0) {
      consume(buf, size_t(n));
      continue;
    }
    // Every writer closed it, or the child had ended and all it wrote is read.
    if (r != 0 || reaped) break;
    pid_t w = ::waitpid(child, &status, WNOHANG);
    reaped = w == child || (w < 0 && errno != EINTR);
  }
  while (!reaped) {
    pid_t w = ::waitpid(child, &status, 0);
    reaped = w == child || (w < 0 && errno != EINTR);
  }
  return dialogs;
}

}  // namespace

std::string elevator = "/usr/bin/pkexec";

base::Status RelaunchElevated(const std::vector<std::string>& args,
                              const std::function<void(const std::string& text, bool error)>& relay) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return base::fail(base::sysError("find this program", errno));
  std::string self(buf, size_t(n));
  if (::access(elevator.c_str(), X_OK) != 0)
    return base::failf("this needs root rights and pkexec isn't installed: run it with sudo (sudo {}{}{})", self,
                       args.empty() ? "" : " ", fmt::join(args, " "));
  std::vector<std::string> words = {elevator, self};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // pkexec asks on this terminal when no desktop agent does, so the
  // standard streams stay; it gives the program a clean environment itself.
  auto env = base::defaultEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Without a terminal (a menu, a file manager) the root copy's standard
  // error comes here, with the dialogs it can't show.
  // A socket pair, not a pipe: its peer names this process, which is how
  // the root copy tells it from any other reader of its standard error.
  base::Fd fromRoot, toParent;
  if (relay) {
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0)
      return base::fail(base::sysError("socketpair", errno));
    fromRoot.reset(p[0]);
    toParent.reset(p[1]);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (toParent.open()) posix_spawn_file_actions_adddup2(&fa, toParent.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  base::initSpawnAttr(attr, 0);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, elevator.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  toParent.reset();
  if (err != 0) return base::fail(base::sysError("start pkexec", err));
  int status = 0;
  std::vector<std::pair<std::string, bool>> dialogs;
  if (fromRoot.open()) {
    dialogs = readRootCopy(fromRoot.get(), pid, status);
  } else {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const auto& [text, error] : dialogs) relay(text, error);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kPkexecDismissed || code == kPkexecRefused)
    return base::failf("root rights weren't granted (the request was dismissed or refused): run it again, or with sudo");
  return {};
}

void Message(const std::string& text, bool error) {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((x && *x) || (w && *w)) {
    showDialog(text, error);
    return;
  }
  // Only for the copy of this program that started this one and reads its
  // standard error (RelaunchElevated): anyone else would read the frame.
  struct stat st{};
  if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(STDERR_FILENO, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != ::getppid()) return;
  if (programOf(peer.pid).empty() || programOf(peer.pid) != programOf(::getpid())) return;
  std::string framed(1, kDialogStart);
  framed += error ? 'E' : 'I';
  for (char c : text)
    if (c != kDialogStart && c != kDialogEnd) framed += c;
  framed += kDialogEnd;
  (void)!::write(STDERR_FILENO, framed.data(), framed.size());
}

bool attachedTerminal() {
  // /dev/tty is the controlling terminal whatever the standard streams were
  // sent to; a background job or a session's program has another group in
  // its foreground.
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ours = ::tcgetpgrp(fd) == ::getpgrp();
  ::close(fd);
  return ours;
}

void logUpdate(const std::string& stateDir, const std::string& msg, base::SysTime now) {
  base::appendLogLine(stateDir + "/" + kUpdateLog, msg, now);
}

}  // namespace vintrel::setup
