// This build's release version, the one every program reports.
#pragma once

#include <string_view>

namespace vintrel::base {

// "0.8.23", or what the build set (the CMake setting VINTREL_VERSION).
std::string_view programVersion();

// The version lies in a field of fixed size right after this marker, so
// that a build's programs can be given another version without being built
// again (the end-to-end tests make a newer release of this build that way).
inline constexpr char kVersionMarker[] = "VINTREL-VERSION:";
inline constexpr size_t kVersionFieldSize = 32;

}  // namespace vintrel::base
