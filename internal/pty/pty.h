// Shells in pseudo-terminals for remote terminal sessions: the shell is the
// leader of a session of its own with the terminal as its controlling
// terminal, so that closing the session reaches every process it started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vintrel::pty {

// A running shell. Read, Write and Resize may run on different threads;
// Close from any thread ends a blocked Read or Write.
class Session {
 public:
  virtual ~Session() = default;
  // Ends the shell and every process of its session (once; later calls do
  // nothing). Always succeeds.
  virtual base::Status Close() = 0;
  // Output of the terminal. After the shell has ended, what it wrote is
  // still read, then http-style EOF (ErrEOF); after Close, base::ErrClosed.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status Resize(int cols, int rows) = 0;
  // Blocks until the shell has ended; its exit status, 128 + the signal
  // when a signal ended it, -1 when it can't be known.
  virtual int Wait() = 0;
  // Keyboard input, written whole.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// The shell ended and its output has been read.
inline const base::Sentinel ErrEOF{"EOF"};

// The program a session runs and what it starts with.
struct Shell {
  std::string path;               // absolute
  std::vector<std::string> argv;  // argv[0] first ("-bash" for a login shell)
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::string dir;                // working folder ("/" when it can't be entered)
};

// The login shell of the account this process runs as (root for the
// service), with a minimal environment of its own: TERM=xterm-256color,
// HOME, USER, LOGNAME, SHELL, PATH and LANG; nothing of the service's.
base::Result<Shell> loginShell();

// Starts the shell in a new pseudo-terminal of cols by rows cells.
base::Result<std::unique_ptr<Session>> StartShell(const Shell& sh, int cols, int rows);

// The login shell of this process's account. The user named by the
// dashboard is recorded by the caller; the shell runs as the service.
base::Result<std::unique_ptr<Session>> Start(const std::string& user, int cols, int rows);

}  // namespace vintrel::pty
