#pragma once
// Debug observers: a prepared debug tap for one payload type. Built once
// from a probe (the module gate checked, the sample counter found, the
// projector made), then every observed value costs an acquire, at most one
// atomic add for the sample rule, a sequence number and one queue offer. The
// value travels by shared reference; nothing is copied, serialized or
// projected on the observing thread.
//
// Direct samples, topic slot observers and the diagnostics hub's observers
// all go through here, so they share the sample counters and the rule: with
// a sample rate N the N-th, 2N-th ... value of a key (module, event, sample
// source) is recorded unless the probe is always_record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/observability/debug/payload.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/projector.hpp"
#include "core/observability/debug/recorder.hpp"

namespace movra {

template <class P>
class DebugObserver {
 public:
  DebugObserver(std::shared_ptr<DebugTraceRuntime> trace_runtime, DebugSampleCounter sample_counter,
                std::shared_ptr<const TypedDebugProjector<P>> projector, bool always_record,
                bool lossy) noexcept
      : trace_runtime_(std::move(trace_runtime)),
        sample_counter_(std::move(sample_counter)),
        projector_(std::move(projector)),
        always_record_(always_record),
        lossy_(lossy) {}

  // Observers are owned by one holder; only moved into place.
  DebugObserver(DebugObserver&&) noexcept = default;
  DebugObserver& operator=(DebugObserver&&) noexcept = default;
  DebugObserver(const DebugObserver&) = delete;
  DebugObserver& operator=(const DebugObserver&) = delete;

  // Turns the value into one queued record, or drops it: after the
  // recorder's close has begun (the counter untouched), when the sample rule
  // leaves it out (no sequence number taken), or when a lossy offer finds
  // the queue full (counted as dropped, its sequence reported as a gap).
  // Reports nothing to the caller, which may be a publisher holding its
  // slot's publication lock.
  void observe(std::shared_ptr<const P> value) const noexcept {
    try {
      std::optional<DebugTraceSubmission> submission = DebugTraceRecorder::acquire(trace_runtime_);
      if (!submission) return;
      DebugTraceRuntime& runtime = *trace_runtime_;
      if (!always_record_ && runtime.sample_rate) {
        const std::uint64_t n = sample_counter_->fetch_add(1, std::memory_order_acq_rel) + 1;
        if (n % *runtime.sample_rate != 0) return;
      }
      QueuedDebugRecord record{DebugPayload::share<P>(std::move(value)), projector_,
                               DebugTraceRecorder::next_sequence(runtime)};
      if (lossy_) {
        DebugTraceRecorder::try_submit(runtime, std::move(record));
      } else {
        DebugTraceRecorder::submit(runtime, std::move(record));
      }
      // The submission ends here, releasing the close that may wait for it.
    } catch (...) {
      // Only a lock poisoned by a failed writer can stop an offer; the
      // session has recorded that failure already, and the value is lost.
    }
  }

  // Same runtime and counter (by identity), same flags, and equal module,
  // event, source and target texts. Projections are not compared.
  [[nodiscard]] bool eq(const DebugObserver& other) const noexcept {
    return trace_runtime_ == other.trace_runtime_ && always_record_ == other.always_record_ &&
           lossy_ == other.lossy_ && sample_counter_ == other.sample_counter_ &&
           projector_->module() == other.projector_->module() &&
           projector_->event() == other.projector_->event() &&
           projector_->source() == other.projector_->source() &&
           projector_->target() == other.projector_->target();
  }
  [[nodiscard]] bool operator==(const DebugObserver& other) const noexcept { return eq(other); }

  [[nodiscard]] const std::shared_ptr<DebugTraceRuntime>& trace_runtime() const noexcept {
    return trace_runtime_;
  }
  [[nodiscard]] const DebugSampleCounter& sample_counter() const noexcept { return sample_counter_; }
  [[nodiscard]] const std::shared_ptr<const TypedDebugProjector<P>>& projector() const noexcept {
    return projector_;
  }
  [[nodiscard]] bool always_record() const noexcept { return always_record_; }
  [[nodiscard]] bool lossy() const noexcept { return lossy_; }

 private:
  std::shared_ptr<DebugTraceRuntime> trace_runtime_;
  DebugSampleCounter sample_counter_;
  std::shared_ptr<const TypedDebugProjector<P>> projector_;
  bool always_record_;
  bool lossy_;
};

template <class P>
std::optional<DebugObserver<P>> DebugTraceRecorder::observer(DebugProbe<P> probe) const {
  if (!runtime_) return std::nullopt;
  const std::string_view module = probe.module ? std::string_view(*probe.module) : std::string_view();
  if (!runtime_->records_module(module)) return std::nullopt;
  const std::string_view event = probe.event ? std::string_view(*probe.event) : std::string_view();
  // Made even for always_record probes, so every path of one key shares it.
  DebugSampleCounter counter = runtime_->sample_counter(module, event, probe.context.sample_source);
  const bool always_record = probe.context.always_record;
  const bool lossy = probe.lossy;
  auto projector = TypedDebugProjector<P>::from_probe(std::move(probe));
  return DebugObserver<P>(runtime_, std::move(counter), std::move(projector), always_record, lossy);
}

}  // namespace movra
