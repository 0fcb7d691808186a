// Shared between the OS layer's files; not for other packages.
#pragma once

#include <mutex>
#include <string>

#include "dns/os_dns.h"

namespace vintrel::dns {

// Serialises every change of the OS's DNS in the process.
extern std::mutex osDNSMu;

// putBack with osDNSMu held: what was put back ("/etc/resolv.conf", "the
// resolvconf record tun.velmora0"), empty when there was no record.
base::Result<std::string> putBackLocked(const osPaths& p, const base::Logger& logf, const base::Runner& runner);

// `resolvconf -d name`.
base::Status deleteResolvconf(const osPaths& p, const std::string& name, const base::Runner& runner);

}  // namespace vintrel::dns
