// The counting operator new of the benchmarks.
#include "bench/support/allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
// Replaces the global operator new and delete with malloc and free, and counts allocations while
// an AllocationCounter has the flag set. Flag and count are per thread, so no locking is needed.
thread_local bool count_allocations = false;
thread_local std::uint64_t allocations = 0;

void* counted_allocate(std::size_t size) {
  if (count_allocations) ++allocations;
  // malloc(0) may return null, which would be mistaken for running out of memory.
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace movra::bench {

AllocationCounter::AllocationCounter() {
  allocations = 0;
  count_allocations = true;
}

AllocationCounter::~AllocationCounter() { count_allocations = false; }

// The count is kept, so a second call returns the same number.
std::uint64_t AllocationCounter::stop() noexcept {
  count_allocations = false;
  return allocations;
}

}  // namespace movra::bench
