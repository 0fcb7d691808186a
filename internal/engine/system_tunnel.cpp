#include "engine/system_tunnel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "client/endpoints.h"
#include "client/json_file.h"
#include "engine/os_routes.h"
#include "engine/run.h"
#include "engine/wg_config.h"

namespace vintrel::engine {

base::Status withTempFile(const std::string& dir, std::string_view data,
                          const std::function<base::Status(const std::string&)>& fn) {
  VTRY(base::makeDirs(dir, 0700));
  std::string path = client::joinPath(dir, "wg-XXXXXX.conf");
  // mkstemps makes a new file with mode 0600 and never opens an existing one.
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("create temporary file in " + dir, errno));
  struct cleanup {
    std::string p;
    ~cleanup() { ::unlink(p.c_str()); }
  } remove{path};
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::fail(base::sysError("write " + path, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return base::fail(base::sysError("close " + path, errno));
  return fn(path);
}

// --- the system WireGuard interface ---

std::string linuxApplier::confPath(const std::string& iface) const { return client::joinPath(stateDir, iface + ".conf"); }

std::string linuxApplier::Describe(const std::string& iface) {
  return "WireGuard interface " + iface + " (" + confPath(iface) + ")";
}

base::Result<bool> linuxApplier::running(const std::string& iface) {
  VASSIGN(auto kind, hostNet()->linkKind(iface));
  if (!kind) return false;
  if (*kind == "wireguard") return true;
  return base::fileExists(client::joinPath(socketDir, iface + ".sock"));
}

base::Status linuxApplier::create(const std::string& iface) {
  auto net = hostNet();
  auto st = net->addLink(iface, "wireguard");
  if (st) return {};
  if (!st.error().is(ErrLinkKindUnsupported)) return st;
  if (!base::fileExists(wireguardGoPath))
    return base::failf(
        "this kernel has no WireGuard and wireguard-go is not installed (expected {}); install the wireguard-go "
        "package or use --config-only",
        wireguardGoPath);
  // wireguard-go returns once its interface and control socket exist; the
  // interface lives on after this program ends, as a system tunnel should.
  VTRY(run(wireguardGoPath, {iface}));
  VASSIGN(bool up, running(iface));
  if (!up)
    return base::failf("wireguard-go did not bring up {}; see its log with `{} -f {}` (is the name in use?)", iface,
                       wireguardGoPath, iface);
  return {};
}

base::Status linuxApplier::Apply(const std::string& iface, const std::string& full, const std::string& stripped,
                                 const std::vector<netip::Prefix>& routes,
                                 const std::optional<netip::Prefix>& address) {
  if (!base::fileExists(wgPath))
    return base::failf(
        "WireGuard tools are not installed (expected {}); install the wireguard-tools package or use --config-only",
        wgPath);
  auto net = hostNet();
  VASSIGN(bool up, running(iface));
  if (!up) {
    // An interface of that name that WireGuard doesn't answer on (its
    // wireguard-go ended) is made afresh. Making it is also how we learn
    // whether any WireGuard is there, so it comes before the file.
    VASSIGN(auto kind, net->linkKind(iface));
    if (kind) VTRY(net->deleteLink(iface));
    VTRY(create(iface));
  }
  VTRY(client::writeFileAtomic(confPath(iface), full));
  // The key travels in a private file, never on a command line.
  VTRY(withTempFile(stateDir, stripped,
                    [&](const std::string& path) { return run(wgPath, {"syncconf", iface, path}); }));
  // The stripped text has no address: it is set here, so a new own
  // address reaches a running interface too.
  if (address) VTRY(net->setAddress(iface, *address, kTunnelMTU));
  return syncRoutes(iface, routes, {});
}

base::Status linuxApplier::Down(const std::string& iface) {
  auto net = hostNet();
  VASSIGN(auto kind, net->linkKind(iface));
  if (!kind) return {};
  // wireguard-go ends by itself when its interface goes.
  return net->deleteLink(iface);
}

// --- configuration only ---

std::string configOnlyApplier::path(const std::string& iface) const { return client::joinPath(dir, iface + ".conf"); }

base::Status configOnlyApplier::Apply(const std::string& iface, const std::string& full, const std::string&,
                                      const std::vector<netip::Prefix>&, const std::optional<netip::Prefix>&) {
  return client::writeFileAtomic(path(iface), full);
}

std::string configOnlyApplier::Describe(const std::string& iface) {
  return "config only: writing " + path(iface) + " (tunnel not touched)";
}

base::Status configOnlyApplier::Down(const std::string& iface) { return base::removeFile(path(iface)); }

// --- the tunnel ---

systemTunnel::systemTunnel(std::shared_ptr<vintrel::engine::applier> a, base::Logger logf, std::string iface, bool serveNames)
    : applier(std::move(a)),
      logf(std::move(logf)),
      iface(std::move(iface)),
      serveNames(serveNames),
      names(this->iface, this->logf) {
  forwarding.iface = this->iface;
  if (!serveNames) return;
  table = std::make_unique<nodeTable>(this->iface, this->logf);
  forwarding.table = table.get();
  table->watch();
}

base::Status systemTunnel::apply(const client::State& st, const client::mapResponse& map) {
  VASSIGN(auto cfg, buildConfig(st, map, client::localNetworks()));
  std::string full = wgconf::Full(cfg);
  // Names follow every map that reaches a running interface, also one
  // whose WireGuard text is unchanged.
  struct dnsStep {
    systemTunnel* t;
    const client::mapResponse& map;
    const std::optional<netip::Prefix>& address;
    ~dnsStep() {
      if (t->serveNames && !t->applied.empty() && address) t->names.apply({}, {}, map, address->addr, {});
    }
  } dns{this, map, cfg.Address};
  if (full != applied) {
    if (applied.empty() && iface != client::kFormerDefaultInterface) {
      if (auto r = applier->Down(client::kFormerDefaultInterface); !r)
        logf("remove old tunnel {}: {}", client::kFormerDefaultInterface, r.error());
    }
    // The rule covers a new address before the interface takes it.
    std::vector<netip::Addr> mesh;
    if (meshAddr) mesh.push_back(*meshAddr);
    if (cfg.Address) mesh.push_back(cfg.Address->addr);
    if (table) table->keepMeshOnly(mesh);
    VTRY(applier->Apply(iface, full, wgconf::Stripped(cfg), peerRoutes(cfg), cfg.Address));
    applied = std::move(full);
    if (cfg.Address) meshAddr = cfg.Address->addr;
  }
  if (table && meshAddr) table->keepMeshOnly({*meshAddr});
  applyServed(map);
  return {};
}

void systemTunnel::applyServed(const client::mapResponse& map) {
  if (!serveNames) return;
  std::vector<std::string> texts;
  auto want = offeredRoutes(prefs, map, &texts);
  if (want == forwarding.served) return;
  if (auto r = forwarding.set(want); !r) {
    logf("routes: {}", r.error());
    return;
  }
  if (!want.empty()) logf("routes: forwarding traffic for {}", fmt::join(texts, ", "));
}

void systemTunnel::close(bool takeDown) {
  // The resolver lives in this process, so the OS stops asking it now.
  names.close();
  // The interface and its address stay, and so do the rules that keep
  // its address to the mesh.
  if (!takeDown) return;
  if (auto r = forwarding.set({}); !r) logf("routes: {}", r.error());
  if (table) {
    if (auto r = table->close(); !r) logf("firewall: {}", r.error());
  }
  if (auto r = applier->Down(iface); !r) logf("remove tunnel: {}", r.error());
}

std::vector<std::string> systemTunnel::endpoints(const client::State& st) {
  return client::localEndpoints(static_cast<uint16_t>(st.listenPort));
}

}  // namespace vintrel::engine
