#pragma once
// Small helpers shared by the update and runner code of the SDK runtime: how
// source lists compare, the epoch snapshot a wait compares against, and the
// runtime error a failed before-execute preparation turns into. Internal to
// this folder.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/errors/sdk_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "core/sdk_runtime/scopes.hpp"
#include "core/system/before_execute.hpp"

namespace movra::drive {

// Same identifiers in the same order: the same sources in another order are
// another request.
[[nodiscard]] inline bool same_sources(std::span<const SourceId> a, std::span<const SourceId> b) {
  return std::ranges::equal(a, b, [](const SourceId& x, const SourceId& y) { return x.text() == y.text(); });
}

// Whether every source of `runner` is in `allowed`; an empty list on either
// side never is.
[[nodiscard]] inline bool runner_inside(std::span<const SourceId> runner, std::span<const SourceId> allowed) {
  if (runner.empty() || allowed.empty()) return false;
  return std::ranges::all_of(runner, [&](const SourceId& source) {
    return std::ranges::any_of(allowed, [&](const SourceId& other) { return other.text() == source.text(); });
  });
}

// Each source, in order, with its current epoch (0 without an entry).
[[nodiscard]] inline std::vector<std::pair<SourceId, std::uint64_t>> epoch_snapshot(
    const SourceEpochTable& epochs, std::span<const SourceId> sources) {
  std::vector<std::pair<SourceId, std::uint64_t>> out;
  out.reserve(sources.size());
  for (const SourceId& source : sources) {
    const auto found = epochs.find(source);
    out.emplace_back(source, found == epochs.end() ? 0 : found->second);
  }
  return out;
}

[[nodiscard]] inline SdkRuntimeError before_execute_error(const BeforeExecuteError& error) {
  if (const auto* message = error.get_if<BeforeExecuteError::Message>()) {
    return SdkRuntimeError::BeforeExecute{message->message};
  }
  return SdkRuntimeError::BeforeExecutePanicked{};
}

// The longest single sleep of a wait. The wait re-checks everything after
// each sleep, so a far next due time (a task with a huge period) is reached
// in several sleeps, and the conversion to nanoseconds can never overflow.
inline constexpr double kMaxWaitSliceSeconds = 3600.0;

// `remaining` seconds (finite or not, above the due threshold) as one sleep,
// rounded up so a sleep never ends just short of the due time and spins.
[[nodiscard]] inline std::chrono::nanoseconds wait_slice(double remaining) {
  const double bounded = std::min(remaining, kMaxWaitSliceSeconds);
  return std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(bounded));
}

}  // namespace movra::drive
