#pragma once
// Where a callback worker reports a subscriber's failing callback. The
// diagnostics hub of an SDK instance is the one implementation in the
// system; the topic bus only needs to hand it an event, so it depends on this
// interface instead of on the hub (which itself subscribes to a topic).

#include <memory>

#include "core/models/diagnostics.hpp"

namespace movra {

class DiagnosticsSink {
 public:
  virtual ~DiagnosticsSink() = default;

  // Takes the event over and publishes it. Called on callback worker
  // threads, possibly several at once, so implementations are thread-safe.
  // An implementation that can fail keeps the failure to itself: reporters
  // have nowhere better to send it. An exception escaping here ends the
  // reporting worker's thread.
  virtual void emit(DiagnosticEvent event) = 0;
};

// A copy of the hub as each subscription keeps it. May be null, in which
// case failure reports are dropped (useful for subscribers that have no hub
// yet, such as tests of the bus itself).
using DiagnosticsHubHandle = std::shared_ptr<DiagnosticsSink>;

}  // namespace movra
