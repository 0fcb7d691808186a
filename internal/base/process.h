// Running operating-system tools: by absolute path with an argument list (no
// shell, no PATH search), output captured, tied to a Context.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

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

// One output stream of a started program: the read end of its pipe and
// where what is read goes. Unused while the descriptor is closed.
struct ChildOutput {
  Fd fd;
  std::function<void(std::string_view)> sink;
};

// A program some runner started its own way, and how to watch it: the
// runners differ in how they start and kill, not in how they wait.
struct ChildWatch {
  pid_t pid = -1;
  // Tells when the program itself ends, even while a child it left behind
  // still holds an output; without one, waitpid is polled.
  Fd pidfd;
  std::array<ChildOutput, 2> outputs;
  // The write end of its standard input, and the bytes to feed it.
  Fd input;
  std::string_view inputBytes;
  // Passing it stops the program (ErrDeadlineExceeded).
  std::optional<SteadyTime> deadline;
  // Unset: the watch ends with the program and what it left in the outputs
  // is read once. Set: after the program ended or was stopped, its outputs
  // get this long to reach their end.
  std::optional<Duration> drainWait;
  // Ends the program and what it started; unset: SIGKILL to its group.
  std::function<void()> kill;
  // For outputs still held open by what the ended program left behind;
  // unset: they are only read once more.
  std::function<void()> killHeld;
};

// How a watched program ended.
struct ChildEnd {
  int status = 0;  // as waitpid gives it
  // Why it was killed (the context's error, ErrDeadlineExceeded, or a
  // failed poll); unset when it ended by itself.
  std::optional<Error> stopped;
};

// Drains the outputs, feeds the input and waits for the program; kills it
// once when ctx ends, the deadline passes or waiting fails. A program still
// running when the drain time is over is killed too. Returns once it was
// reaped.
ChildEnd watchChild(const Context& ctx, ChildWatch& w);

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
