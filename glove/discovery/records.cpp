// Texts, JSON and debug forms of the discovery result records.

#include "glove/discovery/records.hpp"

#include "core/errors/debug_format.hpp"

namespace movra {

// Turns discovery records into JSON for applications and into debug texts. The JSON path runs from
// discovery_result_json through write_discovery_result_json to write_json for each entry, all
// appending to one writer. The debug path nests instead: DiscoveredGlove::debug calls the debug of
// each record it holds and puts the results into its own text. The issue codes have a separate
// spelling for each path, so a new code needs a case in both switches.
std::string_view to_text(GloveDiscoveryIssueCode code) noexcept {
  switch (code) {
    case GloveDiscoveryIssueCode::PortBusy:
      return "PORT_BUSY";
    case GloveDiscoveryIssueCode::PermissionDenied:
      return "PERMISSION_DENIED";
    case GloveDiscoveryIssueCode::DeviceDisconnected:
      return "DEVICE_DISCONNECTED";
    case GloveDiscoveryIssueCode::IdentityTimeout:
      return "IDENTITY_TIMEOUT";
    case GloveDiscoveryIssueCode::ProtocolError:
      return "PROTOCOL_ERROR";
    case GloveDiscoveryIssueCode::IoError:
      return "IO_ERROR";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new enumerator is not handled.
  return "IO_ERROR";
}

std::string_view debug_name(GloveDiscoveryIssueCode code) noexcept {
  switch (code) {
    case GloveDiscoveryIssueCode::PortBusy:
      return "PortBusy";
    case GloveDiscoveryIssueCode::PermissionDenied:
      return "PermissionDenied";
    case GloveDiscoveryIssueCode::DeviceDisconnected:
      return "DeviceDisconnected";
    case GloveDiscoveryIssueCode::IdentityTimeout:
      return "IdentityTimeout";
    case GloveDiscoveryIssueCode::ProtocolError:
      return "ProtocolError";
    case GloveDiscoveryIssueCode::IoError:
      return "IoError";
  }
  return "IoError";
}

std::string GloveDiscoveryIssue::debug() const {
  return diag::record("GloveDiscoveryIssue", {
                                                 {"code", std::string(debug_name(code))},
                                                 {"message", diag::text(message)},
                                             });
}

std::string DiscoveredReceiverPeer::debug() const {
  // std::to_string promotes the 8-bit stream_id to int, so 7 prints as the digit 7 and not as a
  // character.
  return diag::record("DiscoveredReceiverPeer", {
                                                    {"receiver_sn", diag::text(receiver_sn)},
                                                    {"route_name", diag::text(route_name)},
                                                    {"stream_id", std::to_string(stream_id)},
                                                });
}

std::string DiscoveredReceiverIssue::debug() const {
  return diag::record("DiscoveredReceiverIssue", {
                                                     {"receiver_sn", diag::text(receiver_sn)},
                                                     {"route_name", diag::text(route_name)},
                                                 });
}

namespace {

// Calls form only when a value is present, so the callbacks need no empty check; a left hand gives
// Some(Left).
template <typename T, typename Form>
std::string optional_form(const std::optional<T>& value, Form form) {
  return value ? diag::tuple("Some", form(*value)) : std::string("None");
}

}  // namespace

// All four keys are written for every entry, with null for an absent value, so a reader can count
// on finding them. The writer takes calls in document order: each key directly before its value,
// and each begin matched by its end.
void DiscoveredGlove::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("port").string(port);
  out.key("hand");
  if (hand) {
    out.string(to_text(*hand));
  } else {
    out.null();
  }
  out.key("sn");
  if (sn) {
    out.string(*sn);
  } else {
    out.null();
  }
  out.key("error");
  if (error) {
    out.begin_object();
    // This is the to_text spelling, such as PORT_BUSY, where the debug form shows PortBusy.
    out.key("code").string(to_text(error->code));
    out.key("message").string(error->message);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
}

// Shows all seven fields, including the three that the JSON leaves out, which helps when a
// receiver route is the matter.
std::string DiscoveredGlove::debug() const {
  return diag::record(
      "DiscoveredGlove",
      {
          {"port", diag::text(port)},
          {"hand", optional_form(hand, [](GloveSide s) { return std::string(debug_name(s)); })},
          {"sn", diag::optional_text(sn)},
          {"error", optional_form(error, [](const GloveDiscoveryIssue& e) { return e.debug(); })},
          {"receiver", optional_form(receiver, [](const DiscoveredReceiverPeer& r) { return r.debug(); })},
          {"receiver_issue",
           optional_form(receiver_issue, [](const DiscoveredReceiverIssue& r) { return r.debug(); })},
          {"device_info", optional_form(device_info, [](const GloveDeviceInfo& d) { return d.debug(); })},
      });
}

// Writes into the caller's writer, so the array can also sit inside a larger document. An empty
// result gives an empty array.
void write_discovery_result_json(json::TextWriter& out, std::span<const DiscoveredGlove> result) {
  out.begin_array();
  for (const DiscoveredGlove& entry : result) {
    entry.write_json(out);
  }
  out.end_array();
}

std::string discovery_result_json(std::span<const DiscoveredGlove> result, json::TextWriter::Layout layout) {
  json::TextWriter out(layout);
  write_discovery_result_json(out, result);
  // The text is taken only after the array has been closed, and the local writer is not used
  // again.
  return out.take();
}

}  // namespace movra
