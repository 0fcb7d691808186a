// "lock": shows device signing, turns it on and off, changes the trusted
// keys and signs devices, all through the service's local API. Nothing is
// signed that was not shown first: devices go to the service by the node
// key printed here, after the admin said yes (or gave --yes).
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>

#include "base/text.h"
#include "client/lock_ops.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/lock_cmd.h"
#include "daemon/lock_routes.h"

namespace vintrel::cli {

namespace {

constexpr char kSecretPrompt[] = "Disablement secret: ";
// Signals that end the process while a secret is typed; the terminal's
// echo is put back before they act.
constexpr int kEndSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

std::string readLineFrom(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

// What a signal handler needs to put the terminal back.
int hiddenFd = -1;
termios hiddenSaved{};
struct sigaction hiddenOld[std::size(kEndSignals)];

void echoBackAndResend(int sig) {
  ::tcsetattr(hiddenFd, TCSANOW, &hiddenSaved);
  for (size_t i = 0; i < std::size(kEndSignals); ++i)
    if (kEndSignals[i] == sig) ::sigaction(sig, &hiddenOld[i], nullptr);
  ::raise(sig);
}

}  // namespace

std::function<std::string()> readLine = [] { return readLineFrom(STDIN_FILENO); };
std::function<std::string()> readSecret = [] { return readSecretFrom(STDIN_FILENO, STDERR_FILENO); };

std::string readSecretFrom(int in, int promptFd) {
  termios saved{};
  if (::tcgetattr(in, &saved) != 0) return readLineFrom(in);  // piped in: no one to prompt
  [[maybe_unused]] auto w = ::write(promptFd, kSecretPrompt, sizeof kSecretPrompt - 1);
  hiddenFd = in;
  hiddenSaved = saved;
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    ::sigaction(kEndSignals[i], nullptr, &hiddenOld[i]);
    if (hiddenOld[i].sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = echoBackAndResend;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kEndSignals[i], &sa, nullptr);
  }
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  ::tcsetattr(in, TCSAFLUSH, &quiet);
  std::string line = readLineFrom(in);
  ::tcsetattr(in, TCSANOW, &saved);
  for (size_t i = 0; i < std::size(kEndSignals); ++i) ::sigaction(kEndSignals[i], &hiddenOld[i], nullptr);
  // The line end typed was not echoed.
  w = ::write(promptFd, "\n", 1);
  return line;
}

namespace {

using client::LockMachine;
using client::LockStatus;

std::string joined(const std::vector<std::string>& l, std::string_view sep) {
  std::string out;
  for (const auto& s : l) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

base::Error usage() {
  return usageError(fmt::format(
      "usage: {0} lock status\n"
      "       {0} lock init [--yes] [lk:... more keys to trust]\n"
      "       {0} lock add lk:...\n"
      "       {0} lock remove lk:...\n"
      "       {0} lock sign [--yes] <device>...\n"
      "       {0} lock disable [<disablement secret>]  (without it, or with -, the secret is read from standard "
      "input)",
      client::programName));
}

// Changes need the root token, which only root can read: say so before
// anything is sent. what never holds a secret.
base::Status needElevation(const std::string& what) {
  if (isElevated()) return {};
  return base::failf("run it from a root shell (sudo): `{} lock {}`", client::programName, what);
}

// A yes or no on standard input; only "y" or "yes" (any case) is yes.
bool confirmed(const std::string& question) {
  writeOut(question);
  std::string a(base::trimSpace(readLine()));
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return a == "y" || a == "yes";
}

// "beta (key 1a2b3c4d)": what an admin compares with the device itself.
std::string deviceText(const LockMachine& m) {
  return fmt::format("{} (key {})", m.name, client::shortNodeKey(m.nodeKey));
}

void printLockMachines(const LockStatus& s) {
  if (!s.waiting.empty()) {
    writeOut("\nWaiting for a signature (locked devices don't connect to them):\n");
    for (const auto& n : s.waiting) outf("  {}\n", n);
    outf("Sign them on a trusted device: {} lock sign {}\n", client::programName, joined(s.waiting, " "));
  } else {
    writeOut("\nEvery device is signed.\n");
  }
  std::vector<std::string> old;
  for (const auto& m : s.machines)
    if (!m.enforces) old.push_back(fmt::format("{} ({})", m.name, m.clientVersion));
  if (!old.empty())
    outf("\nThese run a version before {} and connect to every device, signed or not, until they update: {}\n",
         s.minVersion, joined(old, ", "));
}

base::Status lockStatus() {
  VASSIGN(LockStatus s, localClient().LockStatus());
  const std::string& prog = client::programName;
  if (s.enabled) {
    writeOut("Device signing is on: your devices only connect to devices a trusted device signed.\n");
    outf("This device's lock key: {} ({})\n", s.key, s.keyTrusted ? "trusted" : "not trusted");
    if (s.behind)
      outf("This device hasn't taken the workspace's latest change yet (`{} status` says if it refused one).\n", prog);
    if (!s.selfSigned)
      outf(
          "This device isn't signed yet: locked devices won't connect to it. On a trusted device, run:\n  {} lock sign "
          "{}\n",
          prog, s.selfName.empty() ? "<this device's name>" : s.selfName);
    writeOut("\nTrusted keys:\n");
    for (const auto& k : s.trusted.value_or(std::vector<client::LockKeyInfo>{}))
      outf("  {}  {}\n", k.key,
           k.machine.empty() ? fmt::format("a device not in this list (or one before {})", s.minVersion) : k.machine);
    printLockMachines(s);
    return {};
  }
  if (s.disabled) {
    writeOut("Device signing is off (it was turned off with a disablement secret).\n");
  } else {
    writeOut("Device signing is off: your devices connect to every device in the workspace.\n");
  }
  outf("This device's lock key: {}\n", s.key);
  outf("Turn it on with `{} lock init` (as an administrator) on one of your own computers.\n", prog);
  return {};
}

base::Status lockInit(const Args& args) {
  base::FlagSet fs("lock init");
  bool& yes = fs.boolFlag("yes", false, "don't ask before signing every device");
  parseFlags(fs, args, true);
  const std::vector<std::string>& keys = fs.args();
  const std::string& prog = client::programName;
  VTRY(needElevation("init"));

  VASSIGN(LockStatus s, localClient().LockStatus());
  if (s.enabled) return base::failf("device signing is already on in this workspace (`{} lock status`)", prog);
  writeOut("Device signing: your devices will only connect to devices a trusted device signed.\n");
  outf("This device's lock key becomes the first trusted one: {}\n", s.key);
  for (const auto& k : keys) outf("Also trusted: {}\n", k);
  writeOut("\nThese devices will be signed now, as they are:\n");
  std::vector<std::string> shown;
  for (const auto& m : s.machines) {
    std::string suffix;
    if (m.shared) suffix += " (shared with you)";
    if (!m.enforces)
      suffix +=
          fmt::format(" (runs {}: connects to every device until it updates to {})", m.clientVersion, s.minVersion);
    outf("  {}{}\n", deviceText(m), suffix);
    if (!m.nodeKey.empty()) shown.push_back(m.nodeKey);
  }
  if (!yes && !confirmed("\nSign them and turn device signing on? [y/N] ")) return base::failf("nothing changed");

  daemon::LockRequest req{"init", keys, shown, ""};
  VASSIGN(daemon::LockResult r, localClient().Lock(req));
  if (r.uncertain) {
    writeOut("\nDevice signing may or may not be on: the answer to turning it on was lost.\n");
  } else {
    outf("\nDevice signing is on. Signed: {}.\n", joined(r.signedNames, ", "));
  }
  if (!r.secrets.empty()) {
    writeOut(r.uncertain ? "\nThe disablement secrets it was turned on with, if it was, shown only this once. Keep "
                           "them somewhere safe and apart (a password manager, a printout):\n\n"
                         : "\nYour disablement secrets, shown only this once. Keep them somewhere safe and apart (a "
                           "password manager, a printout):\n\n");
    for (const auto& sec : r.secrets) outf("  {}\n", sec);
    outf(
        "\nIf every trusted device is lost, any device turns device signing off with one:\n  {} lock disable "
        "<secret>\n",
        prog);
  }
  if (r.uncertain) return base::fail(base::Error(r.error));
  outf("\nA new device joins unsigned: sign it here with `{} lock sign <name>`.\n", prog);
  outf(
      "Add another trusted device (so losing this one isn't a problem): run `{0} lock status` there for its key, then "
      "`{0} lock add <key>` here.\n",
      prog);
  if (!r.error.empty()) return base::fail(base::Error(r.error));
  return {};
}

base::Status lockSign(const Args& args) {
  base::FlagSet fs("lock sign");
  bool& yes = fs.boolFlag("yes", false, "don't ask before signing the devices shown");
  parseFlags(fs, args, true);
  const std::vector<std::string>& names = fs.args();
  if (names.empty()) return base::fail(usage());
  VTRY(needElevation("sign " + joined(names, " ")));

  VASSIGN(LockStatus s, localClient().LockStatus());
  std::vector<std::string> pinned;
  writeOut("These devices will be signed:\n");
  for (const auto& n : names) {
    const LockMachine* m = client::findLockMachine(s.machines, n);
    if (!m)
      return base::failf("no device {} in this workspace (`{} lock status` lists them)", base::quote(n),
                         client::programName);
    outf("  {}\n", deviceText(*m));
    pinned.push_back(m->nodeKey);
  }
  // Node keys in full: the admin named exactly what to sign.
  bool named = std::all_of(names.begin(), names.end(), client::isNodeKeyText);
  if (!yes && !named && !confirmed("\nSign them? [y/N] ")) return base::failf("nothing changed");

  VASSIGN(daemon::LockResult r, localClient().Lock(daemon::LockRequest{"sign", {}, pinned, ""}));
  if (!r.signedNames.empty())
    outf("Signed: {}. Your devices connect to them within a few seconds.\n", joined(r.signedNames, ", "));
  // Stopped part way: the devices above are signed, the rest are not.
  if (!r.error.empty()) return base::fail(base::Error(r.error));
  return {};
}

base::Status lockKeys(const std::string& action, const Args& keys) {
  if (keys.empty()) return base::fail(usage());
  VTRY(needElevation(action + " " + joined(keys, " ")));
  VASSIGN(daemon::LockResult r, localClient().Lock(daemon::LockRequest{action, keys, {}, ""}));
  if (action == "add") {
    outf("Trusted: {}. That device can now sign devices and change who's trusted.\n", joined(keys, ", "));
    return {};
  }
  outf("No longer trusted: {}.\n", joined(keys, ", "));
  if (!r.unsignedNames.empty())
    outf(
        "These devices were signed with it and now need signing again, or no locked device connects to them:\n  {} "
        "lock sign {}\n",
        client::programName, joined(r.unsignedNames, " "));
  return {};
}

base::Status lockDisable(const Args& args) {
  if (args.size() > 1) return base::fail(usage());
  VTRY(needElevation("disable <secret>"));
  // From standard input the secret stays out of the shell's history and
  // the process list.
  std::string secret = args.empty() || args[0] == "-" ? readSecret() : args[0];
  VTRY(localClient().Lock(daemon::LockRequest{"disable", {}, {}, secret}));
  writeOut(
      "Device signing is off: your devices connect to every device in the workspace again. That secret won't work "
      "again.\n");
  return {};
}

}  // namespace

base::Status lockCmd(const Args& args) {
  if (args.empty()) return lockStatus();
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());
  if (word == "status") return rest.empty() ? lockStatus() : base::fail(usage());
  if (word == "init") return lockInit(rest);
  if (word == "add" || word == "remove") return lockKeys(word, rest);
  if (word == "sign") return lockSign(rest);
  if (word == "disable") return lockDisable(rest);
  return base::fail(usage());
}

}  // namespace vintrel::cli
