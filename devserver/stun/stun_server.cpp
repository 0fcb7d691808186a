#include "stun_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "netip/netip.h"
#include "relay/stream.h"

namespace vintrel::devserver {

struct StunServer::Impl {
  std::vector<int> fds;
  std::vector<std::string> addrs;
  base::EventFd stop;
  std::atomic<uint64_t> answered{0};
  std::vector<std::jthread> threads;

  ~Impl() {
    stop.set();
    for (auto& t : threads) t.join();
    for (int fd : fds) ::close(fd);
  }

  void serve(int fd) {
    uint8_t buf[2048];
    for (;;) {
      if (!relay::waitFd(fd, POLLIN, std::nullopt, stop)) return;
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n < 0 && errno != EAGAIN && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // A binding request: type 0x0001, the magic cookie.
      if (n < 20 || buf[0] != 0 || buf[1] != 1 || buf[4] != 0x21 || buf[5] != 0x12 || buf[6] != 0xA4 ||
          buf[7] != 0x42)
        continue;
      auto from = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      netip::Addr a = from.addr.unmap();
      uint8_t out[20 + 4 + 20];
      std::memcpy(out, buf, 20);
      out[0] = 0x01;
      out[1] = 0x01;
      size_t alen = a.is4() ? 4 : 16;
      size_t vlen = 4 + alen;
      out[2] = 0;
      out[3] = uint8_t(4 + vlen);
      uint8_t* v = out + 20;
      v[0] = 0x00;
      v[1] = 0x20;
      v[2] = 0;
      v[3] = uint8_t(vlen);
      v[4] = 0;
      v[5] = a.is4() ? 1 : 2;
      uint16_t port = from.port ^ 0x2112;
      v[6] = uint8_t(port >> 8);
      v[7] = uint8_t(port);
      for (size_t i = 0; i < alen; ++i) v[8 + i] = a.data()[i] ^ buf[4 + i];
      ::sendto(fd, out, 20 + 4 + vlen, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl);
      answered++;
    }
  }
};

StunServer::StunServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StunServer::~StunServer() = default;

base::Result<std::unique_ptr<StunServer>> StunServer::start(const std::vector<std::string>& listen, base::Logger log) {
  auto impl = std::make_unique<Impl>();
  for (const auto& l : listen) {
    VASSIGN(auto ap, netip::AddrPort::parse(l));
    int fd = ::socket(ap.addr.is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t sl = ap.toSockaddr(&ss);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
      int e = errno;
      if (fd >= 0) ::close(fd);
      return base::fail(base::sysError(fmt::format("stun: listen on {}", l), e));
    }
    sl = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    impl->fds.push_back(fd);
    impl->addrs.push_back(netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).string());
    log("stun: listening on {}", impl->addrs.back());
  }
  for (int fd : impl->fds) {
    auto* p = impl.get();
    impl->threads.emplace_back([p, fd] { p->serve(fd); });
  }
  return std::unique_ptr<StunServer>(new StunServer(std::move(impl)));
}

std::vector<std::string> StunServer::addresses() const { return impl_->addrs; }
uint64_t StunServer::answered() const { return impl_->answered.load(); }

}  // namespace vintrel::devserver
