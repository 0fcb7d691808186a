// A plain UDP transport: one IPv4 and one IPv6 socket on the listen port,
// batched with recvmmsg/sendmmsg and, where the kernel has them, UDP
// segmentation offload on send (UDP_SEGMENT) and receive (UDP_GRO).
#pragma once

#include <memory>

#include "wireguard/conn/conn.h"

namespace vintrel::wireguard::conn {

struct UDPOptions {
  bool gso = true;  // try UDP_SEGMENT on send
  bool gro = true;  // try UDP_GRO on receive
};

std::shared_ptr<Bind> newUDPBind(UDPOptions opts = {});

}  // namespace vintrel::wireguard::conn
