#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <sys/eventfd.h>

#include "base/text.h"
#include "base/version.h"
#include "client/map_records.h"
#include "client/options.h"
#include "client/state.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/mcp.h"
#include "cmd/vintrel/uninstall_cmd.h"
#include "inputhelper/inputhelper.h"

namespace vintrel::cli {

namespace {

void writeAll(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The usage text as written, with "vintrel " standing for the program name.
constexpr std::string_view kUsage =
    "Usage: vintrel <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  up       register (browser login, or --auth-key) and keep the tunnel in sync\n"
    "  run      keep the tunnel in sync using saved state\n"
    "  status   show this machine and its peers\n"
    "  down     disconnect (the machine stays registered)\n"
    "  logout   disconnect and forget this machine's login\n"
    "  serve    host a service port for the vintrel (see Services in the dashboard)\n"
    "  set      subnet routes and exit nodes (--advertise-routes, --exit-node, ...)\n"
    "  cert     get an HTTPS certificate for this machine's name (renewed automatically)\n"
    "  agents   on|off: whether AI agents may run commands on this machine\n"
    "  terminal on|off: whether the dashboard may open a recorded shell on this machine\n"
    "  mcp      an MCP server for an AI agent app on this computer (add \"vintrel mcp\" to the app as a command)\n"
    "  drop     send files to another of your devices: drop <file>... <device>\n"
    "  wake     wake one of your machines that's asleep (Wake-on-LAN through a machine on its network)\n"
    "  lockdown on|confirm|off|status: close this server to the internet except for Velmora (Linux)\n"
    "  emergency  open <host> --key vmk_\u2026: open SSH on a locked-down server when Velmora is down; rotate: new key\n"
    "  lock     status|init|add|remove|sign|disable: device signing (devices connect only to signed devices)\n"
    "  restart  restart this machine, into another system once with --into (dual boot); --list shows them\n"
    "  clipboard  share the clipboard with your other computers:\n"
    "             copy: send what's piped in; paste: print the latest copy (servers, no desktop needed)\n"
    "  daemon   run the background service the tray app talks to\n"
    "  service  install|uninstall|status the systemd service (root)\n"
    "  uninstall  remove Velmora from this machine (--remove-keys: its login and keys too)\n"
    "  version  print the client version\n"
    "\n"
    "Run \"vintrel <command> -h\" for a command's flags.\n";

// The help words a command answers with its usage, wherever they stand
// among its flags.
bool askedForHelp(const Args& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

constexpr std::string_view kInputHelperHelp =
    "Usage: vintrel input-helper\n"
    "\n"
    "The Velmora service starts it during a remote-control session to pass the viewer's keyboard and mouse to "
    "this computer; it isn't run by hand.\n";

int eventFd = -1;

void onSignal(int sig) {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(eventFd, &one, sizeof one);
  // A second signal ends the process the usual way.
  std::signal(sig, SIG_DFL);
}

}  // namespace

std::function<void(std::string_view)> writeOut = [](std::string_view s) { writeAll(stdout, s); };
std::function<void(std::string_view)> writeErr = [](std::string_view s) { writeAll(stderr, s); };
std::function<bool()> errIsConsole = [] { return ::isatty(2) == 1; };
std::function<void(int)> exitNow = [](int code) { std::exit(code); };
std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};

localclient::LocalClient& localClient() {
  static localclient::LocalClient c;
  return c;
}

base::Logger defaultLogger() {
  return base::Logger([](std::string_view line) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::string out = fmt::format("{} {}", stamp, line);
    if (out.empty() || out.back() != '\n') out += '\n';
    writeErr(out);
  });
}

base::Error usageError(std::string text) { return base::Error(std::move(text)).mark(ErrUsage); }

void parseFlags(base::FlagSet& fs, const Args& args, bool positional) {
  // Asked for, the flag list is the command's help and goes to standard
  // output (`vintrel up -h | less`); after a mistake it goes with the
  // complaint to standard error.
  std::string said;
  fs.setOutput([&said](std::string_view s) { said += s; });
  auto o = fs.parse(args);
  fs.setOutput([](std::string_view s) { writeErr(s); });
  if (o != base::ParseOutcome::ok) {
    if (o == base::ParseOutcome::help) {
      writeOut(said);
    } else {
      writeErr(said);
    }
    exitNow(base::flagExitStatus(o));
    return;
  }
  if (positional || fs.args().empty()) return;
  // A word the command would ignore is a mistake: say which, and how a
  // switch takes its value ("--accept-routes false" leaves "false" over).
  const std::string& word = fs.args().front();
  size_t at = args.size() - fs.args().size();
  std::string note;
  if ((word == "true" || word == "false") && at > 0 && args[at - 1].starts_with("-") &&
      args[at - 1].find('=') == std::string::npos)
    note = fmt::format(" (a switch takes its value after \"=\": {}={})", args[at - 1], word);
  writeErr(fmt::format("{}: {} takes no arguments, but was given {}{}\n", client::programName, fs.name(),
                       base::quote(word), note));
  writeErr(fmt::format("Run \"{} {} -h\" for its flags.\n", client::programName, fs.name()));
  exitNow(2);
}

commonValues commonFlags(base::FlagSet& fs, configOnlyUse use) {
  std::string& stateDir = fs.stringFlag("state-dir", client::DefaultStateDir(), "where keys and the node token are stored");
  std::string help = use == configOnlyUse::removeFile
                         ? "remove the WireGuard config file that up --config-only wrote; the tunnel isn't touched"
                         : "write the WireGuard config file but don't touch the tunnel (no root needed)";
  bool& configOnly = fs.boolFlag("config-only", false, help);
  if (use == configOnlyUse::none) fs.hide("config-only");
  return {stateDir, configOnly};
}

base::Context interruptContext() {
  static std::once_flag once;
  static base::Context ctx = base::Context::background();
  std::call_once(once, [] {
    auto [c, cancel] = base::withCancel(base::Context::background());
    ctx = c;
    eventFd = ::eventfd(0, EFD_CLOEXEC);
    std::thread([cancel] {
      uint64_t n = 0;
      while (::read(eventFd, &n, sizeof n) < 0 && errno == EINTR) {
      }
      cancel();
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  return ctx;
}

base::Result<bool> useDaemon(const base::FlagSet& fs, const std::vector<std::string>& localOnly) {
  for (const auto& name : localOnly)
    if (fs.isSet(name)) return false;
  auto st = localClient().Status();
  if (st) return true;
  // Direct mode only without a service: no token file, or nothing listening.
  // A service that is there but busy, slow or refusing must not be taken
  // over (direct mode would tear down its interface or run its identity
  // twice), and one this user may not use says how to get in.
  if (st.error().is(localclient::ErrServiceNotRunning) && !serviceInstalled()) return false;
  return base::fail(st.error());
}

std::string withProgramName(std::string_view text) {
  std::string out;
  constexpr std::string_view word = "vintrel ";
  size_t pos = 0;
  while (true) {
    size_t at = text.find(word, pos);
    out += text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
    if (at == std::string_view::npos) break;
    out += client::programName + " ";
    pos = at + word.size();
  }
  return out;
}

std::string usageText() { return withProgramName(kUsage); }

int dispatch(const Args& args) {
  if (args.empty()) {
    writeErr(usageText());
    return 2;
  }
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());
  if (word == "help" || word == "-h" || word == "--help") {
    writeOut(usageText());
    return 0;
  }
  if (word == "version" || word == "--version") {
    writeOut(fmt::format("{} {}\n", client::programName, base::programVersion()));
    return 0;
  }
  static const std::map<std::string, Command, std::less<>> commands = {
      {"up", up},
      {"run", runCmd},
      {"down", down},
      {"logout", logoutCmd},
      {"status", status},
      {"daemon", daemonCmd},
      {"service", serviceCmd},
      {"lock", lockCmd},
      {"cert", certCmd},
      {"wake", wakeCmd},
      {"restart", restartCmd},
      {"set", setCmd},
      {"drop", dropCmd},
      {"clipboard", clipboardCmd},
      {"clip", clipboardCmd},
      {"serve", serveCmd},
      {"agents", agentsCmd},
      {"mcp", mcpCmd},
      {"terminal", terminalCmd},
      {"input-helper", [](const Args&) { return inputhelper::Run(); }},
      {"lockdown", lockdownCmd},
      {"emergency", emergencyCmd},
      {"rescue", rescueCmd},
      {"uninstall", uninstallCmd},
      {"store-setup", storeSetupCmd},
  };
  if (askedForHelp(rest) && word == "input-helper") {
    writeOut(withProgramName(kInputHelperHelp));
    return 0;
  }
  base::Status r;
  if (auto it = commands.find(word); it != commands.end()) {
    r = it->second(rest);
  } else {
    writeErr(fmt::format("{}: unknown command {}\n\n", client::programName, base::quote(word)));
    writeErr(usageText());
    return 2;
  }
  if (r) return 0;
  const std::string& msg = r.error().message();
  if (r.error().is(ErrUsage)) {
    if (askedForHelp(rest)) {
      writeOut(msg + "\n");
      return 0;
    }
    writeErr(fmt::format("{}: {}\n", client::programName, msg));
    return 2;
  }
  if (r.error().is(localclient::ErrServiceNotRunning) && msg.ends_with(localclient::ErrServiceNotRunning.text())) {
    // Alone it doesn't say what to do.
    writeErr(fmt::format("{}: {}: {}, then run `{} {}` again\n", client::programName, msg, startServiceHint(),
                         client::programName, word));
    return 1;
  }
  writeErr(fmt::format("{}: {}\n", client::programName, msg));
  return 1;
}

}  // namespace vintrel::cli
