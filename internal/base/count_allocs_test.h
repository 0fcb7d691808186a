// Counts a test program's allocations: include it in exactly one file of
// the program, which defines countThisAllocation() (asked on the allocating
// thread, so it can look at thread-local state or the thread's name).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vintrel::testing {
bool countThisAllocation();
inline std::atomic<uint64_t> gAllocs{0};
}  // namespace vintrel::testing

// Every allocation of the program goes through these; gcc cannot see that
// the replaced pair matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (vintrel::testing::countThisAllocation()) vintrel::testing::gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
