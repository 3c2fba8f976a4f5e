// The projections of the direct link's debug records: evidence limits, the
// truncation flags and the omission of authorization material.
#include "glove/serial/direct/broker/transport_trace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace movra {
namespace {

// Fills record structs by hand and compares the JSON that the projection functions make of them,
// so no port takes part. The bytes count up from 0 and wrap after 255, which makes a shifted or
// wrongly cut prefix show in the hex. Summaries are compared as whole objects, so an extra key
// fails them too.
Bytes bytes_of(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(DirectTransportRecords, ReadAndWriteProjections) {
  // Two lower-case digits per byte without separators; 0x0f keeps its leading zero.
  EXPECT_EQ(hex_evidence(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  struct Case {
    std::size_t size;
    bool truncated;
  };
  // 128 bytes is the last size that counts as complete.
  for (const Case& c : {Case{300, true}, Case{128, false}, Case{3, false}}) {
    // The record carries all 300 bytes in the first case, so the cut to 128 is the projection's
    // own work.
    const TransportBytesRecord record{bytes_of(c.size), c.size};
    const json::Value summary = transport_frame_summary(record);
    EXPECT_EQ(summary, json::Value({{"byte_count", c.size}, {"evidence_truncated", c.truncated}})) << c.size;
    const json::Value full = transport_frame_detail(record);
    EXPECT_EQ(full["evidence_hex"].get<std::string>(),
              hex_evidence(bytes_of(std::min<std::size_t>(c.size, 128))));
    EXPECT_EQ(full.size(), 3u);
  }
  // A line with authorization material: its length only.
  const TransportBytesRecord omitted{std::nullopt, 84};
  // Nothing was cut for length here, so the truncation flag stays false although no evidence is
  // shown.
  const json::Value expected(
      {{"byte_count", 84}, {"evidence_truncated", false}, {"authorization_material_omitted", true}});
  EXPECT_EQ(transport_frame_summary(omitted), expected);
  EXPECT_EQ(transport_frame_detail(omitted), expected);
}

TEST(DirectTransportRecords, FailureAndRejectedIdentityProjections) {
  TransportFailureRecord read_failed;
  read_failed.error = "serial read failed: gone";
  // Fields left unset produce no key at all, not a null.
  EXPECT_EQ(transport_failure_detail(read_failed), json::Value({{"error", "serial read failed: gone"}}));

  TransportFailureRecord rejected;
  rejected.byte_count = 300;
  rejected.evidence = bytes_of(128);
  rejected.reason = "malformed_stream_frame";
  // Set to false explicitly, which keeps the key in the output.
  rejected.authorization_material_omitted = false;
  const json::Value frame = transport_failure_detail(rejected);
  EXPECT_EQ(frame["evidence_truncated"], true);
  EXPECT_EQ(frame["evidence_hex"].get<std::string>().size(), 256u);
  EXPECT_EQ(frame["authorization_material_omitted"], false);
  EXPECT_EQ(frame["reason"], "malformed_stream_frame");

  for (std::size_t size : {200u, 40u}) {
    const RejectedIdentityFrameRecord record{bytes_of(std::min<std::size_t>(size, 128)), "bad id", size};
    const json::Value summary = rejected_identity_frame_summary(record);
    // The record's own error text, "bad id", is absent here and appears only in the detail.
    EXPECT_EQ(summary, json::Value({{"message_type", "id"},
                                    {"reason", "invalid_identity_frame"},
                                    {"byte_count", size},
                                    {"evidence_truncated", size > 128}}));
    const json::Value full = rejected_identity_frame_detail(record);
    EXPECT_EQ(full["evidence_hex"].get<std::string>().size(), 2 * std::min<std::size_t>(size, 128));
    EXPECT_EQ(full["error"], "bad id");
  }
}

}  // namespace
}  // namespace movra
