#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "base/sync.h"
#include "pty/pty.h"

namespace vintrel::pty {

namespace {

using namespace std::chrono_literals;

// After the shell ended, output still in flight through the terminal is
// waited for this long while a process it left behind keeps the terminal
// open (when none does, the end of the output shows at once).
constexpr int kDrainMs = 100;
// Passes over /proc when ending a session: processes still forking are
// caught by the next pass.
constexpr int kKillPasses = 20;

constexpr char kPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The session id of a process (field 6 of /proc/<pid>/stat), or -1.
pid_t sessionOf(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // The command name may hold blanks and parentheses: fields start after
  // the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  int ppid = 0, pgrp = 0, sid = -1;
  char state = 0;
  if (std::sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4) return -1;
  return sid;
}

// Kills every process of the session sid; true when none was found.
bool killSession(pid_t sid) {
  DIR* d = ::opendir("/proc");
  if (!d) return true;
  bool none = true;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (sessionOf(e->d_name) != sid) continue;
    pid_t pid = pid_t(std::strtol(e->d_name, nullptr, 10));
    if (::kill(pid, SIGKILL) == 0) none = false;
  }
  ::closedir(d);
  return none;
}

winsize windowSize(int cols, int rows) {
  winsize ws{};
  ws.ws_col = uint16_t(cols);
  ws.ws_row = uint16_t(rows);
  return ws;
}

class session final : public Session {
 public:
  session(int master, pid_t pid) : master_(master), pid_(pid) { reaper_ = std::thread([this] { reap(); }); }
  ~session() override {
    Close();
    reaper_.join();
    ::close(master_);
  }

  base::Status Close() override {
    std::call_once(once_, [this] {
      closed_ = true;
      wake_.set();
      // The shell leads its session: every process it started is in it,
      // whatever process group a job control shell gave them.
      ::kill(-pid_, SIGKILL);
      for (int i = 0; i < kKillPasses && !killSession(pid_); i++) std::this_thread::sleep_for(1ms);
    });
    return {};
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    bool draining = false;
    for (;;) {
      if (closed_) return base::fail(base::ErrClosed);
      ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n > 0) return size_t(n);
      // EIO: no process holds the terminal any more, and all it wrote was read.
      if (n == 0 || (n < 0 && errno == EIO)) return base::fail(ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::fail(base::sysError("read terminal", errno));
      if (draining) return base::fail(ErrEOF);
      bool ended = done_.isSet();
      pollfd fds[3] = {{master_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}, {exited_.fd(), POLLIN, 0}};
      int r = ::poll(fds, ended ? 2 : 3, ended ? kDrainMs : -1);
      if (r < 0 && errno != EINTR) return base::fail(base::sysError("poll terminal", errno));
      // Nothing came within the drain time of an ended shell: what is left
      // belongs to processes it left behind, which Close ends.
      if (ended && r == 0) draining = true;
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_) return base::fail(base::ErrClosed);
      ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return base::fail(base::sysError("write terminal", errno));
      pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::fail(base::sysError("poll terminal", errno));
    }
    return done;
  }

  base::Status Resize(int cols, int rows) override {
    winsize ws = windowSize(cols, rows);
    if (::ioctl(master_, TIOCSWINSZ, &ws) < 0) return base::fail(base::sysError("resize terminal", errno));
    return {};
  }

  int Wait() override {
    done_.wait();
    return code_;
  }

 private:
  void reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ && WIFEXITED(status))
      code_ = WEXITSTATUS(status);
    else if (r == pid_ && WIFSIGNALED(status))
      code_ = 128 + WTERMSIG(status);
    else
      code_ = -1;  // never reported as a success
    done_.set();
    exited_.set();
  }

  const int master_;
  const pid_t pid_;
  base::EventFd wake_, exited_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;
  int code_ = -1;  // written before done_ is set
  base::Event done_;
  std::thread reaper_;
};

}  // namespace

base::Result<Shell> loginShell() {
  uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  int e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (e != 0 || !res) return base::failf("no account for user id {}: {}", uid, e ? std::strerror(e) : "not found");
  Shell sh;
  sh.path = pw.pw_shell && pw.pw_shell[0] == '/' ? pw.pw_shell : "/bin/sh";
  std::string name = sh.path.substr(sh.path.rfind('/') + 1);
  sh.argv = {"-" + name};
  std::string home = pw.pw_dir && pw.pw_dir[0] == '/' ? pw.pw_dir : "/";
  sh.dir = home;
  sh.env = {"TERM=xterm-256color",
            "HOME=" + home,
            std::string("USER=") + pw.pw_name,
            std::string("LOGNAME=") + pw.pw_name,
            "SHELL=" + sh.path,
            std::string("PATH=") + kPath,
            "LANG=C.UTF-8"};
  return sh;
}

base::Result<std::unique_ptr<Session>> StartShell(const Shell& sh, int cols, int rows) {
  if (sh.path.empty() || sh.path[0] != '/') return base::failf("shell path must be absolute: {:?}", sh.path);
  std::vector<char*> argv, envp;
  std::string arg0 = sh.argv.empty() ? sh.path : sh.argv[0];
  argv.push_back(arg0.data());
  for (size_t i = 1; i < sh.argv.size(); i++) argv.push_back(const_cast<char*>(sh.argv[i].c_str()));
  argv.push_back(nullptr);
  for (auto& v : sh.env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  const char* dir = sh.dir.empty() ? "/" : sh.dir.c_str();

  int master = -1, slave = -1;
  winsize ws = windowSize(cols, rows);
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) < 0) return base::fail(base::sysError("open a terminal", errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(master);
    ::close(slave);
    return base::fail(base::sysError("start the shell", err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the service has threads.
    base::resetSignalsForExec();
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) ::_exit(126);
    if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) ::_exit(126);
    ::syscall(SYS_close_range, 3, ~0U, 0);
    if (::chdir(dir) < 0) (void)::chdir("/");
    ::execve(sh.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  return std::unique_ptr<Session>(new session(master, pid));
}

base::Result<std::unique_ptr<Session>> Start(const std::string&, int cols, int rows) {
  VASSIGN(Shell sh, loginShell());
  return StartShell(sh, cols, rows);
}

}  // namespace vintrel::pty
