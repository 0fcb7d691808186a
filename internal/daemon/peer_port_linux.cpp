#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "daemon/handoff_wire.h"
#include "daemon/peer_port.h"
#include "http/socket.h"
#include "http/sorter.h"

namespace vintrel::daemon {

namespace {

// The paths the service answers itself.
constexpr std::string_view kServicePaths[] = {"/drop/v0", "/clip/v0"};
// What a refused request sent is taken in, so that closing with it unread
// doesn't cost the client the answer.
constexpr size_t kLingerBytes = 64 << 10;

// The answer to a connection refused for want of a place to look at it.
constexpr std::string_view kPeerBusy = "this computer is taking too many connections at once: try again in a moment";

// A connection's source address as text, the key of its share of the slots.
std::string sourceOf(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

std::string noAppText(const std::string& machine) {
  return fmt::format("remote desktop isn't available: the Velmora app isn't running on {}", machine);
}

std::string appBusyText(const std::string& machine) {
  return fmt::format(
      "remote desktop isn't available: the Velmora app on {} isn't taking connections right now: try again in a "
      "moment",
      machine);
}

std::string unavailableAnswer(std::string_view why) {
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}\n",
      why.size() + 1, why);
}

void answerUnavailable(int c, std::string_view why) {
  if (http::detail::sendLastWords(c, unavailableAnswer(why))) http::detail::takeUnread(c, kLingerBytes);
  // Whatever happens to other copies of the descriptor, the connection ends.
  ::shutdown(c, SHUT_RDWR);
}

portOwner whoseConnection(std::string_view b) {
  if (b.empty()) return portOwner::undecided;
  if (uint8_t(b[0]) == http::detail::kTLSHandshake) return portOwner::app;
  size_t eol = b.find('\n');
  if (eol == std::string_view::npos) return b.size() >= kPeerSniffBytes ? portOwner::app : portOwner::undecided;
  std::string_view line = b.substr(0, eol);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return portOwner::app;
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  std::string_view path = target.substr(0, target.find('?'));
  for (auto p : kServicePaths)
    if (path == p) return portOwner::service;
  return portOwner::app;
}

struct peerPort::impl {
  Options o;
  std::unique_ptr<http::Sorter> sorter;

  // A decided connection to its owner; never waits, so the one thread
  // that sorts everyone's connections goes on at once.
  void deliver(int c, portOwner owner, const std::string& source) {
    if (owner == portOwner::service) return o.server->serve(c);
    if (o.handOff && o.handOff(c, source)) return;
    std::string name = o.machineName ? o.machineName() : std::string("this computer");
    sorter->answer(c, unavailableAnswer(o.appHeldBack && o.appHeldBack() ? appNotAllowedText(name) : noAppText(name)));
  }
};

base::Result<std::unique_ptr<peerPort>> peerPort::listen(Options o) {
  VASSIGN(auto hp, http::splitHostPort(o.addr));
  VASSIGN(int fd, http::detail::listenTCP(hp.first, hp.second, o.device));
  // Peers speak first: a connection that says nothing is never accepted.
  int wait = int(std::chrono::duration_cast<std::chrono::seconds>(kPeerHeaderWait).count());
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);
  uint16_t port = http::detail::localEndpoint(fd).port;
  auto i = std::make_shared<impl>();
  i->o = std::move(o);
  http::Sorter::Options so;
  so.most = kPeerMaxSniffing;
  so.perSource = kPeerMaxSniffingPerSource;
  so.own = i->o.own;
  so.othersMost = kPeerMaxSniffingOthers;
  so.wait = kPeerHeaderWait;
  so.peek = kPeerSniffBytes;
  so.decide = [](std::string_view first) {
    switch (whoseConnection(first)) {
      case portOwner::undecided: return -1;
      case portOwner::service: return int(portOwner::service);
      case portOwner::app: return int(portOwner::app);
    }
    return -1;
  };
  so.deliver = [p = i.get()](int c, int owner, const std::string& source) { p->deliver(c, portOwner(owner), source); };
  so.refusal = [](std::string_view) { return unavailableAnswer(kPeerBusy); };
  auto sorter = http::Sorter::start(std::move(so));
  if (!sorter) {
    ::close(fd);
    return base::fail(std::move(sorter).error());
  }
  i->sorter = std::move(*sorter);
  i->sorter->listen(fd, [](const sockaddr_storage& from) { return sourceOf(from); });
  return std::unique_ptr<peerPort>(new peerPort(i, port));
}

void peerPort::close() {
  if (impl_ && impl_->sorter) impl_->sorter->close();
}

peerPort::~peerPort() { close(); }

}  // namespace vintrel::daemon
