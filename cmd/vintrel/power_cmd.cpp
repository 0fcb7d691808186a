// "wake" and "restart": waking another of the owner's machines through the
// service, and restarting this one, into another installed system once.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/process.h"
#include "base/text.h"
#include "boot/boot.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "daemon/localapi.h"

namespace vintrel::cli {

namespace {

constexpr char kSystemctl[] = "/usr/bin/systemctl";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool isHelp(const std::string& a) { return a == "-h" || a == "--help"; }

base::Error restartUsage() {
  const std::string& p = client::programName;
  return usageError(fmt::format(
      "usage: {} restart [--into <system>]   restart, into another system once (dual boot)\n"
      "       {} restart --list             the systems this machine can start",
      p, p));
}

// Who asked for a restart made here: the user sudo ran it for, else the
// user running it.
std::string askedBy() {
  const char* sudoUser = ::getenv("SUDO_USER");
  if (sudoUser && *sudoUser) return fmt::format("{} (sudo)", sudoUser);
  return daemon::userText(::getuid());
}

// With an entry id, the firmware starts that system next, once.
base::Status restartNow(const std::string& entry, const std::string& entryName) {
  if (!isElevated()) return localClient().Restart(entry);
  if (!entry.empty()) VTRY(boot::SetNext(entry));
  std::string into = entry.empty() ? "" : " into " + base::quote(entryName);
  return rebootNow(fmt::format("Velmora: restart{} asked by {} on the command line", into, askedBy()));
}

}  // namespace

std::function<bool()> isElevated = [] { return ::geteuid() == 0; };

std::function<base::Status(const std::string&)> rebootNow = [](const std::string& why) -> base::Status {
  VTRY(base::run(base::Context::background(), kSystemctl, {"reboot", "--message=" + why}));
  return {};
};

base::Status wakeCmd(const Args& args) {
  if (args.size() != 1 || isHelp(args[0])) {
    return base::fail(usageError(fmt::format(
        "usage: {} wake <device>\n\nWakes one of your machines that's asleep: another machine on its network, "
        "online, sends it\nthe Wake-on-LAN packet. Wake-on-LAN must be on in its BIOS or network card settings",
        client::programName)));
  }
  VASSIGN(client::WakeResult w, localClient().Wake(args[0]));
  std::string via;
  for (const auto& v : w.via) via += (via.empty() ? "" : ", ") + v.machine;
  outf("Waking {} through {}. It's usually online within a minute; check with `{} status`.\n", w.machine, via,
       client::programName);
  return {};
}

base::Status restartCmd(const Args& args) {
  bool list = args.size() == 1 && args[0] == "--list";
  bool into = args.size() == 2 && args[0] == "--into";
  if (!args.empty() && !list && !into) return base::fail(restartUsage());
  if (args.empty()) {
    outf("Restarting.\n");
    return restartNow("", "");
  }
  VASSIGN(std::vector<boot::Entry> entries, localClient().BootEntries());
  if (list) {
    for (const auto& e : entries) outf("{}  {}{}\n", e.id, e.name, e.current ? "  (running now)" : "");
    return {};
  }
  std::string want = lower(args[1]);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const boot::Entry& e) {
    return lower(e.id) == want || lower(e.name).find(want) != std::string::npos;
  });
  if (it == entries.end())
    return base::failf("no system called {} here; see `{} restart --list`", base::quote(args[1]), client::programName);
  outf("Restarting into {}.\n", it->name);
  return restartNow(it->id, it->name);
}

}  // namespace vintrel::cli
