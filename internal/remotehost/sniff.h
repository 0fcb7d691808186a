// Sorting a connection to the host's port by its first byte: a TLS
// handshake record (0x16) or plain HTTP. The byte is looked at, not taken,
// so the TLS or HTTP layer reads the connection from its start.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace vintrel::remotehost {

using namespace std::chrono_literals;

// A connection that sends nothing for this long is closed.
inline constexpr auto kFirstByteWait = 10s;
inline constexpr unsigned char kTLSHandshake = 0x16;

enum class firstByte { tls, plain, none };

// Waits up to wait for fd's first byte: none when nothing came, the peer
// closed, the connection failed, or stopFd (an eventfd, -1 for none) was
// set.
firstByte sortConnection(int fd, base::Duration wait = kFirstByteWait, int stopFd = -1);

}  // namespace vintrel::remotehost
