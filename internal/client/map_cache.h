// The offline copy of the last network map ("lastmap.json").
#pragma once

#include <string>

namespace vintrel::client {

// Deletes the offline copy; every failure, a missing file included, is
// ignored.
void removeMapCache(const std::string& stateDir);

}  // namespace vintrel::client
