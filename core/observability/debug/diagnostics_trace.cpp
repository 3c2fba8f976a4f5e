// The debug trace behind the diagnostics hub's recorder seam.

#include "core/observability/debug/diagnostics_trace.hpp"

#include <utility>

#include "core/observability/debug/core_projections.hpp"

namespace movra {

DebugProbe<DiagnosticEvent> diagnostic_event_probe(const DiagnosticObserverKey& key) {
  DebugContext context;
  context.sample_source = key.source;
  context.source = key.source;
  context.target = key.target;
  context.always_record = key.always_record;
  // Both projections take a DiagnosticEvent and have the same type, so swapping them would still
  // compile but exchange the two details. The full one comes first.
  return DebugProbe<DiagnosticEvent>::create(
      "diagnostics", "event_emitted", true, std::move(context),
      DebugProjection<DiagnosticEvent>(project_diagnostic_event_full),
      DebugProjection<DiagnosticEvent>(project_diagnostic_event_summary));
}

void DiagnosticEventDebugObserver::observe(DiagnosticEvent event) {
  // Moves the event into one shared, immutable object, so handing it on copies a pointer and not
  // the event.
  observer_.observe(std::make_shared<const DiagnosticEvent>(std::move(event)));
}

std::shared_ptr<DiagnosticEventObserver> DiagnosticsDebugTrace::observer(const DiagnosticObserverKey& key) {
  auto observer = recorder_.observer(diagnostic_event_probe(key));
  // An empty result turns into a null pointer and is not remembered here, so a later call tries
  // afresh.
  if (!observer) return nullptr;
  return std::make_shared<DiagnosticEventDebugObserver>(std::move(*observer));
}

std::shared_ptr<DiagnosticsTraceRecorder> diagnostics_trace_recorder(const DebugTraceRecorder& recorder) {
  // Activity is tested once, at creation; a recorder that goes inactive later is dealt with in
  // observer().
  if (!recorder.is_active()) return nullptr;
  return std::make_shared<DiagnosticsDebugTrace>(recorder);
}

}  // namespace movra
