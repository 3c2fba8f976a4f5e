// Feature errors to C interface kinds, statuses, texts and details JSON.

#include "ffi-core/feature_error_mapping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ffi-core/error_details.hpp"

namespace movra::ffi {
namespace {

using G = GloveApiError;
using C = GloveControlError;

// Dereferences the result of create without testing it, so pass only text that is a valid source
// id.
SourceId source(const char* text) { return *SourceId::create(text); }

// The details JSON an application would read back, or "" for none.
std::string details_json(const FfiError& error) {
  // Takes the same route as set_last_error, so the JSON compared here comes from the details that
  // would be stored for the calling thread.
  const auto details = ErrorDetails::from_error(error);
  return details ? details->to_json() : std::string();
}

// One workflow error and what a C caller should get for it. The name only labels a failing row; it
// takes no part in the mapping.
struct Case {
  const char* name;
  GloveWorkflowError error;
  // Written as a plain number and not as FfiStatus, so a changed enumerator value fails the test
  // instead of moving the expectation along with it.
  std::int32_t status;
  std::string message;
  // Compared as a whole string, so key order, spacing and explicit nulls all matter; empty means
  // the error carries no details.
  std::string details;
};

// Sends mixed glove, capture and calibration errors through the one entry point
// map_glove_workflow_error and checks status, text and details together. The rows show which kinds
// carry details: device lookup, control and workflow errors do, while runtime, external input and
// skeleton errors give the empty string.
TEST(FeatureErrorMapping, GloveApiErrors) {
  // The glove control rows show when a key is filled. A device rejection of factory begin with
  // code E42 reports both command and device_code, while a time-out reports null for both, even
  // though its text names the command. The keys stay present in either case. Likewise
  // missing_requirements is an empty array when there is nothing to list, and holds one object per
  // stage when samples are short, such as 10 required and 2 available for "open".
  const std::vector<Case> cases = {
      {"device not found", G::DeviceNotFound{source("left")}, 12, "glove device not found: left",
       R"({"message":"glove device not found: left","selector_kind":"source","selector_value":"left",)"
       R"("candidates":[]})"},
      // The error's own text says "left does not support haptics control";
      // the interface words both capability failures alike.
      {"capability unsupported", G::CapabilityUnsupported{source("left"), "haptics control"}, 7,
       "haptics control for left is unavailable", ""},
      // The control plane's absence reads as a glove that is not connected.
      {"serial control unavailable", G::CapabilityUnavailable{source("left"), "serial control"}, 6,
       "glove is not connected", R"({"type":"glove_control","kind":0,"command":null,"device_code":null})"},
      {"other capability unavailable", G::CapabilityUnavailable{source("left"), "imu stream"}, 7,
       "imu stream for left is unavailable", ""},
      {"internal", G::Internal{"retargeting failed"}, 5, "retargeting failed", ""},
      {"runtime", G::Runtime{SdkRuntimeError::StaleUpdate{}}, 11,
       "update result is stale or already consumed", ""},
      {"runtime operation", G::RuntimeOperation{RuntimeOperationError::Rejected{"limits"}}, 8,
       "runtime operation rejected: limits", ""},
      {"external frame refused", G::ExternalInput{ExternalInputError::invalid_frame("missing finger")}, 1,
       "missing finger", ""},
      {"external not ready",
       G::ExternalInput{ExternalInputError::not_ready("external glove source is not started")}, 6,
       "external glove source is not started", ""},
      {"external unavailable", G::ExternalInput{ExternalInputError::unavailable()}, 7,
       "external glove input resource is no longer available", ""},
      {"external other", G::ExternalInput{ExternalInputError::other("intake failed")}, 5, "intake failed",
       ""},
      {"skeleton", G::Skeleton{"no skeleton package"}, 7, "no skeleton package", ""},
      {"capture plan",
       CapturePlanError{"package x is not configured", CapturePlanError::Kind::PackageNotConfigured}, 1,
       "package x is not configured",
       R"({"type":"workflow","workflow":"capture_plan","code":"package_not_configured","missing_requirements":[]})"},
      {"stale capture confirmation",
       CaptureSessionError{"request r1 is stale", CaptureSessionError::Kind::StaleRequest}, 11,
       "request r1 is stale",
       R"({"type":"workflow","workflow":"capture_session","code":"stale_request","missing_requirements":[]})"},
      {"calibration missing samples",
       CalibrationStartError{"capture lacks samples",
                             {{"open", 10, 2}, {"fist", 5, 0}},
                             CalibrationStartError::Kind::MissingRequirements},
       1, "capture lacks samples",
       R"({"type":"workflow","workflow":"calibration_session","code":"missing_requirements","missing_requirements":)"
       R"([{"stage_id":"open","required_sample_count":10,"available_sample_count":2},)"
       R"({"stage_id":"fist","required_sample_count":5,"available_sample_count":0}]})"},
      {"calibration orchestration conflict",
       CalibrationStartError{"already calibrating", {}, CalibrationStartError::Kind::OrchestrationConflict},
       6, "already calibrating",
       R"({"type":"workflow","workflow":"calibration_session","code":"orchestration_conflict",)"
       R"("missing_requirements":[]})"},
      {"capture side unknown", G::CaptureSideMismatch{"left", std::nullopt}, 1,
       "requested capture side left does not match glove side <unknown>",
       R"({"type":"workflow","workflow":"capture_session","code":"side_mismatch","missing_requirements":[]})"},
      {"capture side known", G::CaptureSideMismatch{"left", "right"}, 1,
       "requested capture side left does not match glove side right",
       R"({"type":"workflow","workflow":"capture_session","code":"side_mismatch","missing_requirements":[]})"},
      {"device rejected without message",
       G::Control{C::DeviceRejected{GloveCommand::FactoryBegin, "E42", std::nullopt}}, 8,
       "device rejected factory begin: E42",
       R"({"type":"glove_control","kind":11,"command":"factory begin","device_code":"E42"})"},
      {"device rejected with message", G::Control{C::DeviceRejected{GloveCommand::ImuOff, "E7", "not now"}},
       8, "device rejected imu off: E7 (not now)",
       R"({"type":"glove_control","kind":11,"command":"imu off","device_code":"E7"})"},
      {"command timeout", G::Control{C::CommandTimeout{GloveCommand::TelemetryOn}}, 8,
       "glove command timed out: telemetry on",
       R"({"type":"glove_control","kind":7,"command":null,"device_code":null})"},
  };
  // EXPECT checks with the row name attached let one run report each wrong row, and not just the
  // first.
  for (const Case& c : cases) {
    const FfiError mapped = map_glove_workflow_error(c.error);
    EXPECT_EQ(mapped.status(), c.status) << c.name;
    EXPECT_EQ(mapped.message(), c.message) << c.name;
    EXPECT_EQ(details_json(mapped), c.details) << c.name;
  }
}

// Every control error: its text, kind, status and refused command.
TEST(FeatureErrorMapping, GloveControlTable) {
  // Expectations for one control error. The kind is the number found in the details JSON, the
  // status is what the export returns; the two are separate scales, so kind 0 goes with status 6.
  struct Row {
    GloveControlError error;
    std::string message;
    std::int32_t kind;
    std::int32_t status;
    // Set only when a device rejection names the command it refused; a rejection without a command
    // leaves it empty.
    std::optional<std::string> command;
  };
  // Fills two roles in the rows: the expected absent command in the last column, and an absent
  // command, code or message inside DeviceRejected.
  const auto none = std::nullopt;
  // Statuses follow the cause. Bad ticket or signature lengths are the caller's mistake and give
  // 1, an unsupported connection gives 7, a wrong connection or lifecycle state gives 6, and the
  // remaining rows give 8. A kind need not be unique to one error: both factory calibration
  // mismatches share 13 and differ only in their text. The DeviceRejected rows cover how the text
  // is put together when parts are absent: the code follows a colon, the message stands in
  // brackets, and with neither the colon goes too.
  const std::vector<Row> rows = {
      {C::NotConnected{}, "glove is not connected", 0, 6, none},
      {C::UnsupportedConnection{}, "glove connection does not support serial control", 1, 7, none},
      {C::DeviceBusy{}, "glove control plane is busy", 2, 8, none},
      {C::InvalidLifecycleState{"start", "connected", "idle"},
       "cannot start: expected connected, actual idle", 3, 6, none},
      {C::InvalidAuthorizationState{"no ticket"}, "invalid glove authorization state: no ticket", 4, 8, none},
      {C::InvalidTicketLength{0}, "factory calibration ticket must be 1 to 256 bytes long, got 0", 5, 1,
       none},
      {C::InvalidSignatureLength{255},
       "factory calibration signature must be exactly 256 bytes long, got 255", 6, 1, none},
      // A time-out names its command, yet it is no refusal.
      {C::CommandTimeout{GloveCommand::Id}, "glove command timed out: id", 7, 8, none},
      {C::FirstPoseTimeout{}, "glove telemetry started but the first pose timed out", 8, 8, none},
      {C::MalformedResponse{"bad checksum"}, "malformed glove response: bad checksum", 9, 8, none},
      {C::UnexpectedResponse{"ok", "err"}, "unexpected glove response: expected ok, got err", 10, 8, none},
      {C::DeviceRejected{GloveCommand::FactoryCommit, "E1", "bad"},
       "device rejected factory commit: E1 (bad)", 11, 8, "factory commit"},
      {C::DeviceRejected{GloveCommand::FactoryCommit, none, "bad"}, "device rejected factory commit: (bad)",
       11, 8, "factory commit"},
      {C::DeviceRejected{GloveCommand::FactoryTicket, "E1", none}, "device rejected factory ticket: E1", 11,
       8, "factory ticket"},
      {C::DeviceRejected{none, "E9", none}, "device rejected: E9", 11, 8, none},
      {C::DeviceRejected{none, none, "bad"}, "device rejected: (bad)", 11, 8, none},
      {C::DeviceRejected{none, none, none}, "device rejected", 11, 8, none},
      {C::FactoryCalibrationStateMismatch{true}, "factory calibration state mismatch: active=true", 13, 8,
       none},
      {C::FactoryCalibrationStatusMismatch{false},
       "factory calibration status changed unexpectedly on the current connection: active=false", 13, 8,
       none},
      {C::FactoryCalibrationActive{},
       "factory calibration authorization is active; exit it before disconnecting", 14, 6, none},
      {C::SerialReadFailed{"EIO"}, "glove serial read failed: EIO", 15, 8, none},
      {C::SerialWriteFailed{"EPIPE"}, "glove serial write failed: EPIPE", 16, 8, none},
      {C::SerialDisconnected{"eof"}, "glove serial connection closed: eof", 17, 8, none},
  };
  // Checks each row twice: first the control error on its own, then the FfiError made from it, so
  // a failure shows which of the two layers is wrong.
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.kind(), row.kind) << row.message;
    EXPECT_EQ(row.error.rejected_command_name(), row.command) << row.message;
    // The wrapper adds nothing to the text.
    EXPECT_EQ(GloveApiError(G::Control{row.error}).message(), row.message);

    // Calls the control mapping directly, without the workflow entry point that the table in
    // GloveApiErrors goes through.
    const FfiError mapped = glove_control_error(row.error);
    const auto* control = mapped.get_if<FfiError::GloveControl>();
    // Has to be an ASSERT, because the lines below read through the pointer; an EXPECT would carry
    // on and dereference null.
    ASSERT_NE(control, nullptr) << row.message;
    EXPECT_EQ(mapped.message(), row.message);
    EXPECT_EQ(control->error_number, row.kind) << row.message;
    EXPECT_EQ(mapped.status(), row.status) << row.message;
    EXPECT_EQ(control->command, row.command) << row.message;
    // The expected device code comes from the row's own error and needs no column. It is the
    // rejection's code when there is one, and empty for other errors and for a rejection without a
    // code, such as the one holding only "bad".
    const auto* refused = row.error.get_if<C::DeviceRejected>();
    EXPECT_EQ(control->device_code, refused ? refused->code : std::nullopt) << row.message;
  }
}

// Builds an error for each listed code by casting the array index to the enum, then checks the
// workflow name, code and status that come out. The position in an array is thus the enumerator's
// value: reordering an enum, or adding a kind in its middle, needs the same change in the array
// here.
TEST(FeatureErrorMapping, WorkflowCodeTables) {
  struct Row {
    // Already mapped when the row is stored, since the four groups go through different mapping
    // functions and error types but share the checks at the end.
    FfiError mapped;
    std::string workflow;
    std::string code;
    std::int32_t status;
  };
  std::vector<Row> rows;
  // Capture session codes in enumerator order, each with its status, because this group has no
  // common one. Index 1, for example, must give "stale_request" with status 11, while a failed
  // persistence at index 5 is an internal error, 5.
  const std::pair<const char*, std::int32_t> control[] = {{"capture_conflict", 6}, {"stale_request", 11},
                                                          {"invalid_control", 1},  {"required_stage", 1},
                                                          {"unknown_stage", 1},    {"persistence", 5}};
  for (std::size_t k = 0; k < std::size(control); ++k) {
    // The fixed text "m" goes into each error, so the last check below can show that the mapping
    // passes the text on unchanged.
    rows.push_back({capture_workflow_error({"m", static_cast<CaptureSessionError::Kind>(k)}),
                    "capture_session", control[k].first, control[k].second});
  }
  // Each capture plan failure is an invalid argument, so the names need no status beside them and
  // the loop supplies 1.
  const char* plan[] = {"empty_candidates", "invalid_package_id", "package_not_configured",
                        "package_resolution", "invalid_package_capabilities"};
  for (std::size_t k = 0; k < std::size(plan); ++k) {
    // Goes in through map_glove_workflow_error, which also covers the choice of the plan branch
    // for a bare CapturePlanError.
    rows.push_back({map_glove_workflow_error(CapturePlanError{"m", static_cast<CapturePlanError::Kind>(k)}),
                    "capture_plan", plan[k], 1});
  }
  // Calibration start codes in enumerator order, 12 in all, so the last index is 11.
  const char* start[] = {
      "capture_incomplete",   "empty_targets",   "duplicate_target",           "target_not_prepared",
      "capture_mismatch",     "side_mismatch",   "package_mismatch",           "bone_config_invalidated",
      "missing_requirements", "static_artifact", "invalid_calibration_record", "orchestration_conflict"};
  for (std::size_t k = 0; k < std::size(start); ++k) {
    // The empty braces are the list of missing requirements; the code depends on the kind alone,
    // so even "missing_requirements" at index 8 is tested without any.
    rows.push_back({map_glove_workflow_error(
                        CalibrationStartError{"m", {}, static_cast<CalibrationStartError::Kind>(k)}),
                    "calibration_session", start[k], k == 11 ? 6 : 1});
  }
  // Failures of a calibration job that had already started. The request was accepted by then, so
  // all four codes are internal errors with status 5.
  const char* job[] = {"calibrator_creation", "calibration", "persistence", "unknown"};
  for (std::size_t k = 0; k < std::size(job); ++k) {
    // This error takes its code first and its text second, the reverse of the session and plan
    // errors above.
    rows.push_back({calibration_workflow_error({static_cast<algorithms::CalibrationJobFailureCode>(k), "m"}),
                    "calibration_session", job[k], 5});
  }
  for (const Row& row : rows) {
    const auto* workflow = row.mapped.get_if<FfiError::Workflow>();
    // Stops the test at the first row that is not a workflow error, since the next lines read
    // through the pointer.
    ASSERT_NE(workflow, nullptr) << row.code;
    EXPECT_EQ(workflow->workflow, row.workflow) << row.code;
    EXPECT_EQ(workflow->code, row.code);
    EXPECT_EQ(row.mapped.status(), row.status) << row.code;
    EXPECT_EQ(row.mapped.message(), "m") << row.code;
  }
}

// Checks status, text and details for each kind of algorithm package error. The code in the
// details is the kind's name as a string, so renaming one of these strings changes what an
// application reads back.
TEST(FeatureErrorMapping, AlgorithmPackageTable) {
  // Listed in enumerator order, because the index is cast to the kind below. Faults in the request
  // or the package give 1, a package in use or a busy store gives 6, and damaged catalogs, lack of
  // disk space and I/O errors give 5.
  const std::pair<const char*, std::int32_t> kinds[] = {{"InvalidRequest", 1},
                                                        {"InvalidDomain", 1},
                                                        {"InvalidInputDirectory", 1},
                                                        {"NoPackagesFound", 1},
                                                        {"InvalidArchive", 1},
                                                        {"InvalidManifest", 1},
                                                        {"IntegrityMismatch", 1},
                                                        {"IncompatiblePackage", 1},
                                                        {"ReleaseConflict", 1},
                                                        {"PackageVersionNotInstalled", 1},
                                                        {"PackageInUse", 6},
                                                        {"StoreBusy", 6},
                                                        {"CatalogCorrupted", 5},
                                                        {"CatalogInconsistent", 5},
                                                        {"InsufficientDiskSpace", 5},
                                                        {"IoError", 5},
                                                        {"NoStableCompatibleVersion", 1}};
  // Ties the table to the enum: adding a kind without a row here fails at once. Being an ASSERT,
  // it also keeps the loop from casting an index beyond the known kinds.
  ASSERT_EQ(std::size(kinds), packages::kAlgorithmPackageErrorKindCount);
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    const FfiError mapped = algorithm_package_error(
        AlgorithmPackageError(static_cast<AlgorithmPackageErrorKind>(k), "store says no"));
    EXPECT_EQ(mapped.status(), kinds[k].second) << kinds[k].first;
    EXPECT_EQ(mapped.message(), "store says no");
    // The message inside the details stays null although the error has the text "store says no",
    // which reaches the caller only through the error's own message. The source file is null too
    // until with_source_file sets it, as the last check does.
    EXPECT_EQ(details_json(mapped), std::string(R"({"type":"algorithm_package","code":")") + kinds[k].first +
                                        R"(","source_file":null,"message":null})");
  }
  // An error raised while handling an input archive names that archive.
  EXPECT_EQ(
      details_json(algorithm_package_error(
          AlgorithmPackageError(AlgorithmPackageErrorKind::InvalidArchive, "archive is corrupt")
              .with_source_file("hand-1.2.zip"))),
      R"({"type":"algorithm_package","code":"InvalidArchive","source_file":"hand-1.2.zip","message":null})");
}

}  // namespace
}  // namespace movra::ffi
