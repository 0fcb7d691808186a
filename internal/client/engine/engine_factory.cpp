#include "client/engine/engine_factory.h"

#include "client/engine/engine.h"
#include "client/engine/kernel_forwarding.h"
#include "client/engine/node_table.h"
#include "client/engine/system_tunnel.h"
#include "client/tunnel.h"

namespace vintrel::client {

namespace {

std::shared_ptr<applier> applierFor(const std::string& stateDir, bool configOnly) {
  if (configOnly) return std::make_shared<configOnlyApplier>(stateDir);
  return std::make_shared<linuxApplier>(stateDir);
}

}  // namespace

void installEngines() {
  newTunnel = [](const tunnelSpec& spec) -> base::Result<std::shared_ptr<tunnel>> {
    if (spec.system) {
      auto t = std::make_shared<systemTunnel>(applierFor(spec.stateDir, spec.configOnly), spec.logf, spec.iface,
                                              !spec.configOnly);
      t->forwarding.stateDir = spec.stateDir;
      t->names.stateDir = spec.stateDir;
      return std::shared_ptr<tunnel>(std::move(t));
    }
    VASSIGN(auto e, newEngine(spec.stateDir, spec.discoKey, spec.logf, spec.st));
    return std::shared_ptr<tunnel>(std::move(e));
  };
  removeTunnel = [](const std::string& stateDir, const std::string& iface, bool configOnly) -> base::Status {
    if (!configOnly) {
      kernelForwarding f{.iface = iface, .stateDir = stateDir};
      if (auto r = f.cleanUp(); !r) return r;
      // The interface goes, and with it what its rules were for; a
      // machine without nftables has none to remove.
      nodeTable t(iface);
      (void)t.close();
    }
    return applierFor(stateDir, configOnly)->Down(iface);
  };
}

}  // namespace vintrel::client
