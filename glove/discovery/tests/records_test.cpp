// The JSON an application reads from glove discovery, and the debug forms.

#include "glove/discovery/records.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace movra {
namespace {

// Fixes the exact text that discovery entries produce, as JSON for applications and as a debug
// form for diagnostics. The sample builders give one identified direct glove, one failed port and
// one receiver peer, and the tests share them, so a changed sample value must also be changed in
// the expected strings. JSON is checked for single entries and for whole results, in compact and
// pretty layout. The last test checks that equality looks inside the nested records.
GloveDeviceInfo sample_info() {
  return GloveDeviceInfo{
      .canonical_sn = "GL-001",
      .device_type = "glove",
      .model = "OrvixGlove Lite",
      .firmware_version = "1.2.3",
      .hand = GloveSide::Right,
      .hand_source = "fuse",
  };
}

DiscoveredGlove identified_direct() {
  return DiscoveredGlove{
      .port = "COM3", .hand = GloveSide::Right, .sn = "GL-001", .device_info = sample_info()};
}

// The quotes in the message are deliberate input: both the JSON and the debug form have to escape
// them.
DiscoveredGlove failed_entry() {
  return DiscoveredGlove{
      .port = "COM7",
      .error = GloveDiscoveryIssue{GloveDiscoveryIssueCode::PortBusy, "port \"COM7\" is busy"}};
}

// Stream id 2 and receiver RX-9 appear in the debug form but not in the JSON, which writes only
// port, hand, sn and error.
DiscoveredGlove receiver_peer() {
  return DiscoveredGlove{.port = "COM5",
                         .hand = GloveSide::Left,
                         .sn = "route-a",
                         .receiver = DiscoveredReceiverPeer{"RX-9", "route-a", 2}};
}

TEST(DiscoveryIssueCode, JsonAndDebugTexts) {
  struct Case {
    GloveDiscoveryIssueCode code;
    const char* json;
    const char* debug;
  };
  // Each code has two spellings: the upper-case one is part of the JSON that applications read,
  // the other appears in debug texts.
  const Case cases[] = {
      {GloveDiscoveryIssueCode::PortBusy, "PORT_BUSY", "PortBusy"},
      {GloveDiscoveryIssueCode::PermissionDenied, "PERMISSION_DENIED", "PermissionDenied"},
      {GloveDiscoveryIssueCode::DeviceDisconnected, "DEVICE_DISCONNECTED", "DeviceDisconnected"},
      {GloveDiscoveryIssueCode::IdentityTimeout, "IDENTITY_TIMEOUT", "IdentityTimeout"},
      {GloveDiscoveryIssueCode::ProtocolError, "PROTOCOL_ERROR", "ProtocolError"},
      {GloveDiscoveryIssueCode::IoError, "IO_ERROR", "IoError"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_text(c.code), c.json);
    EXPECT_EQ(debug_name(c.code), c.debug);
  }
}

TEST(DiscoveredGloveJson, EntryForms) {
  struct Case {
    const char* name;
    DiscoveredGlove entry;
    const char* json;
  };
  const Case cases[] = {
      // Identified direct glove: error null, nothing of the device information leaks.
      {"direct", identified_direct(), R"({"port":"COM3","hand":"right","sn":"GL-001","error":null})"},
      // Failed entry: hand and sn null, error object with code first; the message is escaped.
      {"failed", failed_entry(),
       R"({"port":"COM7","hand":null,"sn":null,"error":{"code":"PORT_BUSY","message":"port \"COM7\" is busy"}})"},
      // Peer behind a receiver: the route name is the sn, its side the hand.
      {"peer", receiver_peer(), R"({"port":"COM5","hand":"left","sn":"route-a","error":null})"},
      // Unavailable route: the issue itself is never written.
      {"route issue",
       DiscoveredGlove{
           .port = "COM5",
           .error = GloveDiscoveryIssue{GloveDiscoveryIssueCode::ProtocolError, "route unavailable"},
           .receiver_issue = DiscoveredReceiverIssue{"RX-9", "route-b"}},
       R"({"port":"COM5","hand":null,"sn":null,"error":{"code":"PROTOCOL_ERROR","message":"route unavailable"}})"},
  };
  for (const Case& c : cases) {
    // A new writer for each row, so that text() holds this entry alone.
    json::TextWriter out;
    c.entry.write_json(out);
    EXPECT_EQ(out.text(), c.json) << c.name;
  }
}

TEST(DiscoveredGloveJson, ResultIsAnArrayInResultOrder) {
  // An empty result is still an array, not null or an empty string.
  EXPECT_EQ(discovery_result_json({}), "[]");
  const std::vector<DiscoveredGlove> result{failed_entry(), identified_direct()};
  EXPECT_EQ(
      discovery_result_json(result),
      R"([{"port":"COM7","hand":null,"sn":null,"error":{"code":"PORT_BUSY","message":"port \"COM7\" is busy"}},)"
      R"({"port":"COM3","hand":"right","sn":"GL-001","error":null}])");
  // The pretty layout indents by two spaces a level, puts a space after each colon and ends
  // without a newline.
  EXPECT_EQ(
      discovery_result_json(std::vector<DiscoveredGlove>{receiver_peer()}, json::TextWriter::Layout::Pretty),
      "[\n  {\n    \"port\": \"COM5\",\n    \"hand\": \"left\",\n    \"sn\": \"route-a\",\n"
      "    \"error\": null\n  }\n]");
}

TEST(DiscoveryRecordsDebug, ListsFieldsInDeclarationOrder) {
  // A plain field prints its bare value, as in hand: Right. In a DiscoveredGlove the same hand is
  // optional and prints as Some(...) or None.
  EXPECT_EQ(sample_info().debug(),
            R"(GloveDeviceInfo { canonical_sn: "GL-001", device_type: "glove", model: "OrvixGlove Lite", )"
            R"(firmware_version: "1.2.3", hand: Right, hand_source: "fuse" })");
  EXPECT_EQ(failed_entry().debug(),
            R"(DiscoveredGlove { port: "COM7", hand: None, sn: None, )"
            R"(error: Some(GloveDiscoveryIssue { code: PortBusy, message: "port \"COM7\" is busy" }), )"
            R"(receiver: None, receiver_issue: None, device_info: None })");
  EXPECT_EQ(
      receiver_peer().debug(),
      R"(DiscoveredGlove { port: "COM5", hand: Some(Left), sn: Some("route-a"), error: None, )"
      R"(receiver: Some(DiscoveredReceiverPeer { receiver_sn: "RX-9", route_name: "route-a", stream_id: 2 }), )"
      R"(receiver_issue: None, device_info: None })");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma between the two initialisers would split the macro argument.
  EXPECT_EQ((DiscoveredReceiverIssue{"RX-9", "route-b"}.debug()),
            R"(DiscoveredReceiverIssue { receiver_sn: "RX-9", route_name: "route-b" })");
  // Looks only for the start of the nested record, since its full text is checked at the top of
  // this test.
  EXPECT_NE(identified_direct().debug().find("device_info: Some(GloveDeviceInfo { canonical_sn: \"GL-001\""),
            std::string::npos);
}

TEST(DiscoveryRecordsEquality, EveryFieldCounts) {
  EXPECT_EQ(identified_direct(), identified_direct());
  DiscoveredGlove other_info = identified_direct();
  // The changed value sits inside an optional member. Comparing only whether device information is
  // present would still call the two entries equal; the same holds for the stream id below.
  other_info.device_info->hand_source = "switch";
  EXPECT_NE(other_info, identified_direct());
  DiscoveredGlove other_stream = receiver_peer();
  other_stream.receiver->stream_id = 3;
  EXPECT_NE(other_stream, receiver_peer());
}

}  // namespace
}  // namespace movra
