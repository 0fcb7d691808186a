// Installing, updating and removing the whole system on a Linux machine,
// and the install layout every program finds the others by:
// - the install folder (/opt/Vintrel) with vintrel, vintrel-tray, Velmora,
//   the app's icon, install-stamp and (never on Linux) store-app;
// - the service through `vintrel service install` of the installed program;
// - the firewall rules in a chain of the node's table "inet vintrel", kept
//   across boots by a oneshot unit;
// - the app's desktop entry and the tray's XDG autostart entry;
// - the polkit action that guards the approver keys the service holds;
// - the uninstall record in the file-backed store /var/lib/VintrelSetup.
// Every operation on the system goes through System, so tests run it
// without root against folders of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"

namespace vintrel::setup {

using namespace std::chrono_literals;

inline constexpr char kTitle[] = "Velmora";

// The programs and files of the install folder.
inline constexpr char kVintrel[] = "vintrel";
inline constexpr char kTray[] = "vintrel-tray";
inline constexpr char kApp[] = "Velmora";
inline constexpr char kIcon[] = "velmora.svg";
inline constexpr char kStamp[] = "install-stamp";
inline constexpr char kStoreApp[] = "store-app";

// Only tests move the install folder; everything else uses the build's.
inline constexpr char kInstallDirEnv[] = "VINTREL_TEST_INSTALL_DIR";
// The desktop entries: the app's id (its GTK application id) and the tray's.
inline constexpr char kAppEntry[] = "com.velmora.app.desktop";
inline constexpr char kTrayEntry[] = "vintrel-tray.desktop";
// The unit that puts the firewall rules back at every boot.
inline constexpr char kFirewallUnit[] = "vintrel-firewall.service";
inline constexpr char kFirewallScript[] = "firewall.nft";
inline constexpr char kNftablesDropIn[] = "nftables.service.d/vintrel.conf";
inline constexpr char kRecordFile[] = "uninstall.json";
// The chain of the node's table the setup owns; the node never touches it.
inline constexpr char kTable[] = "vintrel";
inline constexpr char kChain[] = "setup-input";
inline constexpr char kMeshIface[] = "velmora0";
inline constexpr char kMeshRange[] = "100.64.0.0/10";
inline constexpr uint16_t kRemoteDesktopPort = 41115;
inline constexpr uint16_t kAgentPort = 41119;
inline constexpr uint16_t kListenPort = 41642;
// The polkit action that guards each use of a user's approver key in the
// service, and the file that declares it.
inline constexpr char kApproverAction[] = "com.velmora.approver.sign";
inline constexpr char kApproverPolicy[] = "com.velmora.approver.policy";
// The Debian package's name, in the record of a package install.
inline constexpr char kPackage[] = "vintrel";

// Ending the tray and the app: a polite signal, then this long, then KILL.
inline constexpr auto kStopWait = 5s;
inline constexpr auto kStopPoll = 100ms;

// A run that finds another one under way waits this long for it.
inline constexpr auto kLockWait = 5min;
inline constexpr auto kLockPoll = 250ms;
// Signing out at the server before the keys go.
inline constexpr auto kLogoutLimit = 30s;
// The group whose members may use the service, and its sysusers.d entry.
inline constexpr char kGroup[] = "vintrel";
inline constexpr char kSysusersFile[] = "vintrel.conf";
// The service's unit, which `vintrel service install` writes.
inline constexpr char kServiceUnit[] = "vintrel.service";

// Names in the install folder of files on their way in or out; what a
// crashed run leaves is removed by the next.
inline constexpr char kScratchPrefix[] = ".setup-";

// The build's install folder, or the tests' override.
std::string InstallDir();
// The same, with the environment read through getenv.
std::string InstallDir(const std::function<const char*(const char*)>& getenv);
// The installed service's state folder.
std::string StateDir();

// A file to install: its bytes, or a stretch of an open file (the
// installer's own payload).
struct FileRange {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t size = 0;
};
using Content = std::variant<std::string, FileRange>;
// Base name in the install folder: content.
using Files = std::map<std::string, Content>;

// Every folder the setup writes into.
struct Paths {
  std::string installDir;
  std::string stateDir;
  std::string tokenDir;         // the local API's token folder
  std::string storeDir;         // the uninstall record and the firewall script
  std::string applicationsDir;  // the app's desktop entry
  std::string autostartDir;     // the tray's autostart entry
  std::string unitDir;          // the firewall unit
  std::string polkitDir;        // the approver's polkit action
  std::string lockFile;         // one setup run at a time; empty: no lock
  std::string binDir;           // the link that puts vintrel on PATH
  std::string sysusersDir;      // the group's entry, which `service install` writes
  std::string strayStateDir;    // the state of `vintrel` run without the service
  std::string adminDropDir;     // files received while nobody was signed in, the group's to read
};
// The installer's: /usr/local for the desktop entry (a local install).
Paths systemPaths();
// The Debian package's: the desktop entry under /usr/share.
Paths packagePaths();

// The user of the active session on seat0.
struct ConsoleUser {
  uid_t uid = 0;
  std::string name;
  std::string display;  // X11 display of the session, if any
  std::string type;     // "x11", "wayland", "tty"...
};

// A program of the install folder running for someone, as it runs: its
// user and its environment (the session it belongs to: display, bus,
// runtime folder), so that it can be started again just so.
struct Running {
  pid_t pid = 0;
  std::string program;
  uid_t uid = 0;
  std::vector<std::string> env;  // NAME=value
  std::string cwd;
};

// A host firewall that drops what the setup's own chain lets in: ufw's and
// firewalld's get openings of their own; another nftables table that drops
// can't be opened from here, so the text says what to open.
struct HostFirewall {
  std::string kind;  // "", "ufw", "firewalld", "nftables"
  bool on = false;
};

// The operating system as the setup uses it; tests replace any member.
struct System {
  Paths paths;
  // How the setup was started: by the installer, or by the Debian
  // package's maintainer scripts (whose files dpkg writes and removes).
  bool package = false;
  base::Runner runner;  // empty: the real one
  base::Clock* clock = &base::systemClock();
  std::string systemctl = "/usr/bin/systemctl";
  std::string nft = "/usr/sbin/nft";
  std::string systemdRun = "/usr/bin/systemd-run";
  std::string ufw = "/usr/sbin/ufw";
  std::string firewallCmd = "/usr/bin/firewall-cmd";
  // The host's own firewall, as the host-firewall probe finds it.
  std::function<HostFirewall()> hostFirewall;
  // Signals every process whose program is one of these paths (also when
  // the file was replaced or deleted since it started), never this one;
  // how many it signalled. Signal 0 only counts them.
  std::function<size_t(const std::vector<std::string>& programs, int sig)> signalPrograms;
  // The processes whose program is one of these (as signalPrograms finds
  // them), without those another of them started (the app's helpers).
  std::function<std::vector<Running>(const std::vector<std::string>& programs)> findPrograms;
  // Whether this process runs as root.
  std::function<bool()> elevated;
  // Whether a group of this name exists.
  std::function<bool(const std::string&)> groupExists;
  std::string groupdel = "/usr/sbin/groupdel";
  // Whether systemd manages this machine.
  std::function<bool()> systemdRunning;
  // The active seat0 session's user; none when nobody is at the console.
  std::function<std::optional<ConsoleUser>()> consoleUser;
  // The user who asked for root rights (sudo, pkexec), to add to the
  // group that may use the service; empty when unknown or root.
  std::function<std::string()> installingUser;
  // Warnings the install goes on after (standard error).
  std::function<void(std::string_view)> warn;
  // What a person at a terminal reads after a success (standard output).
  std::function<void(std::string_view)> say;
  // Whether this run was started from a terminal (attachedTerminal below).
  std::function<bool()> terminal;
  // RelaunchElevated and Message below.
  std::function<base::Status(const std::vector<std::string>& args)> relaunchElevated;
  std::function<void(const std::string& text, bool error)> message;
};
// The real machine with the installer's paths.
System& defaultSystem();

// The install stamp: the time in UTC, RFC 3339 with the fraction's zeros
// dropped, no line break.
std::string stampText(base::SysTime t);
// The nft script that leaves the setup's chain as it should be (created,
// emptied, filled) for the node's WireGuard port, and the one that removes
// it.
std::string firewallRules(uint16_t listenPort = kListenPort);
std::string firewallRemoval();
// The oneshot unit that applies the script at every boot and on every
// reload of nftables.service, and the drop-in of nftables.service that
// applies it after each of its starts.
std::string firewallUnit(const Paths& p, const std::string& nft);
std::string nftablesDropIn(const Paths& p, const std::string& nft);
// The node's WireGuard port as the service's state gives it (`vintrel up
// --port`), else the default.
uint16_t listenPort(const std::string& stateDir);
std::string hostFirewallAdvice(uint16_t listenPort);
// The polkit action of the approver key: the person at the screen confirms
// with their own password; nobody else may use it.
std::string approverPolicy();
// The desktop entries (empty tray entry: no tray in the folder).
base::Result<std::string> appEntry(const std::string& installDir);
base::Result<std::string> trayEntry(const std::string& installDir);
// A program path as one word of a desktop entry's Exec key.
base::Result<std::string> execWord(const std::string& path);
// What the interactive install tells a person after a success: what is
// where, and what to run next.
std::string installedText(const Paths& p, const std::string& version);
// The uninstall record's JSON.
std::string recordText(const Paths& p, const std::string& version, bool package, bool appPresent);

// Installs or updates: the files staged beside their places first (a
// failure there changes nothing), then the tray and the app ended, the old
// service removed, each file renamed into place, the service registered and
// started, the firewall, the desktop entries and the uninstall record
// written. When the files can't be put in place or the new service doesn't
// start, the previous programs are put back and their service started again.
// In package mode the files are dpkg's and only the rest is done.
// What was running of the tray and the app, and so ended, goes to ended.
base::Status install(System& sys, const Files& files, const std::string& version,
                     std::vector<Running>* ended = nullptr);

// The refusal of the installer and of `uninstall` to act on an install the
// Debian package made (and that dpkg keeps a record of).
inline const base::Sentinel ErrPackageInstall{"installed from the Debian package"};
// A failed install that left the service stopped (its previous version
// couldn't be put back or didn't start again).
inline const base::Sentinel ErrServiceDown{"the service isn't running"};

// The files received while nobody was signed in outlive the group that
// could read them: an empty folder goes, files are given to root alone
// (nothing stays owned by a group id a later group may get) and kept
// there, since they are people's files, not the machine's state. What to
// tell about it; empty when nothing was kept.
base::Result<std::string> keepAdminDrops(const std::string& dir);

// Removes the installation; the state folder only with removeState. Every
// step is tried; the result names every one that failed.
base::Status Uninstall(System& sys, bool removeState);

// Ends the tray and the desktop app (and its capture helpers) that run from
// the install folder; what ran of them.
std::vector<Running> stopTray(System& sys);
// Starts a program that stopTray ended again, for its user in its session.
base::Status startAgain(System& sys, const Running& r);
// Starts again, for their users, the tray and the app windows a run ended,
// and nothing else. Each failure as "tray app: …" or "app window: …".
std::vector<std::string> startEnded(System& sys, const std::vector<Running>& ended);
// startEnded, then the tray for the user at the console unless one ran or
// runs for them, and the app there too when withApp (the interactive install
// ends by opening it) unless they have it open.
std::vector<std::string> startAfterInstall(System& sys, const std::vector<Running>& ended, bool withApp);
// Registers the service of the install folder again and starts it.
base::Status RestartService(System& sys);
// Starts a program of the install folder for the user at the console, with
// the environment their own service manager keeps; nobody there: success,
// nothing started.
base::Status startAsConsoleUser(System& sys, const std::string& program);
base::Status StartTrayForConsoleUser(System& sys);
// Only when the app is installed.
base::Status StartAppForConsoleUser(System& sys);

// Starts the running program again with root rights (pkexec) and these
// arguments, and waits for it; refusing the prompt is an error. pkexec
// takes the display away: with relay (where no terminal is attached), the
// dialogs the root copy would show come back on its standard error
// (Message) and are shown by relay here, once it has ended; without, its
// standard streams are this program's.
base::Status RelaunchElevated(const std::vector<std::string>& args,
                              const std::function<void(const std::string& text, bool error)>& relay);
// The program that gives root rights, run as: elevator, this program, args.
extern std::string elevator;
// A dialog titled "Velmora" that waits for OK, when a display is there.
// Without one, where standard error is RelaunchElevated's (a socket of
// the copy of this program that started this one), the dialog is written
// there, framed, for that copy to show.
void Message(const std::string& text, bool error);
// Whether a person started this run at a terminal and waits there for it:
// the controlling terminal (kept through sudo and pkexec) has this
// process's group in the foreground. Not so for a program started from a
// menu or a file manager, whose streams go to a log or to the console the
// session began on.
bool attachedTerminal();
// Tells the user how a run ended: on standard error, and in a dialog
// (sys.message) only where no terminal is attached; a dialog would hold a
// command typed in a terminal until someone clicked OK.
void tell(System& sys, const std::string& text, bool error);

// The update log: "update.log" in the state folder, one line per call,
// appended; a line that can't be written is dropped.
void logUpdate(const std::string& stateDir, const std::string& msg, base::SysTime now);

}  // namespace vintrel::setup
