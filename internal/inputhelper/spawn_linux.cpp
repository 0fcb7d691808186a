// The service's side: the console's user, the socket, the helper process.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/codec.h"
#include "base/process.h"
#include "inputhelper/inputhelper.h"

namespace vintrel::inputhelper {

namespace {

constexpr char kSeat[] = "seat0";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::optional<SeatUser> logindSeatUser() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active(kSeat, &session, &uid) < 0 || !session) return std::nullopt;
  SeatUser u{uid, session};
  std::free(session);
  return u;
}

base::Result<std::string> newToken() {
  uint8_t r[kTokenLen];
  if (RAND_bytes(r, sizeof r) != 1) return base::failf("no random bytes for a token");
  std::string t;
  // 256 is a multiple of 32: every letter is as likely as any other.
  for (uint8_t b : r) t.push_back(kAlphabet[b % 32]);
  return t;
}

// An abstract AF_UNIX socket with a random name, listening; its name.
base::Result<std::pair<int, std::string>> listenAbstract() {
  uint8_t r[16];
  if (RAND_bytes(r, sizeof r) != 1) return base::failf("no random bytes for a socket name");
  std::string name = "vintrel-input-" + base::hexEncode(std::span<const uint8_t>(r, sizeof r));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::sysError("listen @" + name, e));
  }
  return std::pair{fd, "@" + name};
}

}  // namespace

std::function<std::optional<SeatUser>()> activeSeatUser = logindSeatUser;

base::Result<std::unique_ptr<Helper>> Spawn(const std::string& program) {
  auto user = activeSeatUser();
  if (!user) return base::failf("{}", kNobodyText);
  VASSIGN(auto listener, listenAbstract());
  auto [lfd, addr] = listener;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } keep{lfd};
  VASSIGN(std::string token, newToken());

  // A clean environment of its own, in byte order.
  std::vector<std::string> env = {
      std::string("LANG=C"),
      std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
      std::string(kAddrEnv) + "=" + addr,
      std::string(kTokenEnv) + "=" + token,
      std::string(kUserEnv) + "=" + std::to_string(user->uid),
  };
  std::sort(env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string word = "input-helper";
  std::string arg0 = program;
  char* argv[] = {arg0.data(), word.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, lfd, kListenFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, kListenFd + 1);
  posix_spawnattr_t attr;
  base::initSpawnAttr(attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return base::fail(base::sysError("start helper", err));

  std::unique_ptr<Helper> h(new Helper());
  h->Addr = addr;
  h->Token = token;
  h->pid_ = pid;
  // Our own unreaped child: the pid can't be reused before the pidfd has it.
  h->pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));
  int pidfd = h->pidfd_;
  h->reaper_ = std::thread([pid, pidfd, ended = h->ended_] {
    siginfo_t si{};
    int r;
    do {
      r = pidfd >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(pidfd), &si, WEXITED)
                     : ::waitid(P_PID, id_t(pid), &si, WEXITED);
    } while (r < 0 && errno == EINTR);
    *ended = true;
  });
  return h;
}

bool Helper::ended() const { return *ended_; }

void Helper::Stop() {
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  if (reaper_.joinable()) reaper_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

Helper::~Helper() { Stop(); }

}  // namespace vintrel::inputhelper
