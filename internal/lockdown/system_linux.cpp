// The Linux layer: nftables by /usr/sbin/nft (scripts on standard input,
// one transaction each), the rollback as a transient systemd timer or a
// detached process of its own session, ufw and Docker by their programs,
// and the host's sockets from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "lockdown/constants.h"
#include "lockdown/opens.h"
#include "lockdown/system.h"
#include "sys/listen_linux.h"

namespace vintrel::lockdown {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr auto kCommandTimeout = 20s;
constexpr char kRollbackUnit[] = "vintrel-lockdown-rollback";
constexpr char kRollbackPrefix[] = "lockdown-rollback-";
constexpr char kRollbackPid[] = "lockdown-rollback.pid";

std::string removeScript() { return fmt::format("table inet {0}\ndelete table inet {0}\n", kTable); }

std::optional<std::string> readSmall(const std::string& path) {
  auto r = base::readFile(path);
  if (!r) return std::nullopt;
  return *r;
}

// The start time of a process (field 22 of its stat file), to tell it
// from a later process that got the same id.
std::optional<std::string> startTime(const std::string& procRoot, pid_t pid) {
  auto stat = readSmall(fmt::format("{}/{}/stat", procRoot, pid));
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 2));
  std::string field;
  // After the name come field 3 (state) onwards; the start time is field 22.
  for (int i = 3; i <= 22 && in >> field; i++) {
    if (i == 22) return field;
  }
  return std::nullopt;
}

bool sameNetworkNamespaceAsInit() {
  struct stat self {}, init {};
  if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
  return self.st_dev == init.st_dev && self.st_ino == init.st_ino;
}

}  // namespace

System::System(std::string stateDir) : stateDir_(std::move(stateDir)) {
  // A transient unit runs in the init network namespace: only a service of
  // that namespace may leave its rollback to systemd.
  useSystemd = [] { return fs::is_directory("/run/systemd/system") && sameNetworkNamespaceAsInit(); };
}

base::Result<std::string> System::run(const std::string& program, std::vector<std::string> args,
                                      std::optional<std::string> input) {
  base::Command c{program, std::move(args)};
  c.input = std::move(input);
  c.timeout = kCommandTimeout;
  return base::run(base::Context::background(), c, runner);
}

base::Status System::load(const std::string& script) {
  auto r = run(nft, {"-f", "-"}, script);
  if (!r) return base::fail(r.error().wrap("loading the firewall rules"));
  return {};
}

base::Status System::Preflight() {
  if (preflighted_) return {};
  if (::geteuid() != 0) return base::failf("lockdown needs root: the Velmora service must run as root");
  if (::access(nft.c_str(), X_OK) != 0)
    return base::failf("lockdown needs nftables, and {} isn't there: install it (sudo apt install nftables)", nft);
  if (auto r = run(nft, {"list", "tables"}); !r)
    return base::fail(r.error().withMessage(fmt::format("nftables doesn't work on this machine: {}", r.error())));
  preflighted_ = true;
  return {};
}

bool System::present() { return static_cast<bool>(run(nft, {"list", "table", "inet", kTable})); }

std::string System::former() {
  auto r = run(nft, {"-j", "list", "table", "inet", kFormerTable});
  return r ? formerRuleset(*r) : "";
}

bool System::Applied() { return present() || !former().empty(); }

std::string System::openings() {
  if (!present()) return "";
  std::string out;
  for (const char* set : {"emergency4", "emergency6"}) {
    auto r = run(nft, {"-j", "list", "set", "inet", kTable, set});
    if (!r) continue;
    for (const auto& e : parseSetElements(*r)) {
      // Written back only as this program prints an address.
      auto a = netip::Addr::parse(e.addr);
      if (!a || e.expires <= 0) continue;
      out += fmt::format("add element inet {} {} {{ {} timeout {}s }}\n", kTable, set, a->string(), e.expires);
    }
  }
  return out;
}

base::Status System::Apply(const Config& c) {
  VASSIGN(std::string text, Ruleset(c));
  // The table is deleted and made again in one transaction; the openings
  // in force go into the new one in the same transaction, and a ruleset of
  // an earlier version goes from the node's table.
  return load(former() + text + openings());
}

base::Status System::Remove() { return load(former() + removeScript()); }

void System::CleanupEmergency() {
  if (!present()) return;
  (void)load(fmt::format("flush set inet {0} emergency4\nflush set inet {0} emergency6\n", kTable));
}

base::Status System::Open(const netip::Addr& ip, const std::vector<int>&, base::Duration d) {
  netip::Addr a = ip.unmap().withoutZone();
  if (!a.valid()) return base::failf("no address to open SSH for");
  const char* set = a.is4() ? "emergency4" : "emergency6";
  auto secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
  // add, delete, add: the element exists afterwards with the new timeout,
  // whether or not it was there.
  std::string elem = fmt::format("inet {} {} {{ {}", kTable, set, a.string());
  return load(fmt::format("add element {0} timeout {1}s }}\ndelete element {0} }}\nadd element {0} timeout {1}s }}\n",
                          elem, secs));
}

// ---- the rollback ------------------------------------------------------------

base::Status System::ScheduleRollback(base::Duration d, const std::string& ruleset, const std::string& stateDir) {
  CancelRollback();
  std::string dir = stateDir.empty() ? stateDir_ : stateDir;
  // A name of its own per schedule: a rollback whose file is gone was
  // cancelled, even when a newer one was scheduled since.
  static std::atomic<uint64_t> seq{0};
  std::string file = joinPath(dir, fmt::format("{}{}-{}-{}.nft", kRollbackPrefix, ::getpid(),
                                               std::chrono::system_clock::now().time_since_epoch().count(), ++seq));
  VTRY(base::writeFileAtomic(file, ruleset.empty() ? removeScript() : ruleset, 0600));
  if (useSystemd && useSystemd()) {
    auto secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
    auto r = run(systemdRun, {"--unit=" + std::string(kRollbackUnit),
                              "--description=Velmora: undo a lockdown that wasn't confirmed", "--collect", "--quiet",
                              fmt::format("--on-active={}s", secs), "--timer-property=AccuracySec=1s", "--", nft, "-f",
                              file});
    if (r) return {};
    // Without the timer, a process of our own does it.
    if (auto dr = detachRollback(d, file); dr) return {};
    (void)base::removeFile(file);
    return base::fail(r.error());
  }
  auto dr = detachRollback(d, file);
  if (!dr) (void)base::removeFile(file);
  return dr;
}

void System::CancelRollback() {
  if (useSystemd && useSystemd()) {
    (void)run(systemctl, {"stop", std::string(kRollbackUnit) + ".timer"});
    (void)run(systemctl, {"stop", std::string(kRollbackUnit) + ".service"});
  }
  // Without its file a rollback that wakes up does nothing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(stateDir_, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(kRollbackPrefix) && name.ends_with(".nft")) (void)base::removeFile(e.path().string());
  }
  std::string pidFile = joinPath(stateDir_, kRollbackPid);
  if (auto text = readSmall(pidFile)) {
    std::istringstream in(*text);
    pid_t pid = 0;
    std::string start;
    if (in >> pid >> start && pid > 1 && startTime(procRoot, pid) == start) ::kill(pid, SIGKILL);
    (void)base::removeFile(pidFile);
  }
}

base::Status System::detachRollback(base::Duration d, const std::string& file) {
  // Everything the detached process uses is made before fork: after it,
  // only calls that are safe in the child of a threaded process.
  std::string nftPath = nft;
  std::vector<char*> argv = {nftPath.data(), const_cast<char*>("-f"), const_cast<char*>(file.c_str()), nullptr};
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", lang = "LANG=C";
  std::vector<char*> envp = {path.data(), lang.data(), nullptr};
  timespec wake{};
  ::clock_gettime(CLOCK_BOOTTIME, &wake);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  wake.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  wake.tv_nsec += static_cast<long>(ns % 1'000'000'000);
  if (wake.tv_nsec >= 1'000'000'000) {
    wake.tv_sec++;
    wake.tv_nsec -= 1'000'000'000;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::fail(base::sysError("pipe", errno));
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return base::fail(base::sysError("fork", e));
  }
  if (child == 0) {
    // A session of its own: the service's stop, its process group and
    // its terminal don't reach it.
    ::setsid();
    pid_t grand = ::fork();
    if (grand != 0) {
      [[maybe_unused]] auto w = ::write(p[1], &grand, sizeof grand);
      ::_exit(0);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_IGN);
    ::syscall(SYS_close_range, 0U, ~0U, 0U);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::chdir("/");
    while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    if (::access(argv[2], F_OK) != 0) ::_exit(0);  // cancelled
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(p[1]);
  pid_t grand = -1;
  ssize_t n = ::read(p[0], &grand, sizeof grand);
  ::close(p[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof grand || grand <= 0) return base::failf("starting the process that undoes lockdown failed");
  if (auto start = startTime(procRoot, grand))
    (void)base::writeFileAtomic(joinPath(stateDir_, kRollbackPid), fmt::format("{} {}\n", grand, *start), 0600);
  return {};
}

// ---- ufw and Docker ------------------------------------------------------------

bool System::UFWActive() {
  if (::access(ufw.c_str(), X_OK) != 0) return false;
  auto r = run(ufw, {"status"});
  return r && r->starts_with("Status: active");
}

base::Result<bool> System::AllowUFW(const std::string& iface) {
  if (!validIfaceName(iface)) return base::failf("interface name {} can't go into a ufw rule", base::quote(iface));
  VASSIGN(std::string out, run(ufw, {"allow", "in", "on", iface}));
  return out.find("Rule added") != std::string::npos;
}

void System::DeleteUFW(const std::string& iface) {
  if (!validIfaceName(iface)) return;
  (void)run(ufw, {"delete", "allow", "in", "on", iface});
}

std::optional<std::vector<DockerPort>> System::DockerPublic() {
  // Without Docker no container publishes anything.
  if (::access(docker.c_str(), X_OK) != 0) return std::vector<DockerPort>{};
  auto r = run(docker, {"ps", "--format", "{{.Names}}\t{{.Ports}}"});
  if (!r) return std::nullopt;
  return parseDockerPorts(*r);
}

// ---- the host's interfaces and sockets -------------------------------------------

namespace {

// Interfaces that carry a default route (IPv4 or IPv6).
std::set<std::string> defaultRouteIfaces(const std::string& procRoot) {
  std::set<std::string> out;
  if (auto t = readSmall(procRoot + "/thread-self/net/route")) {
    std::istringstream in(*t);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string iface, dest, gw, flags, refcnt, use, metric, mask;
      if (f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask && dest == "00000000" &&
          mask == "00000000")
        out.insert(iface);
    }
  }
  if (auto t = readSmall(procRoot + "/thread-self/net/ipv6_route")) {
    std::istringstream in(*t);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> cols;
      for (std::string c; f >> c;) cols.push_back(c);
      if (cols.size() >= 10 && cols[0] == std::string(32, '0') && cols[1] == "00") out.insert(cols.back());
    }
  }
  return out;
}

struct sockEntry {
  std::string proto;
  netip::Addr local;
  int port = 0;
  uint64_t inode = 0;
};

// Listening TCP sockets and bound, unconnected UDP sockets of the calling
// thread's network namespace.
std::vector<sockEntry> listeningSockets(const std::string& procRoot) {
  std::vector<sockEntry> out;
  for (const char* file : {"tcp", "tcp6", "udp", "udp6"}) {
    std::string proto = std::string(file).substr(0, 3);
    auto t = readSmall(fmt::format("{}/thread-self/net/{}", procRoot, file));
    if (!t) continue;
    for (const sys::SocketRow& r : sys::socketTable(*t, std::string_view(file).ends_with('6'))) {
      if (proto == "tcp" && r.state != sys::kTCPListen) continue;
      if (proto == "udp" && (r.state != sys::kUDPUnconnected || r.remotePort != 0)) continue;
      netip::Addr local = r.v6 ? netip::Addr::from16(r.local) : netip::Addr::from4(r.local);
      out.push_back(sockEntry{proto, local.unmap(), r.localPort, r.inode});
    }
  }
  return out;
}

// Which program holds each socket: inode to the holder's name.
std::map<uint64_t, std::string> socketOwners(const std::string& procRoot, const std::vector<sockEntry>& sockets) {
  std::set<uint64_t> inodes;
  for (const auto& s : sockets) inodes.insert(s.inode);
  std::map<uint64_t, std::string> out;
  for (const auto& [inode, pid] : sys::socketOwners(inodes, 0, procRoot)) {
    std::string comm = readSmall(fmt::format("{}/{}/comm", procRoot, pid)).value_or("");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
    out.emplace(inode, comm);
  }
  return out;
}

}  // namespace

std::vector<std::string> System::LocalBridges() {
  std::vector<std::string> out;
  auto routed = defaultRouteIfaces(procRoot);
  std::error_code ec;
  fs::path net = fs::path(sysRoot) / "class" / "net";
  for (const auto& e : fs::directory_iterator(net, ec)) {
    std::string name = e.path().filename().string();
    if (!fs::is_directory(e.path() / "bridge") || !validIfaceName(name) || routed.contains(name)) continue;
    // A bridge with a physical port or the default route is the host's
    // own network, not a local one: accepting it would open the server.
    bool physical = false;
    std::error_code pec;
    for (const auto& port : fs::directory_iterator(e.path() / "brif", pec))
      if (fs::exists(net / port.path().filename() / "device")) physical = true;
    if (!physical) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<lockdown::Listen> System::OpenPorts(const std::string& meshIP) {
  auto mesh = netip::Addr::parse(meshIP);
  auto sockets = listeningSockets(procRoot);
  auto owners = socketOwners(procRoot, sockets);
  std::map<std::pair<std::string, int>, std::string> found;  // (proto, port) -> process
  for (const auto& s : sockets) {
    if (s.local.isLoopback() || (mesh && s.local == *mesh)) continue;
    auto it = owners.find(s.inode);
    std::string& proc = found[{s.proto, s.port}];
    if (proc.empty() && it != owners.end()) proc = it->second;
  }
  std::vector<lockdown::Listen> out;
  for (const auto& [k, proc] : found) out.push_back(lockdown::Listen{k.second, k.first, proc});
  return out;
}

std::vector<int> System::SSHPorts() {
  std::set<int> ports;
  auto sockets = listeningSockets(procRoot);
  auto owners = socketOwners(procRoot, sockets);
  for (const auto& s : sockets) {
    auto it = owners.find(s.inode);
    if (s.proto == "tcp" && it != owners.end() && it->second == "sshd") ports.insert(s.port);
  }
  if (ports.empty() && ::access(sshd.c_str(), X_OK) == 0) {
    if (auto r = run(sshd, {"-T"})) {
      std::istringstream in(*r);
      std::string key;
      int port = 0;
      for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        if (f >> key >> port && key == "port" && port > 0 && port < 65536) ports.insert(port);
      }
    }
  }
  if (ports.empty()) return {22};
  return {ports.begin(), ports.end()};
}

// ---- parsing ------------------------------------------------------------------

std::vector<DockerPort> parseDockerPorts(std::string_view out) {
  std::vector<DockerPort> ports;
  std::istringstream in{std::string(out)};
  constexpr int kMaxRange = 1024;
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string name = line.substr(0, tab);
    std::string list = line.substr(tab + 1);
    size_t start = 0;
    while (start < list.size()) {
      size_t comma = list.find(',', start);
      std::string item(base::trimSpace(std::string_view(list).substr(start, comma - start)));
      start = comma == std::string::npos ? list.size() : comma + 1;
      size_t arrow = item.find("->");
      if (arrow == std::string::npos) continue;  // exposed, not published
      std::string host = item.substr(0, arrow);
      size_t slash = item.rfind('/');
      std::string proto = slash == std::string::npos ? "tcp" : item.substr(slash + 1);
      size_t colon = host.rfind(':');
      if (colon == std::string::npos) continue;
      std::string ip = host.substr(0, colon), range = host.substr(colon + 1);
      if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
      if (auto a = netip::Addr::parse(ip); a && a->unmap().isLoopback()) continue;
      int lo = 0, hi = 0;
      size_t dash = range.find('-');
      auto num = [](std::string_view s, int& v) {
        auto [e, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && e == s.data() + s.size() && v > 0 && v < 65536;
      };
      if (dash == std::string::npos) {
        if (!num(range, lo)) continue;
        hi = lo;
      } else if (!num(std::string_view(range).substr(0, dash), lo) ||
                 !num(std::string_view(range).substr(dash + 1), hi) || hi < lo || hi - lo > kMaxRange) {
        continue;
      }
      for (int p = lo; p <= hi; p++) {
        DockerPort d{name, p, proto};
        if (std::find(ports.begin(), ports.end(), d) == ports.end()) ports.push_back(d);
      }
    }
  }
  return ports;
}

std::string formerRuleset(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return "";
  const json::Value* items = json::getArray(*doc, "nftables");
  if (!items) return "";
  auto in = [](const json::Value& o) {
    return json::stringOr(o, "family") == "inet" && json::stringOr(o, "table") == kFormerTable;
  };
  bool input = false, forward = false;
  std::vector<std::string> sets;
  for (const auto& it : *items) {
    if (const json::Value* c = json::getObject(it, "chain"); c && in(*c)) {
      std::string name = json::stringOr(*c, "name"), hook = json::stringOr(*c, "hook");
      // Lockdown's chains as it made them; chains of others keep their names.
      if (name == "input" && hook == "input" && json::stringOr(*c, "policy") == "drop") input = true;
      if (name == "forward" && hook == "forward" && json::getInt(*c, "prio") == -1) forward = true;
    } else if (const json::Value* st = json::getObject(it, "set"); st && in(*st)) {
      std::string name = json::stringOr(*st, "name");
      if (name == "emergency4" || name == "emergency6") sets.push_back(name);
    }
  }
  // The sets are in use only by the input chain, so they go with it.
  if (!input) return "";
  std::string out = fmt::format("delete chain inet {} input\n", kFormerTable);
  if (forward) out += fmt::format("delete chain inet {} forward\n", kFormerTable);
  for (const auto& name : sets) out += fmt::format("delete set inet {} {}\n", kFormerTable, name);
  return out;
}

std::vector<setElement> parseSetElements(std::string_view text) {
  std::vector<setElement> out;
  auto doc = json::parse(text);
  if (!doc) return out;
  const json::Value* items = json::getArray(*doc, "nftables");
  if (!items) return out;
  for (const auto& it : *items) {
    const json::Value* set = json::getObject(it, "set");
    if (!set) continue;
    const json::Value* elems = json::getArray(*set, "elem");
    if (!elems) continue;
    for (const auto& e : *elems) {
      const json::Value* el = json::getObject(e, "elem");
      if (!el) continue;
      auto val = json::getString(*el, "val");
      auto expires = json::getInt(*el, "expires");
      if (val && expires) out.push_back(setElement{*val, *expires});
    }
  }
  return out;
}

}  // namespace vintrel::lockdown
