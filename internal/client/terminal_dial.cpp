#include "client/terminal_dial.h"

#include "client/service_calls.h"
#include "client/state.h"

namespace vintrel::client {

base::Result<std::unique_ptr<terminal::Conn>> DialTerminal(const base::Context& ctx, const std::string& stateDir,
                                                           const std::string& sessionId) {
  VASSIGN(auto st, LoadState(stateDir));
  if (!st.exists || st.value.nodeToken.empty()) return base::fail(ErrNotLoggedIn);
  return terminal::Dial(ctx, st.value.serverUrl, st.value.nodeToken, sessionId);
}

}  // namespace vintrel::client
