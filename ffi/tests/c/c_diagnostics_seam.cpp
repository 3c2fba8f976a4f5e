// The test seam of the C programs that look at an instance's retained
// diagnostics: how many there are of one code and the size of the largest
// one as JSON, the form in which the hub keeps and hands them on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/writer.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "ffi/state/sdk_instance.hpp"

// The retained diagnostics of `code`; the largest one's JSON size goes to
// *largest. 0 for an unknown handle.
extern "C" std::size_t test_retained_diagnostics(std::uint64_t sdk, const char* code, std::size_t* largest) {
  *largest = 0;
  auto instance = movra::ffi::resolve_sdk_handle(sdk);
  if (!instance) return 0;
  auto guard = (*instance)->body().runtime().lock();
  if (!guard) return 0;
  std::size_t count = 0;
  for (const auto& sample : guard->system().diagnostics().retained_events()) {
    if (sample->value->code != code) continue;
    ++count;
    *largest = std::max(*largest, movra::json::to_compact(sample->value->serialize()).size());
  }
  return count;
}

// The retained diagnostics of `code` as JSON, separated by blanks, into `out` (cut
// to `capacity` - 1 bytes, NUL-terminated); how many there are. 0 for an
// unknown handle.
extern "C" std::size_t test_retained_diagnostic_texts(std::uint64_t sdk, const char* code, char* out,
                                                      std::size_t capacity) {
  if (capacity > 0) out[0] = '\0';
  auto instance = movra::ffi::resolve_sdk_handle(sdk);
  if (!instance || capacity == 0) return 0;
  auto guard = (*instance)->body().runtime().lock();
  if (!guard) return 0;
  std::size_t count = 0;
  std::string texts;
  for (const auto& sample : guard->system().diagnostics().retained_events()) {
    if (sample->value->code != code) continue;
    ++count;
    texts += movra::json::to_compact(sample->value->serialize());
    texts += ' ';
  }
  const std::size_t length = std::min(texts.size(), capacity - 1);
  std::copy_n(texts.data(), length, out);
  out[length] = '\0';
  return count;
}
