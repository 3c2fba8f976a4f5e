// The test seam of the unknown-sources test: how many topic slots an
// instance holds, read without reaching into C++ from the C program.
#include <cstddef>
#include <cstdint>

#include "ffi/state/sdk_instance.hpp"

using namespace movra;
using namespace movra::ffi;

// The number of topic slots of the instance; SIZE_MAX when it cannot be read.
extern "C" std::size_t test_topic_count(std::uint64_t sdk) {
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return SIZE_MAX;
  std::shared_ptr<TopicBuffer> buffer;
  {
    auto guard = (*instance)->body().runtime().lock();
    if (!guard) return SIZE_MAX;
    buffer = guard->system().topic_buffer();
  }
  return buffer->slot_controls().size();
}
