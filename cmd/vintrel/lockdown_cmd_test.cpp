#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/testing/loopback.h"
#include "client/test_util.h"
#include "cmd/vintrel/lockdown_cmd.h"
#include "cmd/vintrel/system_service.h"
#include "cmd/vintrel/testutil_test.h"
#include "lockdown/key.h"
#include "lockdown/verifier.h"
#include "stun/stun.h"

namespace vintrel::cli {
namespace {

using client::testing::TempDir;
using testing::captured;

const std::string kKeyText = [] {
  lockdown::Key k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return lockdown::FormatKey(k);
}();

TEST(EmergencyOpen, Arguments) {
  const std::string usage = "usage: vintrel emergency open <host>";
  struct row {
    const char* name;
    Args args;
    std::string host, key, ip;
    bool any;
    bool bad;
    int sshPort = 22;
  };
  const row rows[] = {
      {"host first", {"srv", "--key", kKeyText}, "srv", kKeyText, "", false, false},
      {"key first, = form", {"--key=" + kKeyText, "srv"}, "srv", kKeyText, "", false, false},
      {"single dash", {"-key", kKeyText, "-ip=203.0.113.9", "srv"}, "srv", kKeyText, "203.0.113.9", false, false},
      {"any source", {"srv", "-any-source", "--key", kKeyText}, "srv", kKeyText, "", true, false},
      {"later key wins", {"srv", "--key", "a", "--key", kKeyText}, "srv", kKeyText, "", false, false},
      {"ssh port", {"srv", "--ssh-port", "2222", "--key", kKeyText}, "srv", kKeyText, "", false, false, 2222},
      {"ssh port, = form", {"srv", "-ssh-port=443", "--key", kKeyText}, "srv", kKeyText, "", false, false, 443},
      {"ip and any source", {"srv", "--key", kKeyText, "--ip", "1.2.3.4", "--any-source"}, "", "", "", false, true},
      {"second host", {"srv", "other", "--key", kKeyText}, "", "", "", false, true},
      {"unknown dash word", {"srv", "--key", kKeyText, "--port"}, "", "", "", false, true},
      {"key without value", {"srv", "--key"}, "", "", "", false, true},
      {"ssh port without value", {"srv", "--key", kKeyText, "--ssh-port"}, "", "", "", false, true},
      {"empty key", {"srv", "--key="}, "", "", "", false, true},
      {"no host", {"--key", kKeyText}, "", "", "", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto a = parseEmergencyOpen(r.args);
    if (r.bad) {
      ASSERT_FALSE(a);
      EXPECT_TRUE(a.error().message().starts_with(usage)) << a.error().message();
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->host, r.host);
    EXPECT_EQ(a->key, r.key);
    EXPECT_EQ(a->ip, r.ip);
    EXPECT_EQ(a->anySource, r.any);
    EXPECT_EQ(a->sshPort, r.sshPort);
  }
  for (const char* port : {"0", "65536", "ssh", "22x"}) {
    auto a = parseEmergencyOpen({"srv", "--key", kKeyText, "--ssh-port", port});
    ASSERT_FALSE(a) << port;
    EXPECT_EQ(a.error().message(), fmt::format("--ssh-port \"{}\" isn't a port number (1 to 65535)", port));
  }
}

TEST(EmergencyOpen, RotateWithMoreWordsIsTheUsage) {
  captured c;
  EXPECT_EQ(c.run({"emergency", "rotate", "now"}), 2);
  EXPECT_TRUE(c.err.starts_with("vintrel: usage: vintrel emergency open <host> --key vmk_\u2026 [--ip <your public IP> "
                                "| --any-source] [--ssh-port <port>]  |  sudo vintrel emergency rotate"))
      << c.err;
}

// A socket on a free loopback port (UDP, or a listening TCP one, which
// stands in for the server's SSH); its port.
struct loopbackSocket {
  int fd;
  uint16_t port = 0;
  explicit loopbackSocket(int type = SOCK_DGRAM) {
    fd = base::testing::bindLoopback(type, &port);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
  }
  ~loopbackSocket() { ::close(fd); }
  // One datagram and its sender, or none within the wait.
  std::optional<std::pair<std::vector<uint8_t>, sockaddr_in>> recv(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> b(1500);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return std::pair{b, from};
  }
};

struct stunEnv {
  std::string saved;
  bool had;
  explicit stunEnv(const std::string& v) {
    const char* s = std::getenv("VELMORA_STUN");
    had = s != nullptr;
    if (had) saved = s;
    ::setenv("VELMORA_STUN", v.c_str(), 1);
  }
  ~stunEnv() {
    if (had) {
      ::setenv("VELMORA_STUN", saved.c_str(), 1);
    } else {
      ::unsetenv("VELMORA_STUN");
    }
  }
};

// A binding response carrying the XOR-mapped address 203.0.113.7:4242.
std::vector<uint8_t> stunAnswer(const stun::TxID& tx) {
  std::vector<uint8_t> b = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  b.insert(b.end(), tx.begin(), tx.end());
  uint8_t ip[4] = {203, 0, 113, 7};
  uint16_t port = 4242 ^ 0x2112;
  b.insert(b.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port)});
  const uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  for (int i = 0; i < 4; i++) b.push_back(ip[i] ^ cookie[i]);
  return b;
}

TEST(EmergencyOpen, PublicAddressByStun) {
  struct row {
    const char* name;
    int wrongAnswers;  // answers with another transaction id before the right one
    bool ok;
  };
  for (const row r : {row{"first try", 0, true}, row{"third try", 2, true}, row{"never the right id", 3, false}}) {
    SCOPED_TRACE(r.name);
    loopbackSocket server;
    stunEnv env(fmt::format("127.0.0.1:{}", server.port));
    std::jthread answer([&] {
      for (int i = 0;; i++) {
        auto got = server.recv(5000);
        if (!got) return;
        auto& [req, from] = *got;
        if (req.size() < 20) return;  // shut down
        stun::TxID tx{};
        std::copy(req.begin() + 8, req.begin() + 20, tx.begin());
        if (i < r.wrongAnswers) tx[0] ^= 0xff;
        auto ans = stunAnswer(tx);
        ::sendto(server.fd, ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        if (i >= r.wrongAnswers) return;
      }
    });
    auto a = publicAddr(*netip::Addr::parse("198.51.100.1"), *netip::Addr::parse("10.0.0.2"));
    if (r.ok) {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->string(), "203.0.113.7");
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), fmt::format("no answer from 127.0.0.1:{}", server.port));
    }
    ::shutdown(server.fd, SHUT_RDWR);
  }
}

// Without VELMORA_STUN the network's own STUN servers are asked (those of
// this computer's map), never a fixed host.
TEST(EmergencyOpen, PublicAddressFromTheNetworksStunServers) {
  TempDir noMap, withMap;
  loopbackSocket quiet, server;
  // The map's first server doesn't answer; the second does.
  std::string lastmap = fmt::format(
      R"({{"savedAt":"2025-01-01T00:00:00Z","serverUrl":"https://coord.test","nodeId":"n1","nodeKey":"k",)"
      R"("map":{{"version":1,"domain":"example.vintrel","self":{{}},"peers":[],"stun":["127.0.0.1:{}","127.0.0.1:{}"]}}}})",
      quiet.port, server.port);
  ASSERT_TRUE(base::writeFileAtomic(withMap.path() + "/lastmap.json", lastmap, 0600));
  auto saved = knockStateDirs;
  struct restore {
    decltype(knockStateDirs)& dirs;
    decltype(knockStateDirs) saved;
    ~restore() { dirs = saved; }
  } restored{knockStateDirs, saved};
  stunEnv env("");
  std::jthread answer([&] {
    auto got = server.recv(10000);
    if (!got || got->first.size() < 20) return;
    auto& [req, from] = *got;
    stun::TxID tx{};
    std::copy(req.begin() + 8, req.begin() + 20, tx.begin());
    auto ans = stunAnswer(tx);
    ::sendto(server.fd, ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  });
  knockStateDirs = [&] { return std::vector<std::string>{noMap.path(), withMap.path()}; };
  auto a = publicAddr(*netip::Addr::parse("198.51.100.1"), *netip::Addr::parse("10.0.0.2"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->string(), "203.0.113.7");

  // No map to take one from: it says how to name one.
  knockStateDirs = [&] { return std::vector<std::string>{noMap.path()}; };
  auto none = publicAddr(*netip::Addr::parse("198.51.100.1"), *netip::Addr::parse("10.0.0.2"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no STUN server to ask: this computer has no network map of Velmora to take one from; name one with "
            "VELMORA_STUN=host:port");
}

TEST(EmergencyOpen, PublicAddressOverIPv6IsTheLocalOne) {
  auto server = *netip::Addr::parse("2001:db8::1");
  auto a = publicAddr(server, *netip::Addr::parse("2001:db8:5::9"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->string(), "2001:db8:5::9");
  for (const char* local : {"fd00::5", "fe80::1", "::1"}) {
    auto r = publicAddr(server, *netip::Addr::parse(local));
    ASSERT_FALSE(r) << local;
    EXPECT_EQ(r.error().message(), "no global IPv6 address to send from");
  }
}

// The knock goes out three times, bound to the address given, and passes
// the server's check; the command says SSH is open only once it answers.
TEST(EmergencyOpen, SendsTheKnockThreeTimes) {
  auto key = lockdown::ParseKey(kKeyText);
  ASSERT_TRUE(key);
  loopbackSocket ssh(SOCK_STREAM);
  // A port nobody listens on: the server answers it with a reset.
  uint16_t closed = [] {
    loopbackSocket gone(SOCK_STREAM);
    return gone.port;
  }();
  struct row {
    const char* name;
    std::string ip;
    bool any;
    int sshPort;
    std::string says;  // on standard output
    std::string fails;
  };
  const row rows[] = {
      {"bound", "192.0.2.44", false, ssh.port, "SSH is open for 192.0.2.44 for 15 minutes; connect now.\n", ""},
      {"any source", "", true, ssh.port, "SSH is open for your IP for 15 minutes; connect now.\n", ""},
      {"SSH refused", "192.0.2.44", false, closed, "",
       fmt::format("sent the knock to 127.0.0.1:62201, but 127.0.0.1 refuses connections to port {}: if SSH listens "
                   "on another port there, give it with --ssh-port",
                   closed)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    captured c;
    emergencyArgs a{"127.0.0.1", kKeyText, r.ip, r.any, r.sshPort};
    lockdown::Verifier v(*key, std::chrono::system_clock::now() - std::chrono::hours(1));
    auto src = r.any ? *netip::Addr::parse("198.51.100.3") : *netip::Addr::parse(r.ip);
    // The knock port is fixed: the test takes it on loopback when it's free.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(lockdown::kKnockPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      GTEST_SKIP() << "UDP port 62201 is taken here";
    }
    auto sent = emergencyOpen(a);
    if (r.fails.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), r.fails);
    }
    EXPECT_EQ(c.out, r.says);
    std::vector<std::vector<uint8_t>> got;
    for (int i = 0; i < 3; i++) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 2000), 0);
      std::vector<uint8_t> b(200);
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      b.resize(static_cast<size_t>(n));
      got.push_back(b);
    }
    ::close(fd);
    ASSERT_EQ(got[0].size(), lockdown::kKnockSize);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0], got[2]);
    auto now = std::chrono::system_clock::now();
    EXPECT_TRUE(v.Check(got[0], src, now));
    EXPECT_TRUE(v.Check(got[1], src, now).error().is(lockdown::ErrKnockReplay));
  }
}

TEST(EmergencyOpen, RefusesBadKeyAndAddress) {
  captured c;
  auto bad = emergencyOpen({"127.0.0.1", "vmk_nope", "", true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "the emergency key is too short: it has 4 of its 55 letters and digits (a group or a character is "
            "missing); check it for typos");
  auto ip = emergencyOpen({"127.0.0.1", kKeyText, "not-an-ip", false});
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().message(), "--ip \"not-an-ip\" isn't an IP address");
  EXPECT_EQ(c.out, "");
}

TEST(RescueUnit, RunsTheInstalledProgramOnTheStateFolder) {
  std::string unit = rescueUnitFile("/opt/Vintrel/vintrel", "/var/lib/Vintrel Service");
  EXPECT_NE(unit.find("ExecStart=\"/opt/Vintrel/vintrel\" rescue --state-dir \"/var/lib/Vintrel Service\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos) << unit;
}

}  // namespace
}  // namespace vintrel::cli
