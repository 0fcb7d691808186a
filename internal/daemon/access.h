// Who may use the local API: the token files, the token comparisons and the
// desktop-app caller check.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/access_text.h"
#include "http/stream.h"
#include "localapi/wire.h"

namespace vintrel::daemon {

using localapi::kTokenDir;
using localapi::kTokenFile;
inline constexpr char kRootTokenFile[] = "localapi.root-token";
inline constexpr size_t kTokenLen = 26;
// The desktop app's program in the install folder.
inline constexpr char kAppProgram[] = "Velmora";

inline const base::Sentinel ErrNotApp{"Only the Velmora app can do this."};
// The person at the screen can't be asked to confirm the app's rights on
// this computer (polkit doesn't answer, or lacks Velmora's action); the
// error's text says what to install.
inline const base::Sentinel ErrCantConfirm{"this computer can't ask you to confirm it"};

// "/run/VintrelGUI/localapi.token".
std::string DefaultTokenPath();
// "localapi.root-token" beside the token file.
std::string RootTokenPath(const std::string& tokenPath);

// 26 characters of the base32 alphabet from the system's secure random source.
std::string newToken();

// The id of a group, none when the system has no such group.
extern std::function<std::optional<uint32_t>(const std::string& name)> groupID;
// The name of a user, empty when the id names none.
extern std::function<std::string(uint32_t uid)> userName;

// Writes the token file: the folder is created or repaired (owned by the
// service, mode 0755, never a symbolic link) and the file is replaced
// whole, owned by root, mode 0640 for the group "vintrel" when it exists,
// else 0600 (root only).
extern std::function<base::Status(const std::string& path, const std::string& token)> writeToken;
// Writes the root token file beside it, readable by the service's user only.
extern std::function<base::Status(const std::string& path, const std::string& token)> writeRootToken;

// Removes a token file written by writeToken or writeRootToken, through its
// folder opened without following a symbolic link: a folder that was
// refused, or replaced by a link since, is never removed through.
void removeToken(const std::string& path);

// Constant-time comparison of a header value with the token.
bool tokenMatches(std::string_view got, std::string_view token);
// The same, and never true for an empty root token.
bool rootTokenMatches(std::string_view got, std::string_view rootToken);

// The processes behind the client end of a loopback connection.
struct callerInfo {
  uint64_t inode = 0;       // the client's socket
  uint32_t uid = 0;         // the user that made it
  std::vector<pid_t> pids;  // every process holding it
  std::string exe;          // the program they all run
};
extern std::function<base::Result<callerInfo>(const http::Endpoint& remote, const http::Endpoint& local)> findCaller;
// The program that owns the client end of a loopback connection.
base::Result<std::string> callerExe(const http::Endpoint& remote, const http::Endpoint& local);
// The user whose socket is the client end of a loopback connection.
extern std::function<base::Result<uint32_t>(const http::Endpoint& remote, const http::Endpoint& local)> callerUID;
// Whether a program path is the installed desktop app.
extern std::function<bool(const std::string& path)> installedApp;
// Why the processes of a caller that runs the app may not act as the app
// for the user uid (the user at the computer's screen); empty when they
// may. Each must run as uid, untraced, locked against tracing by its
// user's other programs (the app does that as it starts), not started for
// automation, with no variable in its environment that loads code or
// opens it to another program, and with code only from files that only
// root can change; and each must still hold the connection afterwards.
extern std::function<std::string(const callerInfo& caller, uint32_t uid)> appProcessProblem;
// The same checks for one process, read from procRoot ("/proc").
std::string processProblem(pid_t pid, uint32_t uid, const std::string& procRoot = "/proc");
// The install folder ("/opt/Vintrel" unless the build says otherwise).
std::string InstallDir();

}  // namespace vintrel::daemon
