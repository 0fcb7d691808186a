// "lockdown", "emergency" and "rescue": closing this server to the internet
// except for Velmora through the service; sending the knock that opens SSH
// on a locked-down server from here; and the rescue process that hears
// knocks while the service is down.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/lockdown_cmd.h"
#include "cmd/vintrel/service_host.h"
#include "lockdown/key.h"
#include "lockdown/rescue.h"
#include "stun/stun.h"

namespace vintrel::cli {

std::string defaultRelayHost = "relay.velmora.net";

namespace {

constexpr int kStunPort = 3478;
constexpr int kStunTries = 3;
constexpr auto kStunWait = std::chrono::seconds(1);
constexpr int kKnockSends = 3;
constexpr auto kKnockGap = std::chrono::milliseconds(300);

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

std::string stunServer() {
  const char* env = std::getenv("VELMORA_STUN");
  if (env && *env) return env;
  return joinHostPort(defaultRelayHost, kStunPort);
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
  return base::errorf(
      "usage: {0} emergency open <host> --key vmk_\u2026 [--ip <your public IP> | --any-source]  |  sudo {0} "
      "emergency rotate",
      client::programName);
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
  outf("Should {} be down, open SSH to this server from your computer with:\n  {} emergency open {} --key {}\n",
       "Velmora", client::programName, host, r.Key);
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
  auto usage = [&] { return base::failf("usage: {0} lockdown on [--web] [--allow 8443/tcp,53/udp] | confirm | off | status", p); };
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
    } else if (s.starts_with("--key=") || s.starts_with("-key=")) {
      a.key = s.substr(s.find('=') + 1);
    } else if (s.starts_with("--ip=") || s.starts_with("-ip=")) {
      a.ip = s.substr(s.find('=') + 1);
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
  return a;
}

base::Result<netip::Addr> publicAddr(const netip::Addr& server, const netip::Addr& local) {
  if (server.unmap().is4()) return stunAddr(stunServer());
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
    if (!ip) return base::failf("--ip {} isn't an IP address", base::quote(a.ip));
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
  if (source.valid()) {
    outf("SSH is open for {} for 15 minutes; connect now.\n", source);
  } else {
    outf("SSH is open for your IP for 15 minutes; connect now.\n");
  }
  outf(
      "(Nothing answers the knock, so this can't check. If SSH still doesn't connect, check this computer's clock, "
      "the key and the address; the server ignores knocks for 3 minutes after it starts. Or use your provider's "
      "emergency console.)\n");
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
