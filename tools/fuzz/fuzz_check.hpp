#pragma once
// What the fuzz targets share: a check that stops the run with its reason
// (libFuzzer then saves the input), and the reads of an input as slices of
// input-chosen sizes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace movra::fuzz {

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// The input cut into reads: the sizes come from the input's end, the bytes
// from its front, so the fuzzer can change either without shifting the other.
inline std::vector<std::vector<std::uint8_t>> reads_of(const std::uint8_t* data, std::size_t size,
                                                       std::size_t largest) {
  FuzzedDataProvider input(data, size);
  std::vector<std::vector<std::uint8_t>> reads;
  while (input.remaining_bytes() > 0) {
    const auto n = input.ConsumeIntegralInRange<std::size_t>(1, largest);
    reads.push_back(input.ConsumeBytes<std::uint8_t>(n));
  }
  return reads;
}

}  // namespace movra::fuzz
