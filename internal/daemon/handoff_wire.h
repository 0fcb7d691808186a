// The wire of the remote-desktop hand-off (see desktop_handoff.h), shared by
// the service's end and the app's, which doesn't link the service.
#pragma once

#include <sys/un.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace vintrel::daemon {

// Beside the token files.
inline constexpr char kHandoffSocket[] = "remote-desktop.sock";
inline constexpr char kHandoffOK[] = "ok";
inline constexpr char kHandoffRefused[] = "refused: ";
// The app's answer to each connection it took, sent at once.
inline constexpr char kHandoffTaken = 'a';
// The registration's answer line at most.
inline constexpr size_t kHandoffMaxLine = 512;

// The service's 503 sentence on TCP 41115 for a remote-desktop request
// while the person at machine hasn't allowed the app there to take
// connections; the viewing app reads it back to tell its user so.
std::string appNotAllowedText(const std::string& machine);
// Whether a 503 answer's body is that sentence, for whichever machine.
bool isAppNotAllowedText(std::string_view body);

// A socket's address. A path too long for sun_path is reached through its
// folder, held open as dir while the address is used.
struct unixAddress {
  sockaddr_un sa{};
  std::unique_ptr<base::Fd> dir;
};
base::Result<unixAddress> unixAddr(const std::string& path);

// One byte, and the descriptor it carries if any (-1 otherwise).
base::Result<std::pair<char, int>> recvByte(int fd);

// The app's end: registers at path and calls take with each connection
// handed over (take owns the descriptor), until ctx ends or the service
// goes; the registration's refusal is an error.
base::Status receiveHandoffs(const base::Context& ctx, const std::string& path, const std::function<void(int fd)>& take);

}  // namespace vintrel::daemon
