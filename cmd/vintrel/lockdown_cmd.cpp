// "lockdown", "emergency" and "rescue": closing this server to the internet
// except for Velmora through the service; sending the knock that opens SSH
// on a locked-down server from here; and the rescue process that hears
// knocks while the service is down.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "client/offline_map.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/lockdown_cmd.h"
#include "cmd/vintrel/system_service.h"
#include "lockdown/key.h"
#include "lockdown/rescue.h"
#include "stun/stun.h"

namespace vintrel::cli {

std::function<std::vector<std::string>()> knockStateDirs = [] {
  std::vector<std::string> dirs;
  if (auto st = localClient().Status(); st && !st->stateDir.empty()) dirs.push_back(st->stateDir);
  for (const std::string& d : {std::string(kServiceStateDir), client::DefaultStateDir()})
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  return dirs;
};

namespace {

constexpr int kStunPort = 3478;
constexpr int kStunTries = 3;
constexpr auto kStunWait = std::chrono::seconds(1);
constexpr int kKnockSends = 3;
constexpr auto kKnockGap = std::chrono::milliseconds(300);
// After the knock, SSH is tried for this long: a server that takes the
// knock opens it within a second. One try waits kSSHTry, and a try that
// fails at once is made again after kSSHRetry.
constexpr auto kSSHWait = std::chrono::seconds(6);
constexpr auto kSSHTry = std::chrono::seconds(1);
constexpr auto kSSHRetry = std::chrono::milliseconds(250);

bool isHelp(const std::string& a) { return a == "-h" || a == "--help"; }

class socketFD {
 public:
  explicit socketFD(int fd = -1) : fd_(fd) {}
  ~socketFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  socketFD(const socketFD&) = delete;
  socketFD& operator=(const socketFD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "host:port" with the host in brackets when it holds a colon.
std::string joinHostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// A UDP socket connected to host:port (the host resolved here); family
// AF_INET limits it to IPv4.
base::Result<int> dialUDP(const std::string& host, int port, int family = AF_UNSPEC) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return base::failf("lookup {}: {}", h, ::gai_strerror(rc));
  int err = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return base::fail(base::sysError("connect", err));
}

netip::AddrPort sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  return netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Global unicast and not unique local: an address others can send to.
bool publicIPv6(const netip::Addr& a) {
  if (!a.is6() || a.is4in6() || a.isLoopback() || a.isLinkLocal() || a.isUnspecified()) return false;
  uint8_t first = a.as16()[0];
  return first != 0xff && (first & 0xfe) != 0xfc;
}

// The STUN servers to ask: VELMORA_STUN, else those of this computer's
// network map.
base::Result<std::vector<std::string>> stunServers() {
  const char* env = std::getenv("VELMORA_STUN");
  if (env && *env) return std::vector<std::string>{env};
  auto servers = networkSTUN(knockStateDirs());
  if (servers.empty())
    return base::failf(
        "no STUN server to ask: this computer has no network map of {} to take one from; name one with "
        "VELMORA_STUN=host:port",
        "Velmora");
  return servers;
}

// This computer's address as a STUN server sees it.
base::Result<netip::Addr> stunAddr(const std::string& server) {
  std::string host = server;
  int port = kStunPort;
  // "host:port" or "[v6]:port"; a bare IPv6 address has no port.
  size_t colon = server.rfind(':');
  if (colon != std::string::npos && (server.find(':') == colon || (colon > 0 && server[colon - 1] == ']'))) {
    host = server.substr(0, colon);
    port = std::atoi(server.c_str() + colon + 1);
  }
  VASSIGN(int raw, dialUDP(host, port, AF_INET));
  socketFD fd(raw);
  stun::TxID tx = stun::NewTxID();
  auto req = stun::Request(tx);
  for (int i = 0; i < kStunTries; i++) {
    if (::send(fd.get(), req.data(), req.size(), 0) < 0) return base::fail(base::sysError("send", errno));
    auto until = std::chrono::steady_clock::now() + kStunWait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[1500];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0) break;
      auto r = stun::ParseResponse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      // One reply per try: a bad one ends it.
      if (r.ok() && r.tx == tx) return r.addr.addr.unmap();
      break;
    }
  }
  return base::failf("no answer from {}", server);
}

base::Error emergencyUsage() {
  return usageError(fmt::format(
      "usage: {0} emergency open <host> --key vmk_\u2026 [--ip <your public IP> | --any-source] [--ssh-port <port>]  "
      "|  sudo {0} emergency rotate",
      client::programName));
}

// Whether host answers a TCP connection on port within kSSHWait: success,
// or the last failure.
base::Status tcpAnswers(const netip::Addr& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = netip::AddrPort{host, static_cast<uint16_t>(port)}.toSockaddr(&ss);
  auto until = std::chrono::steady_clock::now() + kSSHWait;
  int err = ETIMEDOUT;
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    if (start >= until) break;
    socketFD fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return base::fail(base::sysError("socket", errno));
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
    if (rc == 0) return {};
    if (errno == EINPROGRESS) {
      auto wait = std::min<std::chrono::steady_clock::duration>(kSSHTry, until - start);
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count())) > 0) {
        int soErr = 0;
        socklen_t l = sizeof soErr;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &l);
        if (soErr == 0) return {};
        err = soErr;
      } else {
        err = ETIMEDOUT;
      }
    } else {
      err = errno;
    }
    // A reset is an answer: something there refuses that port. Other quick
    // failures (no route yet) are tried again shortly.
    if (err == ECONNREFUSED) break;
    if (std::chrono::steady_clock::now() - start < kSSHRetry) std::this_thread::sleep_for(kSSHRetry);
  }
  return base::fail(base::sysError("connect", err));
}

std::string timeOfDay(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%H:%M:%S", &tm);
  return out;
}

std::string ports(const std::vector<int>& p) { return fmt::format("{}", fmt::join(p, ", ")); }

// How to open SSH on this server with its key, from another computer.
void printKey(const daemon::LockdownResult& r) {
  std::string host = !r.PublicIP.empty() ? r.PublicIP : !r.FQDN.empty() ? r.FQDN : r.Name;
  outf("\nEmergency key (write it down somewhere safe; it isn't shown again):\n  {}\n", r.Key);
  // The command checks SSH after the knock: on port 22 unless told another.
  std::string port;
  if (!r.SSHPorts.empty() &&
      std::find(r.SSHPorts.begin(), r.SSHPorts.end(), kDefaultSSHPort) == r.SSHPorts.end())
    port = fmt::format(" --ssh-port {}", r.SSHPorts.front());
  outf("Should {} be down, open SSH to this server from your computer with:\n  {} emergency open {} --key {}{}\n",
       "Velmora", client::programName, host, r.Key, port);
}

base::Status showStatus() {
  VASSIGN(daemon::LockdownStatus s, localClient().Lockdown());
  if (!s.Unsupported.empty()) {
    outf("Lockdown can't be used on this machine: {}\n", s.Unsupported);
    return {};
  }
  const std::string& p = client::programName;
  if (!s.On) {
    outf("Lockdown is off: this server's firewall is as you set it up.\n");
  } else if (!s.Confirmed) {
    outf("Lockdown is on for a trial: it undoes itself at {} unless you confirm it with `sudo {} lockdown confirm`.\n",
         base::isZeroTime(s.Deadline) ? std::string("the end of the trial") : timeOfDay(s.Deadline), p);
  } else {
    outf("Lockdown is on: from the internet, only {} and the ports below get in.\n", "Velmora");
  }
  if (s.On) {
    std::vector<std::string> open;
    if (s.Web) open = {"80/tcp", "443/tcp"};
    open.insert(open.end(), s.Allow.begin(), s.Allow.end());
    open.push_back(fmt::format("{}/udp", s.ListenPort));
    outf("Open to everyone: {}\n", fmt::join(open, ", "));
    outf("SSH (port {}) opens for 15 minutes to whoever knocks with the emergency key.\n", ports(s.SSHPorts));
  }
  if (s.Key) {
    outf("Emergency key: made {}.\n", base::formatRFC3339(s.KeyCreated, false));
  } else {
    outf("Emergency key: none yet (`sudo {} lockdown on` makes one).\n", p);
  }
  outf("Rescue process: {}.\n", s.Rescue);
  if (s.UFW) outf("ufw is active.\n");
  if (!s.Open.empty()) {
    outf("Listening on this machine:\n");
    for (const auto& o : s.Open)
      outf("  {}/{}{}  {}\n", o.listen.Port, o.listen.Proto, o.listen.Process.empty() ? "" : " " + o.listen.Process,
           o.Reachable ? "open to everyone" : "closed to the internet");
  }
  if (!s.Docker.empty()) {
    outf("Published by containers:\n");
    for (const auto& d : s.Docker)
      outf("  {}/{} {}  {}\n", d.port.Port, d.port.Proto, d.port.Container,
           d.Blocked ? "closed to the internet" : "open to everyone");
  }
  return {};
}

base::Status lockdownOnCmd(const Args& args) {
  base::FlagSet fs("lockdown on");
  bool& web = fs.boolFlag("web", false, "keep TCP 80 and 443 open to everyone");
  auto& allow = fs.stringListFlag(
      "allow", {}, "ports to keep open to everyone, like 25, 8443/tcp or 53/udp (repeat it or separate with commas)");
  parseFlags(fs, args);
  daemon::LockdownRequest req{"on", web, allow};
  VASSIGN(daemon::LockdownResult r, localClient().SetLockdown(req));
  const std::string& p = client::programName;
  std::vector<std::string> open = r.Open;
  open.push_back(fmt::format("{}/udp", r.ListenPort));
  outf("Lockdown is on for a trial. From the internet, only {} ({} on {}) and {} get in;\n", "Velmora", r.Iface,
       r.IPv4.empty() ? r.Name : r.IPv4, fmt::join(open, ", "));
  outf("SSH (port {}) opens for 15 minutes to whoever knocks with the emergency key.\n", ports(r.SSHPorts));
  if (r.UFW) outf("ufw is on; it now lets Velmora's traffic through.\n");
  outf("\nCheck that you can still reach this server over Velmora (ssh {}), then confirm:\n  sudo {} lockdown confirm\n",
       r.FQDN.empty() ? r.Name : r.FQDN, p);
  outf("Otherwise it undoes itself at {}.\n", base::isZeroTime(r.Deadline) ? std::string("the end of the trial")
                                                                          : timeOfDay(r.Deadline));
  if (!r.Key.empty()) printKey(r);
  return {};
}

}  // namespace

base::Status lockdownCmd(const Args& args) {
  const std::string& p = client::programName;
  auto usage = [&] {
    return base::fail(
        usageError(fmt::format("usage: {0} lockdown on [--web] [--allow 8443/tcp,53/udp] | confirm | off | status", p)));
  };
  if (args.empty() || args[0] == "status") {
    if (args.size() > 1) return usage();
    return showStatus();
  }
  const std::string& verb = args[0];
  Args rest(args.begin() + 1, args.end());
  if (isHelp(verb)) return usage();
  if (verb == "on") return lockdownOnCmd(rest);
  if ((verb != "confirm" && verb != "off") || !rest.empty()) return usage();
  VTRY(localClient().SetLockdown(daemon::LockdownRequest{verb, false, {}}));
  if (verb == "confirm") {
    outf("Lockdown is confirmed: it stays on, also after restarts, until `sudo {} lockdown off`.\n", p);
  } else {
    outf("Lockdown is off: this server's firewall is as you set it up.\n");
  }
  return {};
}

base::Result<emergencyArgs> parseEmergencyOpen(const Args& args) {
  emergencyArgs a;
  bool hostSet = false;
  std::string sshPort;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    auto value = [&](std::string& into) -> base::Status {
      if (i + 1 >= args.size()) return base::fail(emergencyUsage());
      into = args[++i];
      return {};
    };
    if (s == "--key" || s == "-key") {
      VTRY(value(a.key));
    } else if (s == "--ip" || s == "-ip") {
      VTRY(value(a.ip));
    } else if (s == "--ssh-port" || s == "-ssh-port") {
      VTRY(value(sshPort));
    } else if (s.starts_with("--key=") || s.starts_with("-key=")) {
      a.key = s.substr(s.find('=') + 1);
    } else if (s.starts_with("--ip=") || s.starts_with("-ip=")) {
      a.ip = s.substr(s.find('=') + 1);
    } else if (s.starts_with("--ssh-port=") || s.starts_with("-ssh-port=")) {
      sshPort = s.substr(s.find('=') + 1);
    } else if (s == "--any-source" || s == "-any-source") {
      a.anySource = true;
    } else if (s.starts_with("-") || hostSet) {
      return base::fail(emergencyUsage());
    } else {
      a.host = s;
      hostSet = true;
    }
  }
  if (a.host.empty() || a.key.empty() || (!a.ip.empty() && a.anySource)) return base::fail(emergencyUsage());
  if (!sshPort.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(sshPort.data(), sshPort.data() + sshPort.size(), port);
    if (ec != std::errc() || end != sshPort.data() + sshPort.size() || port < 1 || port > 65535)
      return base::fail(usageError(fmt::format("--ssh-port {} isn't a port number (1 to 65535)", base::quote(sshPort))));
    a.sshPort = port;
  }
  return a;
}

std::vector<std::string> networkSTUN(const std::vector<std::string>& stateDirs) {
  for (const auto& dir : stateDirs) {
    auto data = base::readFile(client::joinPath(dir, client::kMapCacheFile));
    if (!data) continue;
    auto v = base::json::parse(*data);
    if (!v) continue;
    auto m = client::cachedMap::fromJSON(*v);
    if (m && !m->map.stun.empty()) return m->map.stun;
  }
  return {};
}

base::Result<netip::Addr> publicAddr(const netip::Addr& server, const netip::Addr& local) {
  if (server.unmap().is4()) {
    VASSIGN(auto servers, stunServers());
    std::vector<std::string> silent;
    for (const auto& s : servers) {
      auto a = stunAddr(s);
      if (a) return a;
      silent.push_back(s);
    }
    return base::failf("no answer from {}", fmt::join(silent, " or "));
  }
  if (publicIPv6(local)) return local.withoutZone();
  return base::failf("no global IPv6 address to send from");
}

base::Status emergencyOpen(const emergencyArgs& a) {
  VASSIGN(lockdown::Key key, lockdown::ParseKey(a.key));
  std::string target = joinHostPort(a.host, lockdown::kKnockPort);
  auto fd = dialUDP(a.host, lockdown::kKnockPort);
  if (!fd) return base::fail(fd.error().withMessage(fmt::format("can't send to {}: {}", target, fd.error())));
  socketFD sock(*fd);
  netip::Addr source;
  if (!a.anySource && !a.ip.empty()) {
    auto ip = netip::Addr::parse(a.ip);
    if (!ip) return base::fail(usageError(fmt::format("--ip {} isn't an IP address", base::quote(a.ip))));
    source = ip->unmap();
  } else if (!a.anySource) {
    auto pub = publicAddr(sockName(sock.get(), true).addr, sockName(sock.get(), false).addr);
    if (!pub)
      return base::failf(
          "can't tell this computer's public IP address ({}). Give it with --ip <address> (search \"what is my "
          "IP\"), or, behind carrier-grade NAT where it keeps changing, use --any-source",
          pub.error());
    source = *pub;
  }
  lockdown::Knock k = lockdown::MakeKnock(key, std::chrono::system_clock::now(), source);
  for (int i = 0; i < kKnockSends; i++) {
    if (i > 0) std::this_thread::sleep_for(kKnockGap);
    if (::send(sock.get(), k.data(), k.size(), 0) < 0)
      return base::failf("can't send to {}: {}", target, base::sysError("send", errno));
  }
  // Nothing answers a knock: whether the server took it shows only in
  // whether its SSH answers now.
  netip::Addr server = sockName(sock.get(), true).addr;
  auto ssh = tcpAnswers(server, a.sshPort);
  if (!ssh) {
    auto err = ssh.error().as<base::SysErrno>();
    if (err && err->err == ECONNREFUSED)
      return base::failf(
          "sent the knock to {}, but {} refuses connections to port {}: if SSH listens on another port there, give "
          "it with --ssh-port",
          target, a.host, a.sshPort);
    return base::failf(
        "sent the knock to {}, but SSH (port {}) still doesn't answer{}: the server didn't open it for this "
        "computer. It takes no knocks in the first 3 minutes after it starts or lockdown is turned on, and refuses knocks "
        "signed with another key{}, or sent from a clock more than 90 seconds off. Check those and try again, or use "
        "your provider's emergency console",
        target, a.sshPort, err && err->err == ETIMEDOUT ? "" : fmt::format(" ({})", ssh.error()),
        source.valid() ? fmt::format(", bound to another address than {}", source) : "");
  }
  if (source.valid()) {
    outf("SSH is open for {} for 15 minutes; connect now.\n", source);
  } else {
    outf("SSH is open for your IP for 15 minutes; connect now.\n");
  }
  return {};
}

base::Status emergencyCmd(const Args& args) {
  if (args.size() == 1 && args[0] == "rotate") {
    VASSIGN(daemon::LockdownResult r, localClient().EmergencyRotate());
    outf("A new emergency key is in force; the old one no longer opens anything.\n");
    printKey(r);
    return {};
  }
  if (args.empty() || args[0] != "open") return base::fail(emergencyUsage());
  VASSIGN(emergencyArgs a, parseEmergencyOpen(Args(args.begin() + 1, args.end())));
  return emergencyOpen(a);
}

base::Status rescueCmd(const Args& args) {
  base::FlagSet fs("rescue");
  std::string& dir =
      fs.stringFlag("state-dir", client::DefaultStateDir(), "the service's state directory (its emergency key and lockdown)");
  parseFlags(fs, args);
  base::Logger log([](std::string_view line) {
    std::string out(line);
    if (out.empty() || out.back() != '\n') out += '\n';
    writeErr(out);
  });
  return lockdown::RunRescue(interruptContext(), dir, log);
}

std::string rescueUnitFile(const std::string& exe, const std::string& stateDir) {
  return fmt::format(
      "# {0}\n"
      "[Unit]\n"
      "Description=Velmora rescue: opens SSH to the emergency key while the Velmora service is down\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={1} rescue --state-dir {2}\n"
      "# It ends by itself when the program is updated: always start it again.\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "UMask=0077\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_PACKET\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      lockdown::kRescueUnitName, unitQuote(exe), unitQuote(stateDir));
}

namespace {

base::Status rescueSystemctl(const std::vector<std::string>& args) {
  auto& env = serviceEnv();
  VTRY(base::run(base::Context::background(), env.systemctl, args, env.runner));
  return {};
}

std::string rescueUnitAt() { return client::joinPath(serviceEnv().unitDir, lockdown::kRescueUnitName); }

}  // namespace

base::Status installRescue(const std::string& exe, const std::string& stateDir) {
  for (unsigned char c : stateDir)
    if (c < 0x20 || c == 0x7f) return base::failf("the state folder can't hold control characters");
  VTRY(base::writeFileAtomic(rescueUnitAt(), rescueUnitFile(exe, stateDir), 0644));
  VTRY(rescueSystemctl({"daemon-reload"}));
  VTRY(rescueSystemctl({"enable", lockdown::kRescueUnitName}));
  return rescueSystemctl({"restart", lockdown::kRescueUnitName});
}

void removeRescue() {
  if (!base::fileExists(rescueUnitAt())) return;
  (void)rescueSystemctl({"stop", lockdown::kRescueUnitName});
  (void)rescueSystemctl({"disable", lockdown::kRescueUnitName});
  (void)base::removeFile(rescueUnitAt());
}

}  // namespace vintrel::cli
