#include "client/map_cache.h"

#include "base/files.h"
#include "client/state.h"

namespace vintrel::client {

void removeMapCache(const std::string& stateDir) { (void)base::removeFile(joinPath(stateDir, kMapCacheFile)); }

}  // namespace vintrel::client
