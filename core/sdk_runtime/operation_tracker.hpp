#pragma once
// Which (runtime, source) pairs the calling thread is inside an admitted
// operation on. A close that waits for the leases of its sources lets the
// lease holders' own calls on those sources through, so they can finish and
// release; and a close asked for from inside such an operation is refused
// instead of waiting for its own lease for ever.
//
// Threads: the table is per thread and needs no lock. Entries live exactly
// from enter() to leave() (or the mark's destruction) on the same thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/ids/ids.hpp"

namespace movra {

// Stable for the life of a runtime and distinct between runtimes alive at
// the same time: the runtime object's address.
using RuntimeIdentity = std::uintptr_t;

namespace operation_tracker {

// Fixed text of a tracker used again while it is being changed, which only a
// broken caller can cause.
inline constexpr std::string_view kTrackerReentered =
    "operation tracker must not be used while it is being changed";

// One counted entry of the calling thread. Move-only; leaves on destruction
// unless left before. Must end on the thread that made it.
class OperationMark {
 public:
  OperationMark(OperationMark&& other) noexcept;
  OperationMark& operator=(OperationMark&& other) noexcept;
  OperationMark(const OperationMark&) = delete;
  OperationMark& operator=(const OperationMark&) = delete;
  ~OperationMark();

  [[nodiscard]] const std::optional<SourceId>& source() const noexcept { return source_; }
  [[nodiscard]] RuntimeIdentity runtime() const noexcept { return runtime_; }

 private:
  friend OperationMark enter(RuntimeIdentity runtime, const SourceId& source);
  friend void leave(OperationMark mark);
  OperationMark(RuntimeIdentity runtime, SourceId source) : source_(std::move(source)), runtime_(runtime) {}
  void end() noexcept;

  std::optional<SourceId> source_;  // empty once left or moved from
  RuntimeIdentity runtime_ = 0;
};

// Counts the calling thread into (runtime, source).
[[nodiscard]] OperationMark enter(RuntimeIdentity runtime, const SourceId& source);
// Counts it out again; the entry goes at 0.
void leave(OperationMark mark);

// Whether the calling thread is inside an operation on (runtime, source).
[[nodiscard]] bool admits(RuntimeIdentity runtime, const SourceId& source);
// Whether it is inside an operation on the runtime and any of `sources`.
[[nodiscard]] bool admits_any(RuntimeIdentity runtime, std::span<const SourceId> sources);
// Whether it is inside an operation on any source of the runtime.
[[nodiscard]] bool holds_any(RuntimeIdentity runtime);

}  // namespace operation_tracker
}  // namespace movra
