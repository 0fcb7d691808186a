// Binds the control loop's tunnel factory to the real tunnels: the
// user-space engine, the system WireGuard interface and the
// configuration-only file. Programs call it once at start.
#pragma once

namespace vintrel::client {

void installEngines();

}  // namespace vintrel::client
