// The identity frames a direct link records, through a broker on the glove
// simulator: the summary and full forms of an accepted frame, and the
// refused answer to an "id" request.
#include "glove/serial/direct/broker/identity_trace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

constexpr const char* kTracedSource = "glove.g1.right";

// Gives the keys in the object's own iteration order. The expected lists below are alphabetical,
// so they hold because the JSON objects here iterate with sorted keys.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The "device" records of one "id" exchange at `detail`, in file order.
std::vector<json::Value> device_records(testing::GloveSimulator& sim, const std::string& detail) {
  // A new folder for each call keeps the records of an earlier exchange out of the result,
  // although the callers may pass the same simulator again.
  platform::testing::TemporaryFolder folder;
  DebugConfig config;
  config.modules = {"device"};
  config.detail = detail;
  const DebugTraceRecorder recorder = DebugTraceRecorder::create(config, folder.path());
  {
    // The inner block bounds the broker's life: it is shut down and destroyed before the recorder
    // is closed and the files are read.
    auto endpoint = std::make_unique<SystemSerialEndpoint>(sim.port_path());
    EXPECT_TRUE(endpoint->open());
    DirectGloveBroker broker = DirectGloveBroker::spawn(std::move(endpoint), std::nullopt,
                                                        DirectTransportDebugContext{kTracedSource, recorder});
    (void)broker.handle().request(GloveCommand::Id, "id", std::chrono::seconds(1));
    // The reply to the request is thrown away, since a refused answer is a valid case here and the
    // callers judge only what was recorded.
    EXPECT_TRUE(broker.shutdown());
  }
  recorder.close();
  std::vector<json::Value> records;
  // The search is recursive, so it depends on the file name alone and not on how the recorder
  // arranges its subfolders.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
    if (entry.path().filename() != "device.jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      // A line that is not JSON fails the test but does not end the loop, so the records after it
      // are still collected.
      auto record = json::parse(line);
      EXPECT_TRUE(record) << line;
      if (record) records.push_back(std::move(*record));
    }
  }
  return records;
}

TEST(DirectIdentityRecords, AnAcceptedFrameAtEachDetailLevel) {
  struct Case {
    std::string detail;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"summary", {"canonical_sn", "device_type", "hand", "message_type"}},
      {"full",
       {"canonical_sn", "device_type", "firmware_version", "hand", "hand_source", "message_type", "model"}},
  };
  testing::GloveSimulator sim;
  for (const Case& c : cases) {
    const auto records = device_records(sim, c.detail);
    // Must stop the test on a mismatch, because the next line indexes the first record.
    ASSERT_EQ(records.size(), 1u) << c.detail;
    const json::Value& record = records[0];
    EXPECT_EQ(record["event"], "identity_frame") << c.detail;
    EXPECT_EQ(keys_of(record["fields"]), c.keys) << c.detail;
    EXPECT_EQ(record["fields"]["canonical_sn"], "OGM-SIM-0001");
    EXPECT_EQ(record["fields"]["hand"], "right");
    EXPECT_EQ(record["fields"]["message_type"], "id");
  }
  // Empty texts stay empty strings.
  const json::Value empty = project_identity_frame(GloveDeviceInfo{});
  EXPECT_EQ(empty["model"], "");
  // A default GloveDeviceInfo projects the left hand, so "left" by itself does not show that a
  // glove reported its side.
  EXPECT_EQ(empty["hand"], "left");
}

TEST(DirectIdentityRecords, ARefusedAnswerToIdIsRecordedAsRejected) {
  testing::GloveSimulator sim;
  // The line feed is a separate ordinary literal, since an escape inside a raw string would stay
  // two characters.
  sim.set_answer("id", R"({"type":"id","sn":5})"
                       "\n");
  const auto records = device_records(sim, "full");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "identity_frame_rejected");
  EXPECT_EQ(records[0]["fields"]["reason"], "invalid_identity_frame");
  const std::string answer = R"({"type":"id","sn":5})";
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the evidence begins with the hex of the answer. Anything after that prefix is left unchecked.
  EXPECT_EQ(
      records[0]["fields"]["evidence_hex"].get<std::string>().rfind(
          hex_evidence(ByteView(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())), 0),
      0u);
  EXPECT_TRUE(records[0]["fields"].contains("error"));
}

}  // namespace
}  // namespace movra
