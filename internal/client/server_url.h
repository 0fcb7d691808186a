// Which coordination-server URLs the node talks to.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vintrel::client {

// https only (certificate and host name are always checked); plain http
// only when the host is a loopback address, for tests and demos on one
// machine.
base::Status checkServerURL(std::string_view url);

}  // namespace vintrel::client
