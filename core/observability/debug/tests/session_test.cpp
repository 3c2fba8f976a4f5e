/*
 * Checks what a session leaves on disk: its directory name, the manifest written at the start, the
 * summary written by close, and the access rights of all of it. Both JSON documents go through a
 * temporary file that takes the place of the target, so a failed write leaves the earlier content
 * intact. A fixed wall clock makes directory names predictable where a test needs a collision.
 * Failed starts and failed summaries must show up in the runtime's last error and as one console
 * line, not as exceptions.
 */
#include "core/observability/debug/session.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/observability/debug/tests/test_support.hpp"
#include "platform/testing/file_faults.hpp"

namespace movra {
namespace {

using debug_test::DataHomeTest;
using debug_test::FixedWallClock;
using debug_test::read_file;
using debug_test::sorted_entries;
using debug_test::write_file;

// Keeps the order of iteration, so the comparisons below also fix the order of the keys.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(DebugSessionDirName, SecondsNineDigitNanosAndProcessId) {
  // 3,000,000,005 ns is 3 s and 5 ns; the nanoseconds are padded to nine digits, which keeps names
  // from the same second in time order when sorted as text.
  EXPECT_EQ(debug_session_dir_name_for(3'000'000'005, 7), "session-3-000000005-7");
  EXPECT_EQ(debug_session_dir_name_for(1'700'000'000'123'456'789, 42), "session-1700000000-123456789-42");
  // A clock before the epoch gives zeros in both parts, not a minus sign in the name.
  EXPECT_EQ(debug_session_dir_name_for(-5, 7), "session-0-000000000-7");

  // Never destroyed: another thread may read the clock while it is installed.
  static const FixedWallClock clock(3'000'000'005);
  const platform::ScopedClockOverride override(clock);
  const auto name = debug_session_dir_name("/data/logs");
  // The time comes from the installed clock, while the process id is the real one.
  EXPECT_EQ(name.name, "session-3-000000005-" + std::to_string(debug_process_id()));
  EXPECT_EQ(name.directory, std::filesystem::path("/data/logs") / name.name);
}

class WriteSessionJsonFile : public DataHomeTest {};

TEST_F(WriteSessionJsonFile, PrettyTwoSpacesWithoutTrailingNewlineAndReplacesTheTarget) {
  write_file(data_root_ / "doc.json", "old");
  // The keys are given out of order and come out sorted. Empty arrays and objects stay on one
  // line, and 1.0 keeps its fraction.
  const json::Value doc = json::Value::parse(R"({"b":[],"a":{"x":1.0,"y":[1]},"c":{}})");
  ASSERT_TRUE(write_session_json_file(data_root_, "doc.json", doc).has_value());
  EXPECT_EQ(
      read_file(data_root_ / "doc.json"),
      "{\n  \"a\": {\n    \"x\": 1.0,\n    \"y\": [\n      1\n    ]\n  },\n  \"b\": [],\n  \"c\": {}\n}");
  // The target is the only entry, so no temporary file stays behind after a successful write.
  EXPECT_EQ(sorted_entries(data_root_), std::vector<std::string>{"doc.json"});
}

TEST_F(WriteSessionJsonFile, ALeftoverTemporaryFileFailsTheWriteAndIsDeleted) {
  write_file(data_root_ / "doc.json", "old");
  // This is the name that the writer uses for its own temporary file. It must not exist yet, so
  // the write ends with EEXIST before the target is touched.
  write_file(data_root_ / "doc.json.tmp", "leftover");
  const auto written = write_session_json_file(data_root_, "doc.json", json::Value::object());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, EEXIST);
  EXPECT_EQ(read_file(data_root_ / "doc.json"), "old");
  // The leftover is removed although the write failed; otherwise every later write would fail the
  // same way.
  EXPECT_EQ(sorted_entries(data_root_), std::vector<std::string>{"doc.json"});
  // The next write goes through.
  EXPECT_TRUE(write_session_json_file(data_root_, "doc.json", json::Value::object()).has_value());
  EXPECT_EQ(read_file(data_root_ / "doc.json"), "{}");
}

TEST_F(WriteSessionJsonFile, AMissingDirectoryIsAnError) {
  // The function does not create the directory, and it reports the failure as a result.
  EXPECT_FALSE(
      write_session_json_file(data_root_ / "missing", "doc.json", json::Value::object()).has_value());
}

class DebugTraceSessionFiles : public DataHomeTest {};

TEST_F(DebugTraceSessionFiles, ManifestAndCompleteSummaryOfAQuietSession) {
  const auto recorder = make_recorder();
  const auto dir = session_dir(recorder);
  EXPECT_EQ(dir.parent_path(), logs_dir());
  // The manifest is already there when the recorder is handed out, so it can be read while the
  // session is open.
  EXPECT_TRUE(recorder.runtime()->manifest_written.load());

  const json::Value manifest = debug_test::parse_json(read_file(dir / "manifest.json"));
  EXPECT_EQ(keys_of(manifest), (std::vector<std::string>{"detail", "modules", "process_id", "schema_version",
                                                         "session_id", "started_at_unix_ns"}));
  EXPECT_EQ(manifest["detail"], "summary");
  EXPECT_EQ(manifest["modules"],
            json::Value::parse(R"(["delivery","diagnostics","input","runtime","system"])"));
  EXPECT_EQ(manifest["process_id"], debug_process_id());
  EXPECT_EQ(manifest["schema_version"], 1u);
  EXPECT_EQ(manifest["session_id"], recorder.runtime()->session_id);
  EXPECT_TRUE(manifest["started_at_unix_ns"].is_number_unsigned());

  recorder.close();
  // No module file exists, because a module without records gets none.
  EXPECT_EQ(sorted_entries(dir), (std::vector<std::string>{"manifest.json", "summary.json"}));
  const std::string text = read_file(dir / "summary.json");
  EXPECT_NE(text.back(), '\n');
  const json::Value summary = debug_test::parse_json(text);
  // These nine keys are the fixed ones; sections from session items are added among them, as the
  // last test shows.
  EXPECT_EQ(keys_of(summary),
            (std::vector<std::string>{"closed_at_unix_ns", "dropped_record_count", "gap_ranges", "last_error",
                                      "partial", "persisted_record_count", "schema_version", "session_id",
                                      "status"}));
  EXPECT_EQ(summary["status"], "complete");
  EXPECT_EQ(summary["partial"], false);
  EXPECT_EQ(summary["last_error"], nullptr);
  EXPECT_EQ(summary["gap_ranges"], json::Value::array());
  EXPECT_EQ(summary["dropped_record_count"], 0u);
  EXPECT_EQ(summary["persisted_record_count"], 0u);
  // Equality is allowed, since a short session can start and close on the same clock reading.
  EXPECT_GE(summary["closed_at_unix_ns"].get<std::uint64_t>(),
            manifest["started_at_unix_ns"].get<std::uint64_t>());
  EXPECT_TRUE(console_->writes().empty());
}

// The files hold the user's whole configuration: nobody else may read them
// (nor list the sessions), whatever the common creation mask would allow.
TEST_F(DebugTraceSessionFiles, TheSessionDirectoryAndItsFilesAreTheOwnersOnly) {
  // This mask would leave read access for group and others, so the tight rights found below must
  // come from the recorder and not from the environment.
  const platform::testing::ScopedCreationMask mask(022);
  const auto recorder = make_recorder();
  const auto dir = session_dir(recorder);
  // One record is needed so that a module file exists and its rights are checked as well.
  ASSERT_TRUE(debug_test::record_value(recorder, debug_test::reading_projector("input", "pose"),
                                       debug_test::Reading{"r", 1.0}));
  recorder.wait_idle();
  recorder.close();

  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  // The logs folder too, or anyone could list the session names.
  EXPECT_EQ(dir.parent_path().filename(), "logs");
  EXPECT_EQ(fs::status(dir.parent_path()).permissions(), fs::perms::owner_all);
  const auto names = sorted_entries(dir);
  EXPECT_EQ(names, (std::vector<std::string>{"input.jsonl", "manifest.json", "summary.json"}));
  for (const auto& name : names) {
    // Files get read and write for the owner only; the execute right is needed just on the
    // directories, to enter them.
    EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
}

TEST_F(DebugTraceSessionFiles, FullDetailAndConfiguredModulesInTheManifest) {
  // "output" is configured twice and listed once, sorted in with the built-in modules.
  const auto recorder = make_recorder(DebugConfig{{"output", "device", "output"}, "full", 3});
  const json::Value manifest = debug_test::parse_json(read_file(session_dir(recorder) / "manifest.json"));
  EXPECT_EQ(manifest["detail"], "full");
  EXPECT_EQ(manifest["modules"],
            json::Value::parse(R"(["delivery","device","diagnostics","input","output","runtime","system"])"));
}

TEST_F(DebugTraceSessionFiles, AnExistingSessionDirectoryFailsTheStartAndNoSummaryIsWritten) {
  static const FixedWallClock clock(1'700'000'000'000'000'042);
  const platform::ScopedClockOverride override(clock);
  // The fixed clock and the real process id give the very name the recorder is about to choose, so
  // creating the directory first forces the collision.
  const auto taken = logs_dir() / debug_session_dir_name_for(clock.wall_clock_unix_ns(), debug_process_id());
  std::filesystem::create_directories(taken);
  {
    const auto recorder = make_recorder();
    EXPECT_EQ(session_dir(recorder), taken);
    EXPECT_FALSE(recorder.runtime()->manifest_written.load());
    // After a failed start even a built-in module is not recorded.
    EXPECT_FALSE(recorder.runtime()->records_module("system"));
    const auto last_error = *recorder.runtime()->last_error.lock("test");
    ASSERT_TRUE(last_error.has_value());
    EXPECT_EQ(*last_error, "session_start: create session directory: File exists (os error 17)");
    recorder.close();
    // Close writes no summary either, so a directory that this session did not create stays as it
    // was.
    EXPECT_TRUE(sorted_entries(taken).empty());
  }
  // Checked after the recorder is gone: the failed start was reported once, and closing added
  // nothing.
  ASSERT_EQ(console_->writes().size(), 1u);
  EXPECT_EQ(
      console_->writes()[0],
      "[movra-sdk][error][system] debug_trace_write_failed: Debug trace write failed context=session_start "
      "error=create session directory: File exists (os error 17)\n");
}

TEST_F(DebugTraceSessionFiles, ALogsPathThatIsAFileFailsTheStart) {
  // A plain file stands where the logs folder belongs, so no session directory can be created
  // below it.
  write_file(logs_dir(), "not a folder");
  const auto recorder = make_recorder();
  EXPECT_FALSE(recorder.runtime()->manifest_written.load());
  // Only the context and the first word of the message are fixed here; the rest is left open.
  EXPECT_TRUE(recorder.runtime()->last_error.lock("test")->value().starts_with("session_start: create "));
  recorder.close();
}

TEST_F(DebugTraceSessionFiles, ALeftoverSummaryTemporaryFileFailsFinalization) {
  const auto recorder = make_recorder();
  const auto dir = session_dir(recorder);
  write_file(dir / "summary.json", "earlier");
  // Planted after the start, since the session directory does not exist before. It blocks the
  // temporary file that close needs for the summary.
  write_file(dir / "summary.json.tmp", "leftover");
  recorder.close();
  // The earlier summary survives because the new one never replaced it, and the leftover file has
  // been cleared away.
  EXPECT_EQ(read_file(dir / "summary.json"), "earlier");
  EXPECT_EQ(sorted_entries(dir), (std::vector<std::string>{"manifest.json", "summary.json"}));
  // The failure is kept in the runtime, so it can still be read after close.
  EXPECT_TRUE(recorder.runtime()->write_failed.load());
  EXPECT_EQ(*recorder.runtime()->last_error.lock("test"),
            "summary_finalization: create temporary file: File exists (os error 17)");
  ASSERT_EQ(console_->writes().size(), 1u);
  EXPECT_NE(console_->writes()[0].find("context=summary_finalization"), std::string::npos);
}

TEST_F(DebugTraceSessionFiles, SectionsSitAmongTheFixedKeysWithEntriesInKeyOrder) {
  const auto recorder = make_recorder();
  {
    // Entries are put straight into the store, bypassing projection. The block ends the lock
    // before close, which reads the same store for the summary.
    auto items = recorder.runtime()->session_items.lock("test");
    (*items)["devices"]["b"] = {"connection_count", json::Value::parse(R"({"id":"b"})"), 1, 1};
    (*items)["devices"]["a"] = {"connection_count", json::Value::parse(R"({"id":"a"})"), 3, 3};
  }
  recorder.close();
  const json::Value summary = summary_of(recorder);
  const auto keys = keys_of(summary);
  // The nine fixed keys plus the one section.
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys[0], "closed_at_unix_ns");
  EXPECT_EQ(keys[1], "devices");
  EXPECT_EQ(keys[2], "dropped_record_count");
  // "a" comes first although "b" was inserted first, and each element carries its own count next
  // to the projected members.
  EXPECT_EQ(json::to_compact(summary["devices"]),
            R"([{"connection_count":3,"id":"a"},{"connection_count":1,"id":"b"}])");
}

}  // namespace
}  // namespace movra
