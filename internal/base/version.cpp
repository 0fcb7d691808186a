#include "base/version.h"

#include <cstring>

#ifndef VINTREL_VERSION
#error "VINTREL_VERSION is the build's release version (internal/base/CMakeLists.txt)"
#endif

namespace vintrel::base {

#define VERSION_MARKER "VINTREL-VERSION:"
static_assert(std::string_view(VERSION_MARKER) == kVersionMarker);
static_assert(sizeof(VINTREL_VERSION) <= kVersionFieldSize, "VINTREL_VERSION is longer than its field");

// Not const, and visible outside this file: the compiler must read the
// field at run time, so a rewritten field is what the program reports.
[[gnu::used]] char versionField[sizeof(kVersionMarker) - 1 + kVersionFieldSize] = VERSION_MARKER VINTREL_VERSION;

std::string_view programVersion() {
  const char* v = versionField + sizeof(kVersionMarker) - 1;
  return std::string_view(v, ::strnlen(v, kVersionFieldSize));
}

}  // namespace vintrel::base
