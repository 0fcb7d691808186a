// vintrel-devrelay: test tooling. Runs the development relay server and STUN
// server on their own, for the end-to-end tests and the demo.
//
//   vintrel-devrelay --listen IP:PORT [--cert FILE --key FILE] --secret TEXT
//                    [--stun IP:PORT,IP:PORT] [--no-udp] [--fault NAME,...]
//   vintrel-devrelay ticket --secret TEXT NODEKEYHEX
//
// Faults: refuse-upgrade, drop-after-welcome, withhold-acks, malformed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devserver/relay/relay_server.h"
#include "devserver/stun/stun_server.h"

using namespace std::chrono_literals;
namespace dev = vintrel::devserver;

namespace {
std::atomic<bool> stop{false};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string x;
  while (std::getline(ss, x, ','))
    if (!x.empty()) out.push_back(x);
  return out;
}

void line(const std::string& s) {
  std::fprintf(stdout, "%s\n", s.c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  std::string listen, cert, key, secret, stun, faults;
  bool noUDP = false, ticketCmd = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--listen") listen = val();
    else if (a == "--cert") cert = val();
    else if (a == "--key") key = val();
    else if (a == "--secret") secret = val();
    else if (a == "--stun") stun = val();
    else if (a == "--fault") faults = val();
    else if (a == "--no-udp") noUDP = true;
    else if (a == "ticket") ticketCmd = true;
    else rest.push_back(a);
  }
  if (secret.empty()) {
    std::fprintf(stderr, "vintrel-devrelay: --secret is required\n");
    return 2;
  }
  if (ticketCmd) {
    if (rest.size() != 1 || rest[0].size() != 64) {
      std::fprintf(stderr, "vintrel-devrelay: ticket needs one node key of 64 hex digits\n");
      return 2;
    }
    dev::NodeKey k;
    for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(std::stoul(rest[0].substr(2 * i, 2), nullptr, 16));
    line(dev::makeRelayTicket(secret, k));
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { stop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  auto log = vintrel::base::Logger([](std::string_view s) { line(std::string(s)); });
  std::unique_ptr<dev::RelayServer> relay;
  if (!listen.empty()) {
    dev::RelayOptions o;
    o.listen = listen;
    o.certFile = cert;
    o.keyFile = key;
    o.offerUDP = !noUDP;
    o.log = log;
    o.checkTicket = [secret](std::string_view t) { return dev::checkRelayTicket(secret, t); };
    auto r = dev::RelayServer::start(std::move(o));
    if (!r) {
      std::fprintf(stderr, "vintrel-devrelay: %s\n", r.error().what());
      return 1;
    }
    relay = std::move(*r);
    for (const auto& f : split(faults)) {
      if (f == "refuse-upgrade") relay->faults().refuseUpgrade = true;
      else if (f == "drop-after-welcome") relay->faults().dropAfterWelcome = true;
      else if (f == "withhold-acks") relay->faults().withholdAcks = true;
      else if (f == "malformed") relay->faults().malformedFrames = true;
      else {
        std::fprintf(stderr, "vintrel-devrelay: unknown fault %s\n", f.c_str());
        return 2;
      }
    }
    line("relay listening on " + relay->url());
  }
  std::unique_ptr<dev::StunServer> stunSrv;
  if (!stun.empty()) {
    auto s = dev::StunServer::start(split(stun), log);
    if (!s) {
      std::fprintf(stderr, "vintrel-devrelay: %s\n", s.error().what());
      return 1;
    }
    stunSrv = std::move(*s);
  }
  while (!stop) std::this_thread::sleep_for(100ms);
  return 0;
}
