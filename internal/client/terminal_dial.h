// The dial of a remote terminal session through the coordination server.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "terminal/terminal.h"

namespace vintrel::client {

// Reads "state.json" afresh and dials the session's relay connection with
// its server URL and node token: the state's read error, "not logged in"
// without a node token, or terminal::Dial's result unchanged.
base::Result<std::unique_ptr<terminal::Conn>> DialTerminal(const base::Context& ctx, const std::string& stateDir,
                                                           const std::string& sessionId);

}  // namespace vintrel::client
