// The device-health probe of the security report: whether the system's
// root file system lies on an encrypted (dm-crypt) device, and when the
// operating system's packages were last updated. Read from /proc, /sys,
// /etc/os-release and the package manager's records; a fact that can't be
// read is unknown, never an error.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"

namespace vintrel::health {

struct Facts {
  std::optional<bool> diskEncrypted;
  std::optional<base::SysTime> updatedAt;  // UTC
};

// Every path is read under this root; tests point it at a scratch tree.
extern std::string root;

Facts Collect();

// The parts, for tests.
std::optional<bool> rootEncrypted();
std::optional<base::SysTime> lastUpdate();

}  // namespace vintrel::health
