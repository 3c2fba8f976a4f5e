#pragma once
// Heap allocations of one thread, for the benchmarks that report them. A
// program linking this replaces the global operator new and delete; only a
// thread that holds a live AllocationCounter is counted, so worker threads
// and the benchmark library do not blur the figure.

#include <cstdint>

namespace movra::bench {

class AllocationCounter {
 public:
  // Starts counting the calling thread's allocations from zero.
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Stops counting; the allocations counted so far.
  std::uint64_t stop() noexcept;
};

}  // namespace movra::bench
