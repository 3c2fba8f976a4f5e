#pragma once
// Where one item of the direct glove's stream goes: the telemetry or status
// queue of the receive side, the one pending control request (as its answer
// or its failure), or nowhere with a traffic code saying what was dropped.
// Runs on the broker thread only; never blocks, never waits for the
// receive side.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "glove/serial/direct/broker/channel_ends.hpp"
#include "glove/serial/direct/broker/queue.hpp"
#include "glove/serial/direct/broker/transport_trace.hpp"
#include "glove/serial/direct/control/control_error.hpp"
#include "glove/serial/direct/protocol.hpp"
#include "glove/zorp/stream.hpp"

namespace movra {

using MonotonicClock = std::chrono::steady_clock;

// What a control request's requester receives: the message that answered its
// command, or why it never will.
using DirectControlReply = std::expected<GloveStreamMessage, GloveControlError>;

// How strictly the link reads what it did not ask for.
enum class RoutingMode : std::uint8_t {
  // A running connection: stray answers are counted and dropped, the request
  // keeps waiting for its own.
  Tolerant,
  // A probing broker before its first line that was not reported malformed.
  StrictUnsynchronised,
  // A probing broker after it: anything that is not the answer fails the
  // request, so a probe of the wrong device ends at once.
  StrictSynchronised,
};

// The one control request whose line was written and whose answer has not
// come. Owned by the broker thread.
struct PendingControlRequest {
  ChannelSender<DirectControlReply> reply;
  MonotonicClock::time_point deadline;
  GloveCommand command = GloveCommand::Id;
  // Shared with the requester: set while only unreadable bytes came.
  std::shared_ptr<std::atomic<bool>> malformed_frame;
};

using PendingSlot = std::optional<PendingControlRequest>;

// Answers `pending` (when there is one) and empties the slot. A requester
// that has gone away loses the answer; nothing else changes.
void answer_pending(PendingSlot& pending, DirectControlReply reply);

// When a request is pending and `now` is at or past its deadline: empties
// the slot and answers CommandTimeout with its command.
void expire_pending(PendingSlot& pending, MonotonicClock::time_point now);

// Whether a line the message parser refused still looks like the answer to
// `command` (a "type" naming it), so that its fault is the request's.
[[nodiscard]] bool match_control_response(GloveCommand command, std::string_view line);

// What routing changes: the pending slot, the epoch (only incremented) and
// the queues (only appended to); and where identity frames, accepted or
// refused, are recorded (none: not at all).
struct RoutingTarget {
  std::atomic<std::uint64_t>& telemetry_epoch;
  PendingSlot& pending;
  DirectBrokerQueueSenders& queues;
  const DirectTransportDebugContext* debug = nullptr;
};

// Routes one JSON line or snapshot frame (malformed markers are the broker
// loop's). True when the item was reported malformed: traffic code 1, or a
// pending request failed in StrictSynchronised mode for a line that matched
// nothing. `now` is the instant expiry is judged by.
bool route_stream_item(DirectStreamItem item, RoutingTarget target, RoutingMode mode,
                       MonotonicClock::time_point now = MonotonicClock::now());

}  // namespace movra
