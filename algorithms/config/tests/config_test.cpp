/*
 * Checks which "algorithms" sections are accepted, what they normalize to and the exact text that
 * refuses the others. Two tables drive most of it: one pairs a section with its error and runs it
 * through both validate and normalize_section, the other pairs a section with its normalized form.
 * The remaining tests cover the defaults, the lookup in a MovraConfig, and read_members on its
 * own, where the steps around the member rules do not apply. The sections go through validate,
 * which reads MOVRA_ALGORITHM_PATH, so the accepted cases need that variable unset or empty.
 */
#include "algorithms/config/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.hpp"

namespace movra::algorithms {
namespace {

// Returns a value, so it can't use ASSERT_TRUE, which needs a void function. Text that does not
// parse is recorded as a failure and a null value stands in, which lets the caller go on without
// reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Every member written out at its default. It is built during static initialization, before the
// test bodies run, and serves as the expected value wherever a table row gives no text of its own.
const json::Value kDefaultNormalized = parse(
    R"({"capture":{"force":false},"calibration":{"interaction":"auto_terminal","force":false,"operator_id":"default"}})");

// The messages are compared whole, so a change of wording in the record reader shows up here as
// well as a change in the validation.
TEST(AlgorithmsConfig, RefusesEachFormWithTheReadersText) {
  struct Case {
    const char* section;
    std::string message;
  };
  // Some rows hold two faults to fix the order of the steps: `{"x":1,"calibration":{"store":{}}}`
  // has an undeclared member and the retired one, and the retired text wins. Others tell
  // neighbouring failures apart: "External" is an unknown variant because names are
  // case-sensitive, while `["external"]` is already the wrong type.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct AlgorithmsConfig"},
      {"true", "invalid type: boolean `true`, expected struct AlgorithmsConfig"},
      {"5", "invalid type: integer `5`, expected struct AlgorithmsConfig"},
      {R"("x")", "invalid type: string \"x\", expected struct AlgorithmsConfig"},
      {R"({"x":1})", "unknown field `x`, expected `capture` or `calibration`"},
      {R"({"capture":{"y":1}})", "unknown field `y`, expected `force`"},
      {R"({"calibration":{"y":1}})",
       "unknown field `y`, expected one of `interaction`, `force`, `operator_id`"},
      {R"({"capture":null})", "invalid type: null, expected struct CaptureConfig"},
      {R"({"calibration":7})", "invalid type: integer `7`, expected struct CalibrationConfig"},
      {R"({"capture":{"force":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"calibration":{"force":null}})", "invalid type: null, expected a boolean"},
      {R"({"calibration":{"operator_id":3}})", "invalid type: integer `3`, expected a string"},
      {R"({"calibration":{"operator_id":null}})", "invalid type: null, expected a string"},
      {R"({"calibration":{"interaction":1}})", "invalid type: integer `1`, expected string or map"},
      {R"({"calibration":{"interaction":["external"]}})", "invalid type: sequence, expected string or map"},
      {R"({"calibration":{"interaction":null}})", "invalid type: null, expected string or map"},
      {R"({"calibration":{"interaction":"External"}})",
       "unknown variant `External`, expected `auto_terminal` or `external`"},
      {R"({"calibration":{"interaction":{"manual":null}}})",
       "unknown variant `manual`, expected `auto_terminal` or `external`"},
      {R"({"calibration":{"interaction":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"calibration":{"interaction":{"auto_terminal":null,"external":null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"calibration":{"interaction":{"external":1}}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"capture":[true,false]})", "invalid length 2, expected fewer elements in array"},
      {R"([{},{},{}])", "invalid length 3, expected fewer elements in array"},
      {R"({"calibration":["external",false,"a",1]})", "invalid length 4, expected fewer elements in array"},
      {R"([[1]])", "invalid type: integer `1`, expected a boolean"},
      {R"({"calibration":{"operator_id":""}})", "algorithms.calibration.operator_id must not be empty"},
      {R"({"calibration":{"operator_id":"   "}})", "algorithms.calibration.operator_id must not be empty"},
      {R"({"calibration":{"operator_id":"\u00a0\t\u3000"}})",
       "algorithms.calibration.operator_id must not be empty"},
      {R"({"calibration":{"store":null}})", std::string(kRetiredStoreMessage)},
      {R"({"calibration":{"store":"/x","y":1}})", std::string(kRetiredStoreMessage)},
      {R"({"x":1,"calibration":{"store":{}}})", std::string(kRetiredStoreMessage)},
  };
  for (const auto& c : cases) {
    auto r = AlgorithmsConfig::validate(parse(c.section));
    // Has to be fatal, since calling error() on a result that holds a value is undefined. It also
    // ends the test, so the rows after a wrongly accepted section are not run.
    ASSERT_FALSE(r.has_value()) << c.section;
    EXPECT_EQ(r.error(), c.message) << c.section;
    // normalize_section must hand on validate's text unchanged, hence the same expected message.
    auto n = AlgorithmsConfig::normalize_section(parse(c.section));
    ASSERT_FALSE(n.has_value()) << c.section;
    EXPECT_EQ(n.error(), c.message) << c.section;
  }
}

TEST(AlgorithmsConfig, NormalizesAcceptedForms) {
  struct Case {
    const char* section;
    // Null stands for kDefaultNormalized.
    const char* normalized;
  };
  // Covers the object and array forms, also mixed in one section. An array fills members by
  // position and may stop early: `{"capture":[true]}` sets force, and `[[],[]]` sets nothing. A
  // variant may be a plain name or a map with that name and null, and both come out as the plain
  // name.
  const Case cases[] = {
      {"{}", nullptr},
      {"[]", nullptr},
      {"[[],[]]", nullptr},
      {R"({"capture":[true]})",
       R"({"capture":{"force":true},"calibration":{"interaction":"auto_terminal","force":false,"operator_id":"default"}})"},
      {R"({"calibration":{"interaction":{"external":null}}})",
       R"({"capture":{"force":false},"calibration":{"interaction":"external","force":false,"operator_id":"default"}})"},
      {R"({"calibration":{"interaction":"external","force":true,"operator_id":"  x  "}})",
       R"({"capture":{"force":false},"calibration":{"interaction":"external","force":true,"operator_id":"  x  "}})"},
      {R"([{"force":true},["auto_terminal",true,"op"]])",
       R"({"capture":{"force":true},"calibration":{"interaction":"auto_terminal","force":true,"operator_id":"op"}})"},
      {R"({"calibration":[{"auto_terminal":null}]})", nullptr},
  };
  for (const auto& c : cases) {
    auto n = AlgorithmsConfig::normalize_section(parse(c.section));
    ASSERT_TRUE(n.has_value()) << c.section << ": " << n.error();
    EXPECT_EQ(*n, c.normalized ? parse(c.normalized) : kDefaultNormalized) << c.section;
  }

  // Looks at the struct itself rather than its JSON: the blanks around the operator survive
  // validation.
  auto blanks = AlgorithmsConfig::validate(parse(R"({"calibration":{"operator_id":"  x  "}})"));
  ASSERT_TRUE(blanks.has_value());
  EXPECT_EQ(blanks->calibration.operator_id, "  x  ");
  auto external = AlgorithmsConfig::validate(parse(R"({"calibration":{"interaction":{"external":null}}})"));
  ASSERT_TRUE(external.has_value());
  EXPECT_EQ(external->calibration.interaction, CalibrationInteractionMode::External);
  // The value doubles as the index into the table of names, so renumbering the enumerators would
  // break both reading and writing of the mode.
  EXPECT_EQ(static_cast<int>(CalibrationInteractionMode::External), 1);
  EXPECT_EQ(sizeof(CalibrationInteractionMode), 1u);
}

TEST(AlgorithmsConfig, DefaultsAndTheConfigurationMember) {
  EXPECT_EQ(default_calibration_operator_id(), "default");
  const CalibrationConfig d = CalibrationConfig::defaults();
  EXPECT_EQ(d.interaction, CalibrationInteractionMode::AutoTerminal);
  EXPECT_FALSE(d.force);
  EXPECT_EQ(d.operator_id, "default");
  // Ties the member initializers of the structs to the same defaults that an empty section gives.
  EXPECT_EQ(AlgorithmsConfig{}.to_json_value(), kDefaultNormalized);

  MovraConfig absent;
  auto from_absent = AlgorithmsConfig::from_sdk_config(absent);
  ASSERT_TRUE(from_absent.has_value()) << from_absent.error();
  // A configuration without the member counts as an empty object, not as an error.
  EXPECT_EQ(*from_absent, AlgorithmsConfig{});

  MovraConfig present;
  present.set_extension("algorithms", parse(R"({"capture":{"force":true}})"));
  auto from_present = AlgorithmsConfig::from_sdk_config(present);
  ASSERT_TRUE(from_present.has_value());
  EXPECT_TRUE(from_present->capture.force);

  MovraConfig bad;
  // A default-constructed value is JSON null. The member is then present, so it is refused rather
  // than replaced by the defaults.
  bad.set_extension("algorithms", json::Value());
  EXPECT_EQ(AlgorithmsConfig::from_sdk_config(bad).error(),
            "invalid type: null, expected struct AlgorithmsConfig");
}

// Each input here but the last would meet a different outcome or an equal one in validate; the
// first two show the difference, as the retired member gets the reader's own text and a blank
// operator is accepted.
TEST(AlgorithmsConfig, MemberRulesAloneSkipTheValidationSteps) {
  // "store" is one more undeclared member here, and a blank operator is read.
  EXPECT_EQ(AlgorithmsConfig::read_members(parse(R"({"calibration":{"store":null}})")).error(),
            "unknown field `store`, expected one of `interaction`, `force`, `operator_id`");
  auto blank = AlgorithmsConfig::read_members(parse(R"({"calibration":{"operator_id":" "}})"));
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->calibration.operator_id, " ");
  EXPECT_EQ(AlgorithmsConfig::read_members(parse(R"({"calibration":{"interaction":"External"}})")).error(),
            "unknown variant `External`, expected `auto_terminal` or `external`");
  // One element fills the first rule, the interaction, and the other two members keep their
  // defaults.
  auto external = AlgorithmsConfig::read_members(parse(R"({"calibration":["external"]})"));
  ASSERT_TRUE(external.has_value());
  EXPECT_EQ(external->calibration.interaction, CalibrationInteractionMode::External);
}

}  // namespace
}  // namespace movra::algorithms
