// The node's disco key, kept in the state.
#pragma once

#include <string>

#include "base/error.h"
#include "client/state.h"
#include "disco/disco.h"

namespace vintrel::client {

// The state's disco key; when it is missing or unreadable a new one is made
// and the state saved at once (a save failure is returned with the key).
base::Result<disco::Key> ensureDiscoKey(const std::string& stateDir, State& st);

}  // namespace vintrel::client
