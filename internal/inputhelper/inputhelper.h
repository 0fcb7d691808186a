// The input helper: a root process started by the service for the person
// at the console, which injects the desktop app's remote input through
// uinput (so it reaches every window, an administrator's too). The service
// creates the helper's listening socket, an abstract AF_UNIX socket with a
// random name, and hands it down; the helper takes a connection only from
// the console's user (SO_PEERCRED) with the one-time token, then injects
// one record per line until that connection ends: input, and the viewer's
// game controllers, which it makes and removes (they go with the
// connection).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <atomic>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "inputhelper/inject.h"
#include "inputhelper/pads.h"

namespace vintrel::inputhelper {

using namespace std::chrono_literals;

inline constexpr char kAddrEnv[] = "VELMORA_INPUT_ADDR";
inline constexpr char kTokenEnv[] = "VELMORA_INPUT_TOKEN";
// The user id whose processes may connect (the console's user).
inline constexpr char kUserEnv[] = "VELMORA_INPUT_UID";
// The listening socket arrives as this descriptor.
inline constexpr int kListenFd = 3;
inline constexpr size_t kTokenLen = 26;
inline constexpr char kNobodyText[] = "no one is signed in at this computer";
inline constexpr char kNotFromServiceText[] = "input-helper is started by the service";

// The user of the active session on seat0, as logind has it.
struct SeatUser {
  uid_t uid = 0;
  std::string session;
};
// None: nobody is signed in at the console. Tests replace it.
extern std::function<std::optional<SeatUser>()> activeSeatUser;

// A running helper, as the service keeps it.
class Helper {
 public:
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // "@vintrel-input-<hex>": the abstract socket's name after the "@".
  std::string Addr;
  // 26 characters of the RFC 4648 base32 alphabet.
  std::string Token;

  // Ends the helper through its pidfd (never a pid that could be reused)
  // and waits for it; safe to call more than once.
  void Stop();
  // Whether the helper process has ended.
  bool ended() const;
  pid_t pid() const { return pid_; }

 private:
  friend base::Result<std::unique_ptr<Helper>> Spawn(const std::string& program);
  Helper() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::thread reaper_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// Starts program with the word "input-helper" for the console's user.
// Errors: "no one is signed in at this computer", the socket's errors, or
// "start helper: ...".
base::Result<std::unique_ptr<Helper>> Spawn(const std::string& program);

// The helper side, given its parts.
struct RunOptions {
  int listenFd = kListenFd;
  std::string token;
  uid_t peerUid = 0;             // root may always connect as well
  Sink* sink = nullptr;          // where input goes
  pads* controllers = nullptr;   // the viewer's game controllers; none: dropped
  base::Duration idle = 60s;     // without the right token by then, the helper ends
  base::Duration tokenWait = 10s;
};
// Takes the listening socket (closes it when it returns).
base::Status RunWith(const RunOptions& o);

// The body of the command "input-helper": the variables and the socket
// from the service, then RunWith with the uinput devices.
base::Status Run();

}  // namespace vintrel::inputhelper
