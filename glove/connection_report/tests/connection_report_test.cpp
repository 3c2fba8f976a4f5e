// The connection report of each link kind: the diagnostic's members, an
// unknown port left out, and the "devices" list of a real debug session.
#include "glove/connection_report/connection_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

// Holds the glove's identity fixed so that only the port, the generation and the reconnect flag
// vary. Both tests rely on the shared source "glove.a.left": in the second one it makes two
// reports count as the same device.
ConnectionEvent direct_glove(std::optional<std::string_view> port, std::uint64_t generation, bool reconnect) {
  return ConnectionEvent::device_connected("glove.a.left", "SN1", "glove", "max", "1.2.3", "left", "device",
                                           port, generation, reconnect);
}

// Sends one event at a time to a hub, with a null recorder, so only the diagnostic half of the
// report runs here.
TEST(ConnectionReportTest, EachKindReportsItsMembersInKeyOrder) {
  struct Case {
    ConnectionEvent event;
    const char* code;
    const char* source;
    const char* fields;
  };
  // The first two cases differ only in port, generation and reconnect. The second shows that an
  // absent port drops the "port" key altogether instead of writing null, and that reconnect turns
  // "initial_connect" into "reconnect".
  const Case cases[] = {
      {direct_glove("/dev/ttyACM0", 1, false), "device_connected", "glove.a.left",
       R"({"canonical_sn":"SN1","connection_generation":1,"device_type":"glove","firmware_version":"1.2.3",)"
       R"("hand":"left","hand_source":"device","model":"max","port":"/dev/ttyACM0","reason":"initial_connect",)"
       R"("source":"glove.a.left","transport_type":"serial"})"},
      {direct_glove(std::nullopt, 3, true), "device_connected", "glove.a.left",
       R"({"canonical_sn":"SN1","connection_generation":3,"device_type":"glove","firmware_version":"1.2.3",)"
       R"("hand":"left","hand_source":"device","model":"max","reason":"reconnect","source":"glove.a.left",)"
       R"("transport_type":"serial"})"},
      {ConnectionEvent::receiver_connected("0123456789ABCDEF", std::nullopt, 2, true), "receiver_connected",
       "receiver:0123456789ABCDEF",
       R"({"connection_generation":2,"reason":"reconnect","receiver_sn":"0123456789ABCDEF",)"
       R"("source":"receiver:0123456789ABCDEF","transport_type":"receiver_usb"})"},
      {ConnectionEvent::glove_peer_connected("glove.a.right", "R1", "right", "0123456789ABCDEF", "R1", 7, 1,
                                             false),
       "glove_peer_connected", "glove.a.right",
       R"({"canonical_sn":"R1","connection_generation":1,"hand":"right","reason":"initial_connect",)"
       R"("receiver_sn":"0123456789ABCDEF","route_name":"R1","source":"glove.a.right","stream_id":7,)"
       R"("transport_type":"receiver_peer"})"},
  };
  for (const auto& c : cases) {
    // A fresh buffer and hub for each case, so the single retained event can only come from this
    // report.
    auto buffer = TopicBuffer::create(16).value();
    DiagnosticsHub hub = DiagnosticsHub::create(buffer);
    report_connection_installed(c.event, nullptr, &hub);
    const auto events = hub.retained_events();
    // Has to be an ASSERT, because the next statement indexes the first event.
    ASSERT_EQ(events.size(), 1U) << c.code;
    const DiagnosticEvent& event = *events[0]->value;
    EXPECT_EQ(event.level, DiagnosticLevel::Info);
    EXPECT_EQ(event.code, c.code);
    EXPECT_EQ(event.message, "connection installed");
    EXPECT_EQ(event.source, c.source);
    // Comparing the compact text as a whole fails on an extra, missing or reordered member, not
    // just on a wrong value.
    EXPECT_EQ(json::to_compact(json::Value(event.fields)), c.fields);
    // The trace fields leave "event" out, so the kind's name is checked on identity_fields
    // directly.
    EXPECT_EQ(identity_fields(c.event)["event"], c.code);
  }
}

// Makes three reports for two devices, with a null hub. The glove is reported twice and must end
// up as one entry.
TEST(ConnectionReportTest, TheSessionSummaryListsEachConnectionAtItsLatestGeneration) {
  platform::testing::TemporaryFolder home;
  const auto recorder = DebugTraceRecorder::create(DebugConfig{{}, "summary", std::nullopt}, home.path());
  ASSERT_TRUE(recorder.is_active());
  report_connection_installed(ConnectionEvent::receiver_connected("SN", "/dev/r", 1, false), &recorder,
                              nullptr);
  report_connection_installed(direct_glove(std::nullopt, 1, false), &recorder, nullptr);
  report_connection_installed(direct_glove("/dev/g", 2, true), &recorder, nullptr);
  // The file is searched for only after the recorder has gone idle and closed, so all three
  // reports have been handled by then.
  recorder.wait_idle();
  recorder.close();

  std::optional<std::filesystem::path> summary;
  // The test does not fix the session's folder, so it looks for the summary by file name at any
  // depth below the temporary home.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (entry.path().filename() == "summary.json") summary = entry.path();
  }
  ASSERT_TRUE(summary);
  std::ifstream in(*summary, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  // The glove's port comes from its second report, since the first had none, and its count is 2.
  // It is listed before the receiver although it was reported later, which agrees with the order
  // of the session keys.
  EXPECT_EQ(
      json::to_compact((*parsed)["devices"]),
      R"([{"canonical_sn":"SN1","connection_count":2,"device_type":"glove","event":"device_connected",)"
      R"("firmware_version":"1.2.3","hand":"left","hand_source":"device","model":"max","port":"/dev/g",)"
      R"("source":"glove.a.left","transport_type":"serial"},)"
      R"({"connection_count":1,"event":"receiver_connected","port":"/dev/r","receiver_sn":"SN",)"
      R"("source":"receiver:SN","transport_type":"receiver_usb"}])");
}

}  // namespace
}  // namespace movra
