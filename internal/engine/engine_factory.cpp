#include "engine/engine_factory.h"

#include "engine/engine.h"
#include "engine/kernel_forwarding.h"
#include "engine/node_table.h"
#include "engine/system_tunnel.h"

namespace vintrel::engine {

namespace {

std::shared_ptr<applier> applierFor(const std::string& stateDir, bool configOnly) {
  if (configOnly) return std::make_shared<configOnlyApplier>(stateDir);
  return std::make_shared<linuxApplier>(stateDir);
}

}  // namespace

base::Result<std::shared_ptr<client::tunnel>> newTunnel(const client::tunnelSpec& spec) {
  if (spec.system) {
    auto t = std::make_shared<systemTunnel>(applierFor(spec.stateDir, spec.configOnly), spec.logf, spec.iface,
                                            !spec.configOnly);
    t->forwarding.stateDir = spec.stateDir;
    t->names.stateDir = spec.stateDir;
    return std::shared_ptr<client::tunnel>(std::move(t));
  }
  VASSIGN(auto e, newEngine(spec.stateDir, spec.discoKey, spec.logf, spec.st));
  return std::shared_ptr<client::tunnel>(std::move(e));
}

base::Status removeTunnel(const std::string& stateDir, const std::string& iface, bool configOnly) {
  if (!configOnly) {
    kernelForwarding f{.iface = iface, .stateDir = stateDir};
    if (auto r = f.cleanUp(); !r) return r;
    // The interface goes, and with it what its rules were for; a
    // machine without nftables has none to remove.
    nodeTable t(iface);
    (void)t.close();
  }
  return applierFor(stateDir, configOnly)->Down(iface);
}

void install(client::Options& o) {
  o.NewTunnel = newTunnel;
  o.RemoveTunnel = removeTunnel;
}

}  // namespace vintrel::engine
