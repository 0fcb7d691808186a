// Running operating-system tools: by absolute path with an argument list (no
// shell, no PATH search), output captured, tied to a Context.
#pragma once

#include <spawn.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vintrel::base {

// Output kept per run; the rest is read and dropped so the program never
// blocks on a full pipe.
inline constexpr size_t kDefaultOutputLimit = 1 << 20;

struct Command {
  std::string program;  // absolute path
  std::vector<std::string> args;
  // "NAME=value" entries; unset: defaultEnvironment().
  std::optional<std::vector<std::string>> env;
  // Bytes for standard input; unset: /dev/null.
  std::optional<std::string> input;
  size_t outputLimit = kDefaultOutputLimit;
  // Kills the program's process group when it runs longer.
  std::optional<Duration> timeout;
};

// How a program ended.
struct ProcessResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, or 0
  std::string output;  // standard output and error together, in order of writing
  bool truncated = false;  // output went past the limit and was cut
  // Set when the run was stopped because the context ended or the time limit
  // passed (ErrCanceled or ErrDeadlineExceeded).
  std::optional<Error> stopped;

  bool success() const { return exitCode == 0 && !stopped; }
};

// Attached to run errors of programs that started, so callers can test the
// exit code without reading text.
struct ExitDetail : ErrorDetail {
  ExitDetail(int c, int s) : exitCode(c), signal(s) {}
  int exitCode;
  int signal;
};

// PATH=/usr/sbin:/usr/bin:/sbin:/bin and LANG=C.
std::vector<std::string> defaultEnvironment();

// Starts the program in its own process group and waits for it. Fails only
// when it can't be started; how it ended is in the result. When ctx ends or
// the time limit passes, the whole group is killed.
Result<ProcessResult> runProcess(const Context& ctx, const Command& cmd);

// For a child between fork and exec (async-signal-safe): nothing blocked
// and every signal's disposition back to its default, so the program
// doesn't inherit what the service ignores.
void resetSignalsForExec();

// The same for posix_spawn: initialises attr with nothing blocked, every
// signal at its default, and flags (POSIX_SPAWN_SETPGROUP puts the child in
// a group of its own). The caller destroys attr.
void initSpawnAttr(posix_spawnattr_t& attr, short flags);

// The most open descriptors a process of ours asks for: room for many
// thousand connections, well short of what programs that walk every
// descriptor number would take long over.
inline constexpr uint64_t kFileLimit = 1 << 16;

// Lifts this process's soft limit on open descriptors towards the hard
// one, up to upTo (never lowers it); the soft limit in force afterwards.
uint64_t raiseFileLimit(uint64_t upTo = kFileLimit);

// What runs commands; tests put a fake in its place.
using Runner = std::function<Result<ProcessResult>(const Context&, const Command&)>;
// The real one (runProcess).
Runner systemRunner();

// Runs cmd through runner (empty: the real one). Success (exit status 0)
// gives the captured output; any failure gives the error
// "<program> <args joined by blanks>: <cause>: <output trimmed>", where the
// cause is the start error, "exit status N", "signal: <name>" or the
// context's error, and stays recognisable through the returned error.
Result<std::string> run(const Context& ctx, const Command& cmd, const Runner& runner = {});
// The same for a program and its arguments with every other setting default.
Result<std::string> run(const Context& ctx, std::string program, std::vector<std::string> args,
                        const Runner& runner = {});

}  // namespace vintrel::base
