// What every command of the `vintrel` program shares: the dispatcher, the
// output streams, the flag conventions, the local API client and the
// interrupt context.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "client/tunnel.h"
#include "localclient/local_client.h"

namespace vintrel::cli {

using Args = std::vector<std::string>;
using Command = std::function<base::Status(const Args&)>;

// Runs one command line (the arguments after the program path) and gives
// the exit status.
int dispatch(const Args& args);
// The usage text with the program name put in.
std::string usageText();
// The text with every "vintrel " turned into the program's name and a blank.
std::string withProgramName(std::string_view text);

// Output; tests capture it.
extern std::function<void(std::string_view)> writeOut;
extern std::function<void(std::string_view)> writeErr;
// Whether standard error is a console (progress is shown only then).
extern std::function<bool()> errIsConsole;
// Ends the process (flag parsing ends it for "-h" and bad flags).
extern std::function<void(int)> exitNow;
// Waits between two polls of the service; tests make it instant.
extern std::function<void(std::chrono::milliseconds)> pause;

template <class... A>
void outf(fmt::format_string<A...> f, A&&... a) {
  writeOut(fmt::format(f, std::forward<A>(a)...));
}

// The process-wide local API client (default address and token file).
localclient::LocalClient& localClient();

// The command line's logger: the time of day, then the message, on
// standard error.
base::Logger defaultLogger();

// A mistake on the command line (a word or flag the command doesn't take).
// The dispatcher prints it on standard error with status 2; when the
// command was asked for help ("-h"), the same text is its help, printed on
// standard output with status 0.
inline const base::Sentinel ErrUsage{"usage"};
base::Error usageError(std::string text);

// Parses the command's flags; "-h" (its list on standard output, status 0)
// and bad flags (standard error, status 2) end the process, and so do words
// after the flags (a usage error) unless the command takes them.
void parseFlags(base::FlagSet& fs, const Args& args, bool positional = false);

struct commonValues {
  std::string& stateDir;
  bool& configOnly;
};
// What "config-only" does for a command: "up" and "run" only write the
// WireGuard config file, "down" only removes it; elsewhere it does nothing
// and is kept out of the help (old command lines still parse).
enum class configOnlyUse { writeFile, removeFile, none };
// Defines "state-dir" and "config-only".
commonValues commonFlags(base::FlagSet& fs, configOnlyUse use = configOnlyUse::writeFile);

// How to start the service on this machine: "start it with `...`".
std::string startServiceHint();
// Where the installed service keeps its state; tests point it elsewhere.
extern std::string serviceStateDir;
// Whether this machine has the service: its unit, or the state it keeps
// (then commands never fall back to a state of their own).
bool serviceInstalled();
// Whether down in direct mode finds something to remove: the interface, or
// with config-only its config file. Tests replace it.
extern std::function<bool(const std::string& stateDir, const std::string& iface, bool configOnly)> tunnelPresent;
// Takes the tunnel down for down in direct mode (engine::removeTunnel).
// Tests replace it.
extern client::tunnelRemover removeTunnel;

// A context that ends on the first interrupt or terminate signal; a
// second one ends the process the usual way.
base::Context interruptContext();

// Service mode when none of the local-only flags was given and the service
// answers; direct mode only when there is no token file or nothing listens,
// and no service is installed here (its stopped service is an error: a
// direct run would make a second identity beside it). Any other failure (an
// error reply, a time-out, a token this user may not read) is an error.
base::Result<bool> useDaemon(const base::FlagSet& fs, const std::vector<std::string>& localOnly);

// Direct mode's guard: an error when a running service owns the interface
// (iface, or the one saved in stateDir) or the state folder.
base::Status refuseServiceTunnel(const std::string& stateDir, const std::string& iface);

// The commands of this program.
base::Status up(const Args& args);
base::Status runCmd(const Args& args);
base::Status down(const Args& args);
base::Status logoutCmd(const Args& args);
base::Status status(const Args& args);
base::Status daemonCmd(const Args& args);
base::Status serviceCmd(const Args& args);
base::Status lockCmd(const Args& args);
base::Status serveCmd(const Args& args);
base::Status certCmd(const Args& args);
base::Status wakeCmd(const Args& args);
base::Status restartCmd(const Args& args);
base::Status setCmd(const Args& args);
base::Status dropCmd(const Args& args);
base::Status clipboardCmd(const Args& args);
base::Status terminalCmd(const Args& args);
base::Status lockdownCmd(const Args& args);
base::Status emergencyCmd(const Args& args);
base::Status rescueCmd(const Args& args);

// Whether this process may act on the machine itself (root); and the
// restart it then makes, given the reason the system logs and shows the
// users who are signed in. Tests replace both.
extern std::function<bool()> isElevated;
extern std::function<base::Status(const std::string& why)> rebootNow;

}  // namespace vintrel::cli
