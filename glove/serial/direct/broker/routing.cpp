// Routing of the direct glove's lines and frames, and the answers of the
// pending control request.

#include "glove/serial/direct/broker/routing.hpp"

#include <string>
#include <utility>

#include "core/json/reader.hpp"
#include "glove/decoder/decoder.hpp"
#include "glove/serial/direct/broker/identity_trace.hpp"

namespace movra {

namespace {

using Kind = GloveStreamMessage::Kind;

std::string line_text(const DirectStreamItem::JsonLine& line) {
  return std::string(line.bytes.begin(), line.bytes.end());
}

// The epoch is stamped at routing time, not when the item is read. The acquire load pairs with the
// increment made when TelemetryOn is acknowledged.
void queue_telemetry(DirectStreamItem item, RoutingTarget& target) {
  target.queues.offer_telemetry(
      DirectTelemetryItem{std::move(item), target.telemetry_epoch.load(std::memory_order_acquire)});
}

// Fails the pending request with what arrived instead of its answer.
void take_pending_request(PendingSlot& pending, std::string actual) {
  // The callers check for a pending request first, so this throws only if that rule is broken.
  if (!pending) throw InvariantFailure("strict control response requires a pending request");
  const GloveCommand command = pending->command;
  answer_pending(pending, std::unexpected(GloveControlError(GloveControlError::UnexpectedResponse{
                              std::string(wire_name(command)), std::move(actual)})));
}

bool answers(const GloveStreamMessage& message, GloveCommand command) {
  switch (message.kind()) {
    case Kind::DeviceInfo:
      return command == GloveCommand::Id;
    case Kind::FactoryStatus:
      return command == GloveCommand::FactoryStatus;
    case Kind::Error: {
      const auto& error = *message.get_if<GloveDeviceErrorResponse>();
      // An error that names no command fits whichever request is pending. A name that maps to no
      // known command compares as empty and fits none.
      return !error.command || glove_command_from_wire_name(*error.command) == command;
    }
    case Kind::FactoryResponse:
      return message.get_if<GloveCommandResponse>()->command == wire_name(command);
    case Kind::Ack:
      return message.get_if<GloveCommandAck>()->command == wire_name(command);
    case Kind::Pose:
    case Kind::Status:
    case Kind::Diagnostic:
      return false;
  }
  return false;
}

// Settles a parsed control message: it completes the pending request, fails it, or is reported as
// unexpected. When an ack for another command arrives, Tolerant reports a code and leaves the
// request waiting, while the other modes end the request with UnexpectedResponse.
void route_control_response(GloveStreamMessage message, RoutingTarget& target, RoutingMode mode,
                            MonotonicClock::time_point now) {
  // An answer that comes after the deadline is too late even for its own
  // request: the requester has been told it timed out.
  expire_pending(target.pending, now);
  if (!target.pending) {
    target.queues.offer_code(DirectTrafficCode::UnexpectedControlResponse);
    return;
  }
  const GloveCommand command = target.pending->command;
  const auto* error = message.get_if<GloveDeviceErrorResponse>();
  // This must come before the check below, because answers() accepts an error without a command.
  // In Tolerant mode such an error goes on and becomes DeviceRejected for the pending command.
  if (mode != RoutingMode::Tolerant && error != nullptr && !error->command) {
    take_pending_request(target.pending, message.debug());
    return;
  }
  if (!answers(message, command)) {
    if (mode == RoutingMode::Tolerant) {
      target.queues.offer_code(DirectTrafficCode::UnexpectedControlResponse);
    } else {
      take_pending_request(target.pending, message.debug());
    }
    return;
  }
  if (command == GloveCommand::TelemetryOn && message.kind() == Kind::Ack) {
    // Before the reply: every item routed after the requester learns that
    // telemetry is on carries the new epoch.
    target.telemetry_epoch.fetch_add(1, std::memory_order_acq_rel);
  }
  // `error` points into `message`, so the message may be moved only after this branch has been
  // left behind.
  if (error != nullptr) {
    std::optional<GloveCommand> named;
    if (error->command) named = glove_command_from_wire_name(*error->command);
    answer_pending(target.pending, std::unexpected(GloveControlError(GloveControlError::DeviceRejected{
                                       named.value_or(command), error->code, error->message})));
    return;
  }
  answer_pending(target.pending, DirectControlReply(std::move(message)));
}

// Handles a line the typed parser refused. Returns true when the line was neither a pose nor
// recognisable as a response to the pending request, and false when it was one of these.
bool route_refused_line(const std::string& text, DirectStreamItem item, const GloveProtocolParseError& fault,
                        RoutingTarget& target, RoutingMode mode) {
  if (auto plain = json::parse(text); plain && plain->is_object()) {
    const json::Value* t = json::find_member(*plain, "t");
    if (t != nullptr && t->is_string() && t->get_ref<const std::string&>() == "pose") {
      queue_telemetry(std::move(item), target);
      return false;
    }
  }
  // The request ends here with the parser's message rather than waiting for its deadline. For
  // example, a pending Id gets MalformedResponse from a refused line whose type is "id".
  if (target.pending && match_control_response(target.pending->command, text)) {
    if (target.debug != nullptr && target.pending->command == GloveCommand::Id) {
      record_rejected_identity_frame(target.debug->recorder, target.debug->source, text, fault.message);
    }
    answer_pending(target.pending,
                   std::unexpected(GloveControlError(GloveControlError::MalformedResponse{fault.message})));
    return false;
  }
  // Only this mode charges an unrelated bad line to the pending request. In the others the request
  // stays pending and the line becomes a MalformedMessage code.
  if (mode == RoutingMode::StrictSynchronised && target.pending) {
    answer_pending(target.pending,
                   std::unexpected(GloveControlError(GloveControlError::MalformedResponse{fault.message})));
    return true;
  }
  target.queues.offer_code(DirectTrafficCode::MalformedMessage);
  return true;
}

}  // namespace

// The slot is emptied before the reply is sent, so a requester that wakes at once does not find
// its old request still there. A second call finds the slot empty and does nothing, and a refused
// reply still ends the request.
void answer_pending(PendingSlot& pending, DirectControlReply reply) {
  if (!pending) return;
  PendingControlRequest request = std::move(*pending);
  pending.reset();
  (void)request.reply.try_send(std::move(reply));
}

void expire_pending(PendingSlot& pending, MonotonicClock::time_point now) {
  // The deadline itself counts as expired: with a deadline of 100, a request survives at 99 and
  // times out at 100.
  if (!pending || now < pending->deadline) return;
  const GloveCommand command = pending->command;
  answer_pending(pending, std::unexpected(GloveControlError(GloveControlError::CommandTimeout{command})));
}

// Looks only at `type` and `cmd` in the raw JSON, so a response whose other fields are too broken
// for the typed parser can still be tied to its request.
bool match_control_response(GloveCommand command, std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* type = json::find_member(*parsed, "type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& kind = type->get_ref<const std::string&>();
  const json::Value* cmd = json::find_member(*parsed, "cmd");
  if (kind == "id") return command == GloveCommand::Id;
  if (kind == "ack" || kind == "factory") {
    return cmd != nullptr && cmd->is_string() &&
           glove_command_from_wire_name(cmd->get_ref<const std::string&>()) == command;
  }
  if (kind == "error") {
    // A missing `cmd` fits any command, but one that is present and not a string fits none.
    if (cmd == nullptr) return true;
    return cmd->is_string() && glove_command_from_wire_name(cmd->get_ref<const std::string&>()) == command;
  }
  return false;
}

bool route_stream_item(DirectStreamItem item, RoutingTarget target, RoutingMode mode,
                       MonotonicClock::time_point now) {
  const auto* line = item.json_line();
  if (line == nullptr) {
    // A snapshot frame (malformed markers never get here).
    if (item.snapshot() != nullptr) queue_telemetry(std::move(item), target);
    return false;
  }
  // Nearly every line is a pose line of the glove's fixed shape: it is
  // passed on without building the document the receive thread decodes
  // again anyway.
  if (is_fixed_shape_pose_line(
          std::string_view(reinterpret_cast<const char*>(line->bytes.data()), line->bytes.size()))) {
    queue_telemetry(std::move(item), target);
    return false;
  }
  // `line` points into `item`, so the text is copied out before the item can be moved. The item
  // stays whole and can still be passed on with its original bytes.
  const std::string text = line_text(*line);
  auto parsed = parse_glove_stream_message(text);
  if (!parsed) return route_refused_line(text, std::move(item), parsed.error(), target, mode);

  switch (parsed->kind()) {
    case Kind::Pose:
      // Passed on as received: the receive thread decodes it.
      queue_telemetry(std::move(item), target);
      return false;
    // Status goes out whether or not a request is pending, and never touches that request.
    case Kind::Status:
      target.queues.offer_status(
          std::move(std::get<GloveStreamMessage::Status>(parsed->value).notification.message));
      return false;
    case Kind::Diagnostic:
      // Outside Tolerant mode a diagnostic line uses up the pending request, which fails with the
      // line's debug text as what arrived.
      if (!target.pending || mode == RoutingMode::Tolerant) {
        target.queues.offer_code(DirectTrafficCode::UnknownMessage);
      } else {
        take_pending_request(target.pending, parsed->debug());
      }
      return false;
    case Kind::DeviceInfo:
      // Recorded before routing because the message is moved below. This way identity frames that
      // nobody asked for, or that come too late, are recorded too.
      if (target.debug != nullptr) {
        record_identity_frame(target.debug->recorder, target.debug->source,
                              *parsed->get_if<GloveDeviceInfo>());
      }
      route_control_response(std::move(*parsed), target, mode, now);
      return false;
    case Kind::FactoryResponse:
    case Kind::FactoryStatus:
    case Kind::Ack:
    case Kind::Error:
      route_control_response(std::move(*parsed), target, mode, now);
      return false;
  }
  return false;
}

}  // namespace movra
