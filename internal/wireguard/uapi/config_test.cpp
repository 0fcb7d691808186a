#include "wireguard/uapi/config.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "wireguard/uapi/server.h"

namespace vintrel::wireguard::uapi {
namespace {

const std::string kKey(64, 'a');
const std::string kKey2 = std::string(62, '0') + "0F";

TEST(ParseSet, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* errHas = "";
  };
  const Case cases[] = {
      {"empty", "", true},
      {"device keys", "private_key=" + kKey + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n", true},
      {"full peer",
       "public_key=" + kKey + "\npreshared_key=" + kKey2 +
           "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
           "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\nprotocol_version=1\n",
       true},
      {"peer key as endpoint text", "public_key=" + kKey + "\nendpoint=" + kKey2 + "\n", true},
      {"remove and update_only", "public_key=" + kKey + "\nupdate_only=true\nremove=true\n", true},
      {"unknown device key", "bogus=1\n", false, "unknown device key \"bogus\""},
      {"unknown peer key", "public_key=" + kKey + "\nlisten_port=1\n", false, "unknown peer key \"listen_port\""},
      {"no equals sign", "private_key\n", false, "not a key=value line"},
      {"port too big", "listen_port=65536\n", false, "listen_port"},
      {"port not a number", "listen_port=abc\n", false, "listen_port"},
      {"negative port", "listen_port=-1\n", false, "listen_port"},
      {"empty fwmark", "fwmark=\n", false, "fwmark"},
      {"short public key", "public_key=abcd\n", false, "public_key"},
      {"switch not true", "replace_peers=yes\n", false, "\"true\""},
      {"peer switch not true", "public_key=" + kKey + "\nremove=false\n", false, "remove"},
      {"keepalive too big", "public_key=" + kKey + "\npersistent_keepalive_interval=70000\n", false, "keepalive"},
      {"bad prefix", "public_key=" + kKey + "\nallowed_ip=10.0.0.0/33\n", false, "allowed_ip"},
      {"prefix without length", "public_key=" + kKey + "\nallowed_ip=10.0.0.1\n", false, "allowed_ip"},
      {"protocol 2", "public_key=" + kKey + "\nprotocol_version=2\n", false, "protocol_version"},
      {"empty endpoint", "public_key=" + kKey + "\nendpoint=\n", false, "endpoint"},
  };
  for (const auto& c : cases) {
    auto r = parseSet(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message());
    if (!r) {
      EXPECT_NE(r.error().message().find(c.errHas), std::string::npos) << c.name << ": " << r.error().message();
      EXPECT_EQ(errnoOf(r.error()), EINVAL) << c.name;
    }
  }
}

TEST(ParseSet, Values) {
  auto r = parseSet("private_key=" + kKey2 + "\nlisten_port=51820\npublic_key=" + kKey +
                    "\nendpoint=[2001:db8::1]:5\nallowed_ip=10.1.2.3/8\npublic_key=" + kKey2 + "\nremove=true\n");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r->privateKey)[31], 0x0f);
  EXPECT_EQ(*r->listenPort, 51820);
  ASSERT_EQ(r->peers.size(), 2u);
  EXPECT_EQ(*r->peers[0].endpoint, "[2001:db8::1]:5");
  EXPECT_EQ(r->peers[0].allowedIPs.at(0).string(), "10.1.2.3/8");  // masked when applied
  EXPECT_TRUE(r->peers[1].remove);
}

// Whatever is wrong with a private key, the error never repeats it.
TEST(ParseSet, PrivateKeyNeverEchoed) {
  for (std::string bad : {std::string(63, 'b') + "z", std::string(66, 'b'), std::string("bbbbbbbb"),
                          std::string(64, 'b') + " "}) {
    for (std::string key : {"private_key", "preshared_key"}) {
      std::string text = (key == "preshared_key" ? "public_key=" + kKey + "\n" : "") + key + "=" + bad + "\n";
      auto r = parseSet(text);
      ASSERT_FALSE(r) << key;
      EXPECT_EQ(r.error().message().find("bbbb"), std::string::npos) << r.error().message();
    }
  }
}

TEST(FormatGet, Lines) {
  DeviceStatus st;
  st.privateKey = *parseKeyHex(kKey);
  st.listenPort = 51820;
  PeerStatus p;
  p.publicKey = *parseKeyHex(kKey2);
  p.endpoint = "192.0.2.1:5";
  p.lastHandshakeSec = 12;
  p.lastHandshakeNsec = 34;
  p.txBytes = 5;
  p.rxBytes = 6;
  p.persistentKeepalive = 25;
  p.allowedIPs = {*netip::Prefix::parse("10.0.0.0/24")};
  st.peers.push_back(p);
  EXPECT_EQ(formatGet(st), "private_key=" + kKey + "\nlisten_port=51820\npublic_key=" + std::string(62, '0') +
                               "0f\npreshared_key=" + std::string(64, '0') +
                               "\nprotocol_version=1\nendpoint=192.0.2.1:5\nlast_handshake_time_sec=12\n"
                               "last_handshake_time_nsec=34\ntx_bytes=5\nrx_bytes=6\n"
                               "persistent_keepalive_interval=25\nallowed_ip=10.0.0.0/24\n");
}

// The socket protocol: operations in a row on one connection, errno replies.
TEST(Server, OperationsOnOneConnection) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string applied;
  Handler h{[&](std::string_view t) -> base::Status {
              auto r = parseSet(t);
              if (!r) return base::fail(r.error());
              applied = t;
              return {};
            },
            [] { return base::Result<std::string>("listen_port=1\n"); }};
  std::thread srv([&] {
    Server::serveConnection(sv[1], h);
    ::close(sv[1]);
  });
  std::string req = "get=1\n\nset=1\nlisten_port=7\n\nset=1\nnope=1\n\n";
  ASSERT_EQ(write(sv[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
  shutdown(sv[0], SHUT_WR);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(sv[0], buf, sizeof buf)) > 0) got.append(buf, n);
  srv.join();
  ::close(sv[0]);
  EXPECT_EQ(got, "listen_port=1\nerrno=0\n\nerrno=0\n\nerrno=-22\n\n");
  EXPECT_EQ(applied, "listen_port=7\n");
}

// A second server for the same interface is refused, and the first one's
// socket stays where the `wg` tool finds it.
TEST(Server, SecondForTheSameInterfaceLeavesTheFirstServing) {
  char dir[] = "/tmp/uapi-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Handler h{[](std::string_view) -> base::Status { return {}; },
            [] { return base::Result<std::string>("listen_port=1\n"); }};
  auto first = Server::listen("wgtest0", h, base::Logger(), dir);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Server::listen("wgtest0", h, base::Logger(), dir);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("in use by another process"), std::string::npos) << second.error().message();

  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, (*first)->path().c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  std::string req = "get=1\n\n";
  ASSERT_EQ(write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  shutdown(c, SHUT_WR);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(c, buf, sizeof buf)) > 0) got.append(buf, n);
  ::close(c);
  EXPECT_EQ(got, "listen_port=1\nerrno=0\n\n");
  first->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vintrel::wireguard::uapi
