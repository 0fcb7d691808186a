// install and Uninstall.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "setup/setup.h"

namespace vintrel::setup {

namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyChunk = 1 << 20;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kDataMode = 0644;
constexpr mode_t kFolderMode = 0755;

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool isProgram(const std::string& name) { return name == kVintrel || name == kTray || name == kApp; }

// The install folder: made with its parents (0755) where missing; an
// existing one must be a real folder of this user's, and nobody else may
// write to it.
base::Status prepareFolder(const std::string& dir) {
  VTRY(base::makeDirs(dir, kFolderMode));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(base::sysError("install folder " + dir, errno));
  if (!S_ISDIR(st.st_mode))
    return base::failf("{} isn't a folder (a link or a file is in its place): remove it, then install again", dir);
  if (st.st_uid != ::geteuid())
    return base::failf(
        "{} belongs to uid {}, not to root: remove it (sudo rm -r {}) or give it to root (sudo chown root: {}), then "
        "install again",
        dir, st.st_uid, dir, dir);
  if ((st.st_mode & 07777) != kFolderMode && ::chmod(dir.c_str(), kFolderMode) != 0)
    return base::fail(base::sysError("chmod " + dir, errno));
  return {};
}

// What an interrupted run left in the folder.
void removeScratch(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kScratchPrefix)) fs::remove(it->path(), ec);
  }
}

base::Status writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("write " + what, errno));
    data.remove_prefix(size_t(n));
  }
  return {};
}

base::Status writeContent(int fd, const Content& c, const std::string& what) {
  if (const auto* bytes = std::get_if<std::string>(&c)) return writeAll(fd, *bytes, what);
  const auto& r = std::get<FileRange>(c);
  std::vector<char> buf(std::min<uint64_t>(kCopyChunk, std::max<uint64_t>(r.size, 1)));
  for (uint64_t done = 0; done < r.size;) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), r.size - done));
    ssize_t n = ::pread(r.fd, buf.data(), want, off_t(r.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read the installer's copy", errno));
    if (n == 0) return base::failf("read the installer's copy: it ends early");
    VTRY(writeAll(fd, std::string_view(buf.data(), size_t(n)), what));
    done += uint64_t(n);
  }
  return {};
}

// A file on its way into the install folder.
struct staged {
  std::string target;
  std::string temp;    // the new content, beside the target
  std::string backup;  // a second name of the old file while the swap lasts
  bool placed = false;
};

std::string scratchName(const std::string& dir, const std::string& kind, const std::string& name) {
  return join(dir, fmt::format("{}{}-{}-XXXXXX", kScratchPrefix, kind, name));
}

// Writes content under a new name in the folder, synced, with its mode.
base::Result<std::string> stage(const std::string& dir, const std::string& name, const Content& c) {
  std::string temp = scratchName(dir, "new", name);
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("create a file in " + dir, errno));
  auto st = [&]() -> base::Status {
    VTRY(writeContent(fd, c, temp));
    if (::fchmod(fd, isProgram(name) ? kProgramMode : kDataMode) != 0) return base::fail(base::sysError("chmod", errno));
    if (::fsync(fd) != 0) return base::fail(base::sysError("sync " + temp, errno));
    return {};
  }();
  ::close(fd);
  if (!st) {
    ::unlink(temp.c_str());
    return base::fail(st.error());
  }
  return temp;
}

void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Renames every staged file onto its place; the old file keeps a second
// name until commit or putBack.
base::Status place(std::vector<staged>& files, const std::string& dir) {
  for (auto& f : files) {
    std::string name = fs::path(f.target).filename().string();
    struct stat st{};
    if (::lstat(f.target.c_str(), &st) == 0) {
      // A fresh unique name for the link: mkstemp's file is replaced by it.
      std::string backup = scratchName(dir, "old", name);
      int fd = ::mkostemp(backup.data(), O_CLOEXEC);
      if (fd < 0) return base::fail(base::sysError("install " + name, errno).wrap("keep the old file"));
      ::close(fd);
      ::unlink(backup.c_str());
      if (::link(f.target.c_str(), backup.c_str()) != 0)
        return base::fail(base::sysError("install " + name, errno).wrap("keep the old file"));
      f.backup = backup;
    }
    if (::rename(f.temp.c_str(), f.target.c_str()) != 0) return base::fail(base::sysError("install " + name, errno));
    f.placed = true;
  }
  syncFolder(dir);
  return {};
}

// Undoes place: old files back, new ones without an old one removed.
base::Status putBack(std::vector<staged>& files, const std::string& dir) {
  std::vector<std::string> failed;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (it->placed) {
      int r = it->backup.empty() ? ::unlink(it->target.c_str()) : ::rename(it->backup.c_str(), it->target.c_str());
      if (r != 0) failed.push_back(base::sysError(it->target, errno).message());
      else it->backup.clear();
      it->placed = false;
    }
    if (!it->temp.empty()) ::unlink(it->temp.c_str());
    if (!it->backup.empty()) ::unlink(it->backup.c_str());
  }
  syncFolder(dir);
  if (failed.empty()) return {};
  return base::failf("{}", fmt::join(failed, "; "));
}

void commit(std::vector<staged>& files) {
  for (auto& f : files)
    if (!f.backup.empty()) ::unlink(f.backup.c_str());
}

base::Result<std::string> run(System& sys, const std::string& program, std::vector<std::string> args,
                              std::vector<std::string> extraEnv = {}) {
  base::Command c{.program = program, .args = std::move(args)};
  auto env = base::defaultEnvironment();
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  c.env = std::move(env);
  return base::run(base::Context::background(), c, sys.runner);
}

// `vintrel service ...` of the install folder.
base::Status serviceCommand(System& sys, std::vector<std::string> args) {
  std::vector<std::string> env;
  if (args.front() == "install") {
    if (std::string user = sys.installingUser ? sys.installingUser() : ""; !user.empty())
      env.push_back("SUDO_USER=" + user);
  }
  args.insert(args.begin(), "service");
  auto r = run(sys, join(sys.paths.installDir, kVintrel), std::move(args), std::move(env));
  if (!r) return base::fail(r.error());
  return {};
}

base::Status serviceInstall(System& sys) {
  return serviceCommand(sys, {"install", "--state-dir", sys.paths.stateDir});
}

// A text file for others to read, its folder made where missing.
base::Status writeShared(const std::string& dir, const std::string& name, const std::string& text) {
  VTRY(base::makeDirs(dir, kFolderMode));
  return base::writeFileAtomic(join(dir, name), text, kDataMode);
}

base::Status systemctl(System& sys, std::vector<std::string> args) {
  auto r = run(sys, sys.systemctl, std::move(args));
  if (!r) return base::fail(r.error());
  return {};
}

// The openings in ufw or firewalld, which drop what isn't opened in their
// own rules whatever other tables accept. add false: their removal.
std::vector<std::vector<std::string>> hostOpenings(const std::string& kind, uint16_t port, bool add) {
  std::string tcpPorts = fmt::format("{},{}", kRemoteDesktopPort, kAgentPort);
  if (kind == "ufw") {
    std::vector<std::string> tcp = {"allow", "in", "on", kMeshIface, "from", kMeshRange, "to", kMeshRange,
                                    "port", tcpPorts, "proto", "tcp"};
    std::vector<std::string> udp = {"allow", fmt::format("{}/udp", port)};
    if (add) {
      for (auto* r : {&tcp, &udp}) r->insert(r->end(), {"comment", kTitle});
    } else {
      for (auto* r : {&tcp, &udp}) r->insert(r->begin(), "delete");
    }
    return {tcp, udp};
  }
  if (kind == "firewalld") {
    std::string verb = add ? "--add-" : "--remove-";
    std::vector<std::vector<std::string>> out;
    for (uint16_t p : {kRemoteDesktopPort, kAgentPort})
      out.push_back({"--permanent", verb + fmt::format("rich-rule=rule family=\"ipv4\" source address=\"{0}\" "
                                                       "destination address=\"{0}\" port port=\"{1}\" "
                                                       "protocol=\"tcp\" accept",
                                                       kMeshRange, p)});
    out.push_back({"--permanent", verb + fmt::format("port={}/udp", port)});
    out.push_back({"--reload"});
    return out;
  }
  return {};
}

// Opens the ports where the host's firewall honours it, or says what to open.
base::Status openHostFirewall(System& sys, uint16_t port) {
  if (!sys.hostFirewall) return {};
  HostFirewall h = sys.hostFirewall();
  if (!h.on) return {};
  if (h.kind == "nftables") return base::failf("{}", hostFirewallAdvice(port));
  const std::string& program = h.kind == "ufw" ? sys.ufw : sys.firewallCmd;
  for (auto& args : hostOpenings(h.kind, port, true)) {
    if (auto r = run(sys, program, args); !r) return base::fail(r.error().wrap(h.kind));
  }
  return {};
}

void closeHostFirewall(System& sys, uint16_t port) {
  if (!sys.hostFirewall) return;
  HostFirewall h = sys.hostFirewall();
  if (!h.on || (h.kind != "ufw" && h.kind != "firewalld")) return;
  const std::string& program = h.kind == "ufw" ? sys.ufw : sys.firewallCmd;
  // A rule already gone is no failure.
  for (auto& args : hostOpenings(h.kind, port, false)) (void)run(sys, program, args);
}

// The firewall rules now, their unit for the boots to come, and their
// return after nftables.service starts or reloads.
base::Status allowRemoteDesktop(System& sys) {
  const auto& p = sys.paths;
  if (::access(sys.nft.c_str(), X_OK) != 0)
    return base::failf("nftables isn't installed (expected {}): install it (sudo apt install nftables), then install "
                       "again",
                       sys.nft);
  uint16_t port = listenPort(p.stateDir);
  VTRY(writeShared(p.storeDir, kFirewallScript, firewallRules(port)));
  if (sys.systemdRunning && sys.systemdRunning()) {
    VTRY(writeShared(p.unitDir, kFirewallUnit, firewallUnit(p, sys.nft)));
    fs::path dropIn = fs::path(p.unitDir) / kNftablesDropIn;
    VTRY(writeShared(dropIn.parent_path().string(), dropIn.filename().string(), nftablesDropIn(p, sys.nft)));
    VTRY(systemctl(sys, {"daemon-reload"}));
    VTRY(systemctl(sys, {"enable", kFirewallUnit}));
    // Started now, so that nftables' reloads reach it from here on.
    VTRY(systemctl(sys, {"restart", kFirewallUnit}));
  } else {
    auto r = run(sys, sys.nft, {"-f", join(p.storeDir, kFirewallScript)});
    if (!r) return base::fail(r.error());
  }
  return openHostFirewall(sys, port);
}

// Whether the node's table is left without chains (the service removed
// its own when it stopped): then the table goes too.
bool tableEmpty(System& sys) {
  auto out = run(sys, sys.nft, {"-j", "list", "table", "inet", kTable});
  if (!out) return false;
  auto doc = base::json::parse(*out);
  if (!doc || !doc->is_object() || !doc->contains("nftables") || !(*doc)["nftables"].is_array()) return false;
  for (const auto& item : (*doc)["nftables"])
    if (item.is_object() && item.contains("chain")) return false;
  return true;
}

base::Status removeFirewall(System& sys) {
  const auto& p = sys.paths;
  std::vector<std::string> failed;
  closeHostFirewall(sys, listenPort(p.stateDir));
  std::string unit = join(p.unitDir, kFirewallUnit);
  fs::path dropIn = fs::path(p.unitDir) / kNftablesDropIn;
  bool hadDropIn = base::fileExists(dropIn.string());
  if (hadDropIn) {
    if (auto r = base::removeFile(dropIn.string()); !r) failed.push_back(r.error().message());
    std::error_code ec;
    fs::remove(dropIn.parent_path(), ec);  // only when empty
  }
  if (base::fileExists(unit)) {
    (void)systemctl(sys, {"disable", "--now", kFirewallUnit});
    if (auto r = base::removeFile(unit); !r) failed.push_back(r.error().message());
    (void)systemctl(sys, {"daemon-reload"});
  } else if (hadDropIn) {
    (void)systemctl(sys, {"daemon-reload"});
  }
  // Without nftables there are no rules to remove.
  if (::access(sys.nft.c_str(), X_OK) == 0) {
    base::Command c{.program = sys.nft, .args = {"-f", "-"}, .env = base::defaultEnvironment(), .input = firewallRemoval()};
    if (auto r = base::run(base::Context::background(), c, sys.runner); !r) failed.push_back(r.error().message());
    else if (tableEmpty(sys)) {
      if (auto d = run(sys, sys.nft, {"delete", "table", "inet", kTable}); !d) failed.push_back(d.error().message());
    }
  }
  if (auto r = base::removeFile(join(p.storeDir, kFirewallScript)); !r) failed.push_back(r.error().message());
  if (failed.empty()) return {};
  return base::failf("{}", fmt::join(failed, "; "));
}

// The record of an install by the Debian package, if that's what is there.
bool packageInstalled(const Paths& p) {
  auto text = base::readFile(join(p.storeDir, kRecordFile));
  if (!text) return false;
  auto doc = base::json::parse(*text);
  return doc && base::json::stringOr(*doc, "Package") == kPackage;
}

// vintrel on PATH: a link in the bin folder to the installed program. A
// file or a link of someone else's in its place is left alone, and said.
base::Status linkOnPath(System& sys) {
  const auto& p = sys.paths;
  if (p.binDir.empty()) return {};
  std::string link = join(p.binDir, kVintrel), target = join(p.installDir, kVintrel);
  std::error_code ec;
  auto st = fs::symlink_status(link, ec);
  if (fs::exists(st)) {
    if (!fs::is_symlink(st))
      return base::failf("{} is a file of its own, not a link to {}: left as it is", link, target);
    if (fs::read_symlink(link, ec) == target) return {};
    return base::failf("{} links to {}, not to {}: left as it is", link, fs::read_symlink(link, ec).string(), target);
  }
  VTRY(base::makeDirs(p.binDir, kFolderMode));
  if (::symlink(target.c_str(), link.c_str()) != 0) return base::fail(base::sysError("link " + link, errno));
  return {};
}

base::Status unlinkFromPath(System& sys) {
  const auto& p = sys.paths;
  if (p.binDir.empty()) return {};
  std::string link = join(p.binDir, kVintrel);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec)) || fs::read_symlink(link, ec) != join(p.installDir, kVintrel))
    return {};
  return base::removeFile(link);
}

// The desktop entries and the record; each failure as the install words it.
base::Status writeEntries(System& sys, const std::string& version) {
  const auto& p = sys.paths;
  bool app = base::fileExists(join(p.installDir, kApp));
  bool tray = base::fileExists(join(p.installDir, kTray));
  if (app) {
    auto text = appEntry(p.installDir);
    auto st = text ? writeShared(p.applicationsDir, kAppEntry, *text) : base::Status(base::fail(text.error()));
    if (!st) sys.warn(fmt::format("start menu shortcut: {}\n", st.error().message()));
  } else {
    (void)base::removeFile(join(p.applicationsDir, kAppEntry));
  }
  if (tray) {
    auto text = trayEntry(p.installDir);
    auto st = text ? writeShared(p.autostartDir, kTrayEntry, *text) : base::Status(base::fail(text.error()));
    if (!st) return base::fail(st.error().wrap("start at sign-in"));
  } else {
    (void)base::removeFile(join(p.autostartDir, kTrayEntry));
  }
  if (auto st = writeShared(p.polkitDir, kApproverPolicy, approverPolicy()); !st)
    return base::fail(st.error().wrap("approver confirmation"));
  if (auto st = writeShared(p.storeDir, kRecordFile, recordText(p, version, sys.package, app)); !st)
    return base::fail(st.error().wrap("uninstall entry"));
  return {};
}


// The one run of install, update or removal at a time: an exclusive flock
// on a file of its own, given up with the descriptor (also when the run is
// killed). A second run waits for the first.
class setupLock {
 public:
  setupLock() = default;
  explicit setupLock(int fd) : fd_(fd) {}
  setupLock(setupLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  setupLock& operator=(setupLock&&) = delete;
  ~setupLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

base::Result<setupLock> lockSetup(System& sys) {
  const std::string& path = sys.paths.lockFile;
  if (path.empty()) return setupLock();
  VTRY(base::makeDirs(fs::path(path).parent_path().string(), kFolderMode));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::sysError("open " + path, errno));
  setupLock held(fd);
  auto deadline = sys.clock->monotonic() + kLockWait;
  bool told = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return base::fail(base::sysError("lock " + path, errno));
    if (sys.clock->monotonic() >= deadline)
      return base::failf("another install, update or removal of {} has been running for {}: wait for it to end, "
                         "then try again",
                         kTitle, base::formatDuration(kLockWait));
    if (!told && sys.warn) sys.warn(fmt::format("Waiting for another install, update or removal of {} to end…\n", kTitle));
    told = true;
    sys.clock->sleep(base::Context::background(), kLockPoll);
  }
  return held;
}

}  // namespace

base::Status install(System& sys, const Files& files, const std::string& version, std::vector<Running>* ended) {
  const auto& p = sys.paths;
  if (!sys.package && packageInstalled(p))
    return base::fail(base::Error(
        ErrPackageInstall,
        fmt::format("{} is installed from the Debian package {}: update it with apt (sudo apt install "
                    "./vintrel_….deb), or remove the package first (sudo apt remove {})",
                    kTitle, kPackage, kPackage)));
  VASSIGN(setupLock held, lockSetup(sys));
  std::vector<staged> st;
  auto dropStaged = [&] {
    for (auto& f : st) ::unlink(f.temp.c_str());
  };
  VTRY(prepareFolder(p.installDir));
  // Under the lock no other run is under way: what is there is left over.
  removeScratch(p.installDir);
  // Everything is written before anything running is touched: a failure
  // here leaves the installed version as it was. (A package's files are
  // dpkg's: it hands none.)
  for (const auto& [name, content] : files) {
    if (name.empty() || name.find('/') != std::string::npos || name.starts_with(".")) {
      dropStaged();
      return base::failf("install {}: not a file name", base::quote(name));
    }
    auto temp = stage(p.installDir, name, content);
    if (!temp) {
      dropStaged();
      return base::fail(temp.error().wrap("install " + name));
    }
    st.push_back({.target = join(p.installDir, name), .temp = *temp});
  }
  // The stamp goes in with the programs, and back out with them.
  auto stamp = stage(p.installDir, kStamp, Content(stampText(sys.clock->now())));
  if (!stamp) {
    dropStaged();
    return base::fail(stamp.error().wrap("install stamp"));
  }
  st.push_back({.target = join(p.installDir, kStamp), .temp = *stamp});

  auto wasRunning = stopTray(sys);
  if (ended) *ended = std::move(wasRunning);
  // The unit stays installed and enabled throughout: the service is only
  // stopped while its files are swapped, so a run killed at any point
  // leaves a service that starts at the next boot.
  bool hadService = base::fileExists(join(p.installDir, kVintrel));
  bool systemd = sys.systemdRunning && sys.systemdRunning();
  if (!sys.package && hadService && systemd) (void)systemctl(sys, {"stop", kServiceUnit});

  // Past this point a failure puts the previous version back, and its
  // service started again (once).
  auto rollBack = [&](base::Error e) -> base::Status {
    auto back = putBack(st, p.installDir);
    if (sys.package) return base::fail(std::move(e));
    if (!back)
      return base::fail(base::Error(ErrServiceDown, fmt::format("{}; putting back the previous version failed too: {}",
                                                                e.message(), back.error().message())));
    if (!hadService) return base::fail(e.withMessage(e.message() + "; nothing was installed"));
    if (auto again = serviceInstall(sys); !again)
      return base::fail(base::Error(ErrServiceDown, fmt::format("{}; the previous version was put back, but its "
                                                                "service didn't start: {}",
                                                                e.message(), again.error().message())));
    return base::fail(e.withMessage(e.message() + "; the previous version was put back and its service started"));
  };

  if (auto r = place(st, p.installDir); !r) return rollBack(r.error());
  // No store edition on this system: a marker of one is stale.
  (void)base::removeFile(join(p.installDir, kStoreApp));
  if (auto r = serviceInstall(sys); !r) return rollBack(r.error());
  commit(st);

  if (auto r = allowRemoteDesktop(sys); !r) sys.warn(fmt::format("firewall rule: {}\n", r.error().message()));
  if (auto r = linkOnPath(sys); !r) sys.warn(fmt::format("command line: {}\n", r.error().message()));
  return writeEntries(sys, version);
}

base::Status Uninstall(System& sys, bool removeState) {
  const auto& p = sys.paths;
  if (!sys.package && packageInstalled(p))
    return base::fail(base::Error(
        ErrPackageInstall,
        fmt::format("{} was installed with the Debian package {}: remove it with `sudo apt remove {}` (`sudo apt "
                    "purge {}` also removes this machine's keys and state)",
                    kTitle, kPackage, kPackage, kPackage)));
  VASSIGN(setupLock held, lockSetup(sys));
  std::vector<std::string> failed;
  auto note = [&](const base::Status& r) {
    if (!r) failed.push_back(r.error().message());
  };
  stopTray(sys);
  std::string vintrel = join(p.installDir, kVintrel);
  bool haveProgram = ::access(vintrel.c_str(), X_OK) == 0;
  // Keys that go should leave no machine behind at the server: sign out
  // while the service still runs. Not signed in, or the server out of
  // reach: the removal goes on.
  if (removeState && haveProgram) {
    base::Command c{.program = vintrel, .args = {"logout"}, .env = base::defaultEnvironment(), .timeout = kLogoutLimit};
    if (auto r = base::run(base::Context::background(), c, sys.runner); !r && sys.warn)
      sys.warn(fmt::format("signing this machine out at the server: {}\n", r.error().message()));
  }
  if (!haveProgram)
    failed.push_back(fmt::format("the service can't be removed: {} is missing", vintrel));
  else
    note(serviceCommand(sys, {"uninstall"}));
  note(base::removeFile(join(p.autostartDir, kTrayEntry)));
  note(unlinkFromPath(sys));
  note(removeFirewall(sys));
  note(base::removeFile(join(p.applicationsDir, kAppEntry)));
  note(base::removeFile(join(p.polkitDir, kApproverPolicy)));
  note(base::removeFile(join(p.storeDir, kRecordFile)));
  std::error_code ec;
  if (fs::exists(p.storeDir, ec) && fs::is_empty(p.storeDir, ec)) fs::remove(p.storeDir, ec);
  // remove_all takes a link itself, never what it points to.
  fs::remove_all(p.tokenDir, ec);
  if (ec) failed.push_back(fmt::format("remove {}: {}", p.tokenDir, ec.message()));
  if (removeState) {
    fs::remove_all(p.stateDir, ec);
    if (ec) failed.push_back(fmt::format("remove {}: {}", p.stateDir, ec.message()));
    // What `vintrel` run without the service kept: a key of its own too.
    if (!p.strayStateDir.empty()) {
      fs::remove_all(p.strayStateDir, ec);
      if (ec) failed.push_back(fmt::format("remove {}: {}", p.strayStateDir, ec.message()));
    }
  }
  // The group goes with the keys; while they stay, so does the group, so
  // that its members keep their access when it is installed again. The
  // package's entry is dpkg's.
  if (!sys.package && !p.sysusersDir.empty()) {
    if (removeState) {
      if (!p.adminDropDir.empty()) {
        auto kept = keepAdminDrops(p.adminDropDir);
        if (!kept) failed.push_back(kept.error().message());
        else if (!kept->empty() && sys.say) sys.say(*kept + "\n");
      }
      note(base::removeFile(join(p.sysusersDir, kSysusersFile)));
      if (sys.groupExists && sys.groupExists(kGroup)) {
        if (auto r = run(sys, sys.groupdel, {kGroup}); !r) failed.push_back(r.error().message());
      }
    } else if (sys.say && sys.groupExists && sys.groupExists(kGroup)) {
      sys.say(fmt::format("Kept this machine's keys and state ({0}) and the group {1} for a later install; to remove "
                          "them too: sudo rm -r {0}; sudo groupdel {1}\n",
                          p.stateDir, kGroup));
    }
  }
  if (sys.package) {
    // dpkg removes its own files and then the folder, which must be empty.
    removeScratch(p.installDir);
    for (const char* name : {kStamp, kStoreApp}) note(base::removeFile(join(p.installDir, name)));
  } else if (fs::is_directory(fs::symlink_status(p.installDir, ec))) {
    // Nothing runs from the folder now, and a running program's file can be
    // removed on Linux: no need to wait for anything.
    removeScratch(p.installDir);
    for (const char* name : {kVintrel, kTray, kApp, kIcon, kStamp, kStoreApp}) note(base::removeFile(join(p.installDir, name)));
    if (::rmdir(p.installDir.c_str()) != 0) {
      int e = errno;
      if (e == ENOTEMPTY || e == EEXIST)
        failed.push_back(fmt::format("kept {}: it holds files the installer didn't put there", p.installDir));
      else if (e != ENOENT)
        failed.push_back(base::sysError("remove " + p.installDir, e).message());
    }
  }
  if (failed.empty()) return {};
  return base::failf("{}", fmt::join(failed, "\n"));
}

base::Result<std::string> keepAdminDrops(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::fail(base::sysError(dir, errno));
  }
  // Never through a link: only the folder the service made is handed on.
  if (!S_ISDIR(st.st_mode))
    return base::failf("kept {}: it isn't a folder (a link or a file is in its place); remove it by hand", dir);
  if (::rmdir(dir.c_str()) == 0) return std::string();
  if (errno != ENOTEMPTY && errno != EEXIST) return base::fail(base::sysError("remove " + dir, errno));
  std::vector<std::string> failed;
  auto rootsAlone = [&](const fs::path& path) {
    struct stat s{};
    if (::lstat(path.c_str(), &s) != 0) return failed.push_back(base::sysError(path.string(), errno).message());
    if (::lchown(path.c_str(), 0, 0) != 0) return failed.push_back(base::sysError("chown " + path.string(), errno).message());
    // The owner's bits alone; set-group-ID goes with the group.
    if (!S_ISLNK(s.st_mode) && ::chmod(path.c_str(), s.st_mode & 0700) != 0)
      failed.push_back(base::sysError("chmod " + path.string(), errno).message());
  };
  rootsAlone(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    rootsAlone(it->path());
  if (ec) failed.push_back(fmt::format("{}: {}", dir, ec.message()));
  if (!failed.empty()) return base::failf("giving {} to root alone: {}", dir, fmt::join(failed, "; "));
  return fmt::format("Kept the files this machine received while nobody was signed in, for root alone, in {} "
                     "(sudo ls {})",
                     dir, base::quote(dir));
}

std::vector<Running> stopTray(System& sys) {
  std::vector<std::string> programs = {join(sys.paths.installDir, kTray), join(sys.paths.installDir, kApp)};
  std::vector<Running> was = sys.findPrograms ? sys.findPrograms(programs) : std::vector<Running>{};
  if (sys.signalPrograms(programs, SIGTERM) == 0) return was;
  auto deadline = sys.clock->monotonic() + kStopWait;
  while (sys.signalPrograms(programs, 0) > 0 && sys.clock->monotonic() < deadline)
    sys.clock->sleep(base::Context::background(), kStopPoll);
  sys.signalPrograms(programs, SIGKILL);
  return was;
}

base::Status RestartService(System& sys) { return serviceInstall(sys); }

namespace {

// Names the system's manager sets for each unit: not the session's.
bool unitOwn(std::string_view name) {
  for (std::string_view n : {"INVOCATION_ID", "JOURNAL_STREAM", "SYSTEMD_EXEC_PID", "MANAGERPID", "NOTIFY_SOCKET",
                             "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "WATCHDOG_PID", "WATCHDOG_USEC"})
    if (name == n) return true;
  return false;
}

bool plainName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum((unsigned char)c) || c == '_'; });
}

// Starts program as a unit of the system's manager run as the user: its
// groups are read afresh (a session that began before the install lacks
// the group the install just added the user to), bound to the user's own
// manager so that it ends with their session.
base::Status startAs(System& sys, uid_t uid, const std::string& user, const std::string& program,
                     const std::string& folder, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"--uid=" + user, "--collect", "--quiet"};
  if (!folder.empty()) args.push_back("--working-directory=" + folder);
  args.push_back(fmt::format("--property=BindsTo=user@{}.service", uid));
  args.push_back(fmt::format("--property=After=user@{}.service", uid));
  for (const auto& e : env) args.push_back("--setenv=" + e);
  args.push_back("--");
  args.push_back(program);
  auto r = run(sys, sys.systemdRun, std::move(args));
  if (!r) return base::fail(r.error());
  return {};
}

}  // namespace

base::Status startAgain(System& sys, const Running& r) {
  std::vector<std::string> env;
  for (const auto& e : r.env) {
    auto eq = e.find('=');
    if (eq == std::string::npos || !plainName(std::string_view(e).substr(0, eq)) ||
        unitOwn(std::string_view(e).substr(0, eq)))
      continue;
    env.push_back(e);
  }
  std::error_code ec;
  std::string folder = !r.cwd.empty() && fs::is_directory(r.cwd, ec) ? r.cwd : "";
  return startAs(sys, r.uid, std::to_string(r.uid), r.program, folder, env);
}

namespace {

// Starts again what ran the program of the install folder name among
// ended; each failure as "what: …".
void startEndedOf(System& sys, const std::vector<Running>& ended, const char* name, const char* what,
                  std::vector<std::string>& failed) {
  std::string program = join(sys.paths.installDir, name);
  // The new program, where the install left one.
  if (!base::fileExists(program)) return;
  for (const auto& r : ended) {
    if (r.program != program) continue;
    if (auto st = startAgain(sys, r); !st) failed.push_back(fmt::format("{}: {}", what, st.error().message()));
  }
}

}  // namespace

std::vector<std::string> startEnded(System& sys, const std::vector<Running>& ended) {
  std::vector<std::string> failed;
  startEndedOf(sys, ended, kTray, "tray app", failed);
  startEndedOf(sys, ended, kApp, "app window", failed);
  return failed;
}

std::vector<std::string> startAfterInstall(System& sys, const std::vector<Running>& ended, bool withApp) {
  std::string tray = join(sys.paths.installDir, kTray), app = join(sys.paths.installDir, kApp);
  // Who has a tray or an app: what the run ended, and what it left running
  // (a run that failed before ending anything), seen before anything starts.
  std::vector<Running> had = ended;
  if (sys.findPrograms) {
    auto still = sys.findPrograms({tray, app});
    had.insert(had.end(), still.begin(), still.end());
  }
  auto user = sys.consoleUser ? sys.consoleUser() : std::nullopt;
  auto theirs = [&](const std::string& program) {
    return user && std::any_of(had.begin(), had.end(),
                               [&](const Running& r) { return r.program == program && r.uid == user->uid; });
  };
  std::vector<std::string> failed;
  startEndedOf(sys, ended, kTray, "tray app", failed);
  if (!theirs(tray)) {
    if (auto st = StartTrayForConsoleUser(sys); !st) failed.push_back("tray app: " + st.error().message());
  }
  startEndedOf(sys, ended, kApp, "app window", failed);
  if (withApp && !theirs(app)) {
    if (auto st = StartAppForConsoleUser(sys); !st) failed.push_back("app window: " + st.error().message());
  }
  return failed;
}

base::Status startAsConsoleUser(System& sys, const std::string& program) {
  auto user = sys.consoleUser ? sys.consoleUser() : std::nullopt;
  if (!user) return {};
  // The session's environment, as the user's own service manager keeps it.
  // Without it (no manager of the user's running) the program still gets
  // the display.
  auto shown = run(sys, sys.systemctl, {"--user", "--machine=" + user->name + "@", "show-environment"});
  if (!shown) shown = std::string();
  std::vector<std::string> env;
  std::istringstream lines(*shown);
  for (std::string text; std::getline(lines, text);) {
    std::string_view line = text;
    auto eq = line.find('=');
    // Names only of the plain kind; values systemctl had to quote are left out.
    if (eq == std::string_view::npos || !plainName(line.substr(0, eq)) || line.substr(eq + 1).starts_with("$'"))
      continue;
    std::string_view name = line.substr(0, eq);
    if (name == "DISPLAY" || name == "XDG_SESSION_TYPE") continue;
    env.push_back(text);
  }
  if (!user->display.empty()) env.push_back("DISPLAY=" + user->display);
  if (!user->type.empty()) env.push_back("XDG_SESSION_TYPE=" + user->type);
  return startAs(sys, user->uid, user->name, program, fs::path(program).parent_path().string(), env);
}

base::Status StartTrayForConsoleUser(System& sys) {
  // A build without the tray has none to start.
  std::string tray = join(sys.paths.installDir, kTray);
  if (!base::fileExists(tray)) return {};
  return startAsConsoleUser(sys, tray);
}

base::Status StartAppForConsoleUser(System& sys) {
  std::string app = join(sys.paths.installDir, kApp);
  if (!base::fileExists(app)) return {};
  return startAsConsoleUser(sys, app);
}

}  // namespace vintrel::setup
