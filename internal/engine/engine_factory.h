// The control loop's real tunnels: the user-space engine, the system
// WireGuard interface and the configuration-only file. Programs hand them
// to the control plane through its options.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "client/options.h"
#include "client/tunnel.h"

namespace vintrel::engine {

// The tunnel for one pass of the control loop.
base::Result<std::shared_ptr<client::tunnel>> newTunnel(const client::tunnelSpec& spec);

// Takes a system tunnel down with its forwarding and firewall table, or
// deletes the configuration-only file.
base::Status removeTunnel(const std::string& stateDir, const std::string& iface, bool configOnly);

// Sets both in the control plane's options.
void install(client::Options& o);

}  // namespace vintrel::engine
