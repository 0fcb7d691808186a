// The Linux TUN device: /dev/net/tun with IFF_VNET_HDR, so the kernel can
// hand over TCP and UDP super-packets (TSO/USO) that the reader splits into
// segments, and take coalesced TCP packets on write (GRO).
#pragma once

#include <memory>
#include <string>

#include "wireguard/tun/tun.h"

namespace vintrel::wireguard::tun {

struct LinuxOptions {
  bool offload = true;  // ask for TSO/USO and coalesce on write
};

// Creates (or attaches to) the TUN interface `name`, sets its MTU and
// brings it up.
base::Result<std::shared_ptr<Device>> createTUN(const std::string& name, int mtu, LinuxOptions opts = {});

}  // namespace vintrel::wireguard::tun
