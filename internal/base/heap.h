// Giving freed heap memory back to the system after a burst.
#pragma once

#include <malloc.h>

namespace vintrel::base {

// Returns the free pages of glibc's heap. A sanitizer build allocates from
// the sanitizer's own heap and never sets glibc's up, so trimming it there
// would read an arena that does not exist: nothing to do.
inline void trimHeap() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

}  // namespace vintrel::base
