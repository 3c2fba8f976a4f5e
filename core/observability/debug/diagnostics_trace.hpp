#pragma once
// The diagnostics hub's way into the debug trace: the hub asks for one
// observer per (source, target, always_record) and feeds it every emitted
// event of that key. The observers record "diagnostics" / "event_emitted"
// with the event's source as sample source, so the debug and info events of
// one source are sampled on one counter whatever their target, while
// warnings and errors are recorded every time.

#include <memory>

#include "core/models/diagnostics.hpp"
#include "core/observability/debug/observer.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"

namespace movra {

// The probe of the events of `key`: lossy; sample source and source = the
// key's source, target = the key's target, always_record = the key's flag;
// the full (whole event) and summary projections of a DiagnosticEvent.
[[nodiscard]] DebugProbe<DiagnosticEvent> diagnostic_event_probe(const DiagnosticObserverKey& key);

// One cached observer of the hub. Thread-safe; never waits.
class DiagnosticEventDebugObserver final : public DiagnosticEventObserver {
 public:
  explicit DiagnosticEventDebugObserver(DebugObserver<DiagnosticEvent> observer) noexcept
      : observer_(std::move(observer)) {}

  void observe(DiagnosticEvent event) override;

  [[nodiscard]] const DebugObserver<DiagnosticEvent>& observer() const noexcept { return observer_; }

 private:
  DebugObserver<DiagnosticEvent> observer_;
};

// The recorder as the hub sees it. Keeps a copy of the handle, so the
// session stays open while the hub lives (or until the SDK closes it).
class DiagnosticsDebugTrace final : public DiagnosticsTraceRecorder {
 public:
  explicit DiagnosticsDebugTrace(DebugTraceRecorder recorder) noexcept : recorder_(std::move(recorder)) {}

  // Null when the recorder gives no observer (inactive, or its session
  // manifest was not written); the hub then asks again on the next emit.
  std::shared_ptr<DiagnosticEventObserver> observer(const DiagnosticObserverKey& key) override;

  [[nodiscard]] const DebugTraceRecorder& recorder() const noexcept { return recorder_; }

 private:
  DebugTraceRecorder recorder_;
};

// What DiagnosticsHub::create takes: null for an empty recorder (no debug
// section), so the hub then keeps no observer cache at all.
[[nodiscard]] std::shared_ptr<DiagnosticsTraceRecorder> diagnostics_trace_recorder(
    const DebugTraceRecorder& recorder);

}  // namespace movra
