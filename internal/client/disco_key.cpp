#include "client/disco_key.h"

namespace vintrel::client {

base::Result<disco::Key> ensureDiscoKey(const std::string& stateDir, State& st) {
  if (!st.discoKey.empty()) {
    if (auto k = disco::ParsePrivate(st.discoKey)) return *k;
  }
  VASSIGN(disco::Key k, disco::GenerateKey());
  st.discoKey = k.String();
  VTRY(SaveState(stateDir, st));
  return k;
}

}  // namespace vintrel::client
