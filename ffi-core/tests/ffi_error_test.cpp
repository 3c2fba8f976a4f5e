// Error kinds to statuses and texts, structured details and their JSON forms.

#include "ffi-core/ffi_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi-core/error_details.hpp"

namespace movra::ffi {
namespace {

using E = FfiError;

// The initialisers run message, selector kind, candidates, selector value. SelectionErrorDetails
// takes the last two the other way round, so the order must not be copied from one type to the
// other.
E not_found() { return E::NotFound{"glove device not found: glove.a.left", "source", {}, "glove.a.left"}; }

// Each row builds one error and checks its kind, numeric status and text. The status follows from
// the kind for most rows, but GloveControl, Workflow and AlgorithmPackage carry their own as the
// last initialiser.
TEST(FfiErrorStatus, EveryKindMapsToItsStatusAndText) {
  struct Case {
    FfiError error;
    FfiErrorKind kind;
    std::int32_t status;
    std::string message;
  };
  // Several kinds share a number: 6 stands on the InvalidState, GloveControl and AlgorithmPackage
  // rows, and 11 on Stale and Workflow. A status alone therefore does not identify the kind, which
  // is why both columns are checked.
  const std::vector<Case> cases = {
      {E::invalid_argument("bad"), FfiErrorKind::InvalidArgument, 1, "bad"},
      {E::invalid_handle(), FfiErrorKind::InvalidHandle, 2, "invalid SDK handle"},
      {E::invalid_state("state"), FfiErrorKind::InvalidState, 6, "state"},
      {E::closed("closed"), FfiErrorKind::Closed, 10, "closed"},
      {E::stale("stale"), FfiErrorKind::Stale, 11, "stale"},
      {not_found(), FfiErrorKind::NotFound, 12, "glove device not found: glove.a.left"},
      {E::Ambiguous{"two", "name", {"a", "b"}, std::nullopt}, FfiErrorKind::Ambiguous, 13, "two"},
      {E::unavailable("gone"), FfiErrorKind::Unavailable, 7, "gone"},
      {E::rejected("no"), FfiErrorKind::Rejected, 8, "no"},
      {E::GloveControl{"glove is not connected", 0, std::nullopt, std::nullopt, 6},
       FfiErrorKind::GloveControl, 6, "glove is not connected"},
      // A carried status is returned as is, even when it equals another kind's.
      {E::Workflow{"stale", "capture_session", "stale_request", {}, 11}, FfiErrorKind::Workflow, 11, "stale"},
      {E::AlgorithmPackage{"busy", "StoreBusy", std::nullopt, 6}, FfiErrorKind::AlgorithmPackage, 6, "busy"},
      {E::internal("oops"), FfiErrorKind::Internal, 5, "oops"},
      {E::faulted("background runner panicked"), FfiErrorKind::Faulted, 4, "background runner panicked"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.error.kind(), c.kind) << "case " << i;
    // The enumerator's number must equal the position of the held alternative. Reordering or
    // inserting in just one of the two lists breaks this, even if every status and text stays
    // right.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), c.error.value().index()) << "case " << i;
    EXPECT_EQ(c.error.status(), c.status) << "case " << i << " " << to_text(c.kind);
    EXPECT_EQ(c.error.message(), c.message) << "case " << i << " " << to_text(c.kind);
  }
}

TEST(ErrorDetails, OnlySelectionGloveWorkflowAndPackageErrorsCarryDetails) {
  // These nine kinds hold nothing beyond what status and message already say, so the conversion
  // yields an empty optional instead of an empty details object.
  for (const FfiError& e :
       {E::invalid_argument("x"), E::invalid_handle(), E::invalid_state("x"), E::closed("x"), E::stale("x"),
        E::unavailable("x"), E::rejected("x"), E::internal("x"), E::faulted("x")}) {
    EXPECT_FALSE(ErrorDetails::from_error(e).has_value()) << to_text(e.kind());
  }

  // The message is repeated inside the selection details, and the value "x" moves ahead of the
  // candidates {"a", "b"}.
  const auto selection = ErrorDetails::from_error(E::Ambiguous{"two match", "name", {"a", "b"}, "x"});
  // ASSERT stops the test here, because the next line dereferences the optional and doing that on
  // an empty one is undefined.
  ASSERT_TRUE(selection);
  EXPECT_EQ(*selection, ErrorDetails(SelectionErrorDetails{"two match", "name", "x", {"a", "b"}}));

  // Only 11, "id" and "E1" reach the details. The text and the trailing status 8 stay with the
  // error; 11 is the glove error's own kind number, not a status.
  const auto glove = ErrorDetails::from_error(E::GloveControl{"device rejected id: E1", 11, "id", "E1", 8});
  ASSERT_TRUE(glove);
  EXPECT_EQ(*glove, ErrorDetails(GloveControlErrorDetails{11, "id", "E1"}));

  // The text "m" and status 1 are left out. The requirement {"fist", 3, 1} is copied whole: stage,
  // samples required, samples available.
  const auto workflow = ErrorDetails::from_error(
      E::Workflow{"m", "calibration_session", "missing_requirements", {{"fist", 3, 1}}, 1});
  ASSERT_TRUE(workflow);
  EXPECT_EQ(*workflow, ErrorDetails(WorkflowErrorDetails{
                           "calibration_session", "missing_requirements", {{"fist", 3, 1}}}));

  // The details type has a message field, yet the error's text "m" is not copied into it; it stays
  // nullopt and only the code and source file carry over.
  const auto package = ErrorDetails::from_error(E::AlgorithmPackage{"m", "InvalidArchive", "pkg.zip", 1});
  ASSERT_TRUE(package);
  EXPECT_EQ(*package, ErrorDetails(AlgorithmPackageErrorDetails{"InvalidArchive", "pkg.zip", std::nullopt}));
}

// The label depends only on which details type is held, while the JSON is compared as exact text,
// so member order and spacing are part of what is fixed here.
TEST(ErrorDetails, JsonFormsAndLabels) {
  struct Case {
    ErrorDetails details;
    std::string label;
    std::string json;
  };
  // The rows pair filled and empty fields: an absent optional is written as null and an empty list
  // as [], so no member ever disappears in these forms. Quotes in a message come out escaped. The
  // selection form has no "type" member, unlike the other three, so a reader must recognise it by
  // its other members.
  const std::vector<Case> cases = {
      {SelectionErrorDetails{"glove device not found: g", "source", "g", {}}, "selection error details",
       R"({"message":"glove device not found: g","selector_kind":"source","selector_value":"g","candidates":[]})"},
      {SelectionErrorDetails{"two \"gloves\"", "name", std::nullopt, {"a", "b"}}, "selection error details",
       R"({"message":"two \"gloves\"","selector_kind":"name","selector_value":null,"candidates":["a","b"]})"},
      {GloveControlErrorDetails{11, "factory begin", "E42"}, "glove control error details",
       R"({"type":"glove_control","kind":11,"command":"factory begin","device_code":"E42"})"},
      {GloveControlErrorDetails{7, std::nullopt, std::nullopt}, "glove control error details",
       R"({"type":"glove_control","kind":7,"command":null,"device_code":null})"},
      {WorkflowErrorDetails{"calibration_session", "missing_requirements", {{"open", 10, 2}, {"fist", 5, 0}}},
       "workflow error details",
       R"({"type":"workflow","workflow":"calibration_session","code":"missing_requirements","missing_requirements":)"
       R"([{"stage_id":"open","required_sample_count":10,"available_sample_count":2},)"
       R"({"stage_id":"fist","required_sample_count":5,"available_sample_count":0}]})"},
      {WorkflowErrorDetails{"capture_session", "stale_request", {}}, "workflow error details",
       R"({"type":"workflow","workflow":"capture_session","code":"stale_request","missing_requirements":[]})"},
      {AlgorithmPackageErrorDetails{"IoError", std::nullopt, std::nullopt}, "algorithm package error details",
       R"({"type":"algorithm_package","code":"IoError","source_file":null,"message":null})"},
      {AlgorithmPackageErrorDetails{"InvalidArchive", "hand-1.2.zip", std::nullopt},
       "algorithm package error details",
       R"({"type":"algorithm_package","code":"InvalidArchive","source_file":"hand-1.2.zip","message":null})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].details.label(), cases[i].label) << "case " << i;
    EXPECT_EQ(cases[i].details.to_json(), cases[i].json) << "case " << i;
  }
}

}  // namespace
}  // namespace movra::ffi
