// Shared between the OS layer's files; not for other packages.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "dns/os_dns.h"

namespace vintrel::dns {

// Serialises every change of the OS's DNS in the process.
extern std::mutex osDNSMu;

// putBack with osDNSMu held: what was put back ("/etc/resolv.conf", "the
// resolvconf record tun.velmora0"), empty when there was no record.
base::Result<std::string> putBackLocked(const osPaths& p, const base::Logger& logf, const base::Runner& runner);

// What path is now: its kind, a link's target, its text.
resolvConfFile readResolvConfFile(const std::string& path);

// The machine's own resolv.conf while ours stands in its place, from the
// record: the file kept aside, or the link as it was with what its target
// holds now. nullopt without a record of the file way.
std::optional<resolvConfFile> keptResolvConf(const osPaths& p);

// Whether the resolv.conf in place is the one a record of the file way
// says we wrote (or one of ours a crash left); false without such a record.
bool ourResolvConfInPlace(const osPaths& p);

// `resolvconf -d name`.
base::Status deleteResolvconf(const osPaths& p, const std::string& name, const base::Runner& runner);

}  // namespace vintrel::dns
