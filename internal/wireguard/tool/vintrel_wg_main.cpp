// vintrel-wg: runs the WireGuard engine on a TUN interface over plain UDP
// and serves the configuration protocol on /var/run/wireguard/<iface>.sock,
// so that `wg` configures and shows it like any user-space WireGuard.
//
//   vintrel-wg [--mtu N] [--no-offload] [--verbose] INTERFACE
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "wireguard/conn/udp.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/linux.h"
#include "wireguard/uapi/server.h"

using namespace vintrel;
using namespace vintrel::wireguard;

namespace {

int usage() {
  std::fputs("usage: vintrel-wg [--mtu N] [--no-offload] [--verbose] INTERFACE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int mtu = 1420;
  bool offload = true, verbose = false;
  std::string iface;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--mtu" && i + 1 < argc) {
      mtu = std::atoi(argv[++i]);
      if (mtu < 576 || mtu > 65535) {
        std::fputs("vintrel-wg: --mtu takes a value from 576 to 65535\n", stderr);
        return 2;
      }
    } else if (a == "--no-offload") {
      offload = false;
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (iface.empty()) {
      iface = a;
    } else {
      return usage();
    }
  }
  if (iface.empty()) return usage();

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto out = [](std::string_view level) {
    return base::Logger([level](std::string_view s) { fmt::print(stderr, "{}: {}\n", level, s); });
  };
  device::Logger log;
  log.errorf = out("ERROR");
  if (verbose) log.verbosef = out("DEBUG");

  auto tunDev = tun::createTUN(iface, mtu, tun::LinuxOptions{offload});
  if (!tunDev) {
    fmt::print(stderr, "vintrel-wg: {}\n", tunDev.error());
    return 1;
  }
  auto bind = conn::newUDPBind(conn::UDPOptions{offload, offload});
  auto dev = std::make_unique<device::Device>(*tunDev, bind, log);
  uapi::Handler h{[&](std::string_view t) { return dev->ipcSet(t); }, [&] { return dev->ipcGet(); }};
  auto srv = uapi::Server::listen(iface, h, log.errorf);
  if (!srv) {
    fmt::print(stderr, "vintrel-wg: {}\n", srv.error());
    dev->close();
    return 1;
  }
  if (auto s = dev->up(); !s) {
    fmt::print(stderr, "vintrel-wg: {}\n", s.error());
    (*srv)->close();
    dev->close();
    return 1;
  }
  fmt::print(stderr, "vintrel-wg: {} is running; configure it with wg\n", iface);
  int sig = 0;
  sigwait(&sigs, &sig);
  fmt::print(stderr, "vintrel-wg: shutting down\n");
  (*srv)->close();
  dev->close();
  return 0;
}
