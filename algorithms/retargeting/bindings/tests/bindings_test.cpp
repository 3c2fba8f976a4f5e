/*
 * Checks how configured targets become bindings and how stored calibration records are judged on
 * the way. Most tests go through the fixture, which holds a matcher registry, one enabled and one
 * disabled glove, and a folder for the package libraries; its resolve() parses target texts and
 * runs the whole resolution. The skeleton test calls the single-route builder instead, and the
 * last test calls the record lookup directly. Records come from record_of, whose identifiers agree
 * with those of hand_capabilities_spec, so a test changes just the field whose effect it wants to
 * see.
 */
#include "algorithms/retargeting/bindings/bindings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/retargeting/bindings/testing/fake_capabilities.hpp"
#include "core/json/reader.hpp"
#include "core/registry/registry.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

using testing::fake_capabilities;
using testing::FakeCapabilitiesSpec;
using testing::hand_capabilities_spec;

// A text that does not parse is reported with its content, and a default value is returned so that
// the failure does not end the test here.
json::Value json_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

Target target_of(std::string_view text) {
  auto target = Target::from_value(json_of(text));
  EXPECT_TRUE(target.has_value()) << text;
  return *target;
}

// The source is spliced into the JSON text unescaped, so it must hold no quotes or backslashes.
// The connection is the same for both devices the fixture makes.
DeviceSpec device_of(std::string_view source, bool enabled) {
  auto device = DeviceSpec::from_value(
      json_of(std::string(R"({"type": "glove", "source": ")") + std::string(source) + R"(", "enabled": )" +
              (enabled ? "true" : "false") + R"(, "connection": {"kind": "serial", "port": "/dev/null"}})"));
  EXPECT_TRUE(device.has_value());
  return *device;
}

// Answers for "side" patterns; "up" is refused with its own text.
class CountingSideMatcher final : public SourcePatternMatcher {
 public:
  // Compares the side with the last part of the source: for {"side": "left"}, glove.main.left ends
  // with ".left" and matches, while {"side": "right"} gives false. A pattern without a side is no
  // match, not an error.
  [[nodiscard]] std::expected<bool, std::string> match_source(const SourceId& source,
                                                              const json::Value& pattern) const override {
    // Counted before the refusal below, so a call that ends in an error counts too.
    ++calls;
    const json::Value* side = json::find_member(pattern, "side");
    if (side != nullptr && *side == "up") {
      return std::unexpected(std::string("glove matcher refuses side up"));
    }
    return side != nullptr && side->is_string() && source.text().ends_with("." + side->get<std::string>());
  }
  // Mutable because match_source is const; the tests read it to see how many patterns were tried.
  mutable std::atomic<int> calls{0};
};

// A record that fits the route from glove.main.left to the given target with the package of
// hand_capabilities_spec. The algorithm ids, the versions, the package and the operator must stay
// equal to what the resolution asks for; otherwise tests that expect Stored or Incompatible would
// see Missing. Passing nullopt as the last argument makes a record without a calibration version.
CalibrationRecord record_of(std::string target, std::string id, double created_at,
                            std::optional<std::string> calibration_version = "1.0") {
  CalibrationRecord record{.source = SourceId::create("glove.main.left").value(),
                           .target = TargetId::parse(target).value()};
  record.record_id = std::move(id);
  record.retargeting_algorithm_id = "hand-retarget";
  record.retargeting_algorithm_version = "1.0";
  record.calibration_algorithm_id = "hand-calibrate";
  record.calibration_algorithm_version = std::move(calibration_version);
  record.package_id = "pkg";
  record.package_version = "1.0.0";
  record.operator_id = "default";
  record.created_at = created_at;
  return record;
}

class Bindings : public ::testing::Test {
 protected:
  // The matcher is registered under the key "glove", the type named by the source patterns of the
  // specs, and the registry is frozen before a test resolves anything. Of the two devices,
  // glove.off.left is disabled, so it is configured but must not count as a source.
  Bindings() : matchers_(TypedRegistry::create("extension")) {
    EXPECT_TRUE(
        matchers_
            .register_<SourcePatternMatcherKind>(ProviderId::create("glove").value(), "glove",
                                                 std::shared_ptr<const SourcePatternMatcher>(matcher_))
            .has_value());
    matchers_.freeze();
    devices_ = {device_of("glove.main.left", true), device_of("glove.off.left", false)};
  }

  PackageCapabilities capabilities(const FakeCapabilitiesSpec& spec) {
    return fake_capabilities(folder_.path(), spec);
  }

  // The inputs only view the records through a span, which is enough because the caller's vector
  // lives until the call returns. The bindings hold their records and capabilities by value, so
  // they can be used after the parsed targets are gone.
  std::expected<std::vector<RetargetingBinding>, RetargetingBindingError> resolve(
      const std::vector<std::string_view>& targets, const std::vector<PackageCapabilities>& capabilities,
      const std::vector<CalibrationRecord>& records = {}, bool calibration_force = false,
      bool capture_force = false) {
    std::vector<Target> parsed;
    for (std::string_view text : targets) {
      parsed.push_back(target_of(text));
    }
    CalibrationConfig calibration = CalibrationConfig::defaults();
    calibration.force = calibration_force;
    return resolve_retargeting_bindings(parsed, devices_, matchers_, capabilities,
                                        BindingCalibrationInputs{records, calibration, capture_force});
  }

  // Declared first and so destroyed last among the members. Packages made in a test body are gone
  // before the fixture is, which keeps the folder alive longer than the libraries copied into it.
  platform::testing::TemporaryFolder folder_;
  std::shared_ptr<CountingSideMatcher> matcher_ = std::make_shared<CountingSideMatcher>();
  TypedRegistry matchers_;
  std::vector<DeviceSpec> devices_;
};

// Its source is not among the configured devices. That is accepted here because an empty algorithm
// list makes the target pass-through, whereas a target with an algorithm needs an enabled device.
constexpr std::string_view kPassThrough = R"({"type": "hand", "name": "p", "side": "left",
    "source": "glove.nowhere.left", "algorithms": []})";
constexpr std::string_view kHandA = R"({"type": "hand", "name": "a", "side": "left",
    "source": "glove.main.left", "algorithms": [{"id": "pkg"}]})";
constexpr std::string_view kHandB = R"({"type": "hand", "name": "b", "side": "left",
    "source": "glove.main.left", "algorithms": [{"id": "pkg"}]})";
constexpr std::string_view kHandC = R"({"type": "hand", "name": "c", "side": "left",
    "source": "glove.main.left", "algorithms": [{"id": "pkg"}]})";
// Has no name, so its target id is written hand.~.left.
constexpr std::string_view kHandLeft = R"({"type": "hand", "side": "left",
    "source": "glove.main.left", "algorithms": [{"id": "pkg"}]})";

TEST_F(Bindings, ResolvesEachCalibrationSituationInConfigurationOrder) {
  const std::vector<PackageCapabilities> packages = {capabilities(hand_capabilities_spec())};
  const std::vector<CalibrationRecord> records = {
      record_of("hand.a.left", "r-early", 10),      record_of("hand.a.left", "r-late", 20),
      record_of("hand.b.left", "r-new", 5, "2.0"),  record_of("hand.b.left", "r-none", 6, std::nullopt),
      record_of("hand.c.left", "r-2", 30),          record_of("hand.c.left", "r-1", 30),
      record_of("hand.c.left", "r-0-other-op", 40),
  };
  std::vector<CalibrationRecord> with_other_operator = records;
  // The last record is r-0-other-op. Created at 40, it would beat both records of hand.c if the
  // operator were not compared.
  with_other_operator.back().operator_id = "someone";

  auto bindings = resolve({kPassThrough, kHandA, kHandB, kHandC}, packages, with_other_operator);
  ASSERT_TRUE(bindings.has_value()) << bindings.error().message();
  ASSERT_EQ(bindings->size(), 4u);

  const RetargetingBinding& pass = (*bindings)[0];
  EXPECT_EQ(kind_of_calibration(pass.calibration), BindingCalibrationKind::Unbound);
  EXPECT_TRUE(pass.pass_through);
  EXPECT_FALSE(pass.capabilities.has_value());
  EXPECT_EQ(pass.source, "glove.nowhere.left");
  EXPECT_EQ(pass.target.text(), "hand.p.left");

  const RetargetingBinding& a = (*bindings)[1];
  ASSERT_EQ(kind_of_calibration(a.calibration), BindingCalibrationKind::Stored);
  EXPECT_EQ(std::get<BindingStored>(a.calibration).record.record_id, "r-late");
  EXPECT_FALSE(a.pass_through);
  ASSERT_TRUE(a.capabilities.has_value());
  EXPECT_EQ(a.capabilities->package.get(), packages[0].package.get());  // shared, not reloaded

  const RetargetingBinding& b = (*bindings)[2];
  ASSERT_EQ(kind_of_calibration(b.calibration), BindingCalibrationKind::Incompatible);
  // The binding carries the calibration manifest of the package, as it does for Missing, so the
  // calibration to run can be read from the binding itself.
  EXPECT_EQ(std::get<BindingIncompatible>(b.calibration).manifest, packages[0].calibration);

  const RetargetingBinding& c = (*bindings)[3];
  ASSERT_EQ(kind_of_calibration(c.calibration), BindingCalibrationKind::Stored);
  EXPECT_EQ(std::get<BindingStored>(c.calibration).record.record_id, "r-1");

  // Either force flag ignores the stored records.
  for (const auto& [calibration_force, capture_force] : {std::pair{true, false}, std::pair{false, true}}) {
    // hand.a has two fitting records, so Missing can only come from the flag. Each flag is set
    // alone to show that one suffices.
    auto forced = resolve({kHandA}, packages, records, calibration_force, capture_force);
    ASSERT_TRUE(forced.has_value());
    ASSERT_EQ(kind_of_calibration(forced->front().calibration), BindingCalibrationKind::Missing);
    EXPECT_EQ(std::get<BindingMissing>(forced->front().calibration).manifest, packages[0].calibration);
  }
  // No candidate at all.
  auto missing = resolve({kHandA}, packages, {});
  // With no records at all the verdict is Missing; Incompatible needs at least one record that
  // matches the route.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(kind_of_calibration(missing->front().calibration), BindingCalibrationKind::Missing);
}

// Each row expects one exact message. Rows that break several rules at once also fix the order of
// the checks, so moving a check in the resolution can change which text is reported.
TEST_F(Bindings, ResolutionErrorsCarryTheirTexts) {
  FakeCapabilitiesSpec no_sources = hand_capabilities_spec();
  no_sources.retargeting.supported_sources.clear();
  FakeCapabilitiesSpec refusing = hand_capabilities_spec();
  refusing.retargeting.supported_sources = {SourcePattern{"glove", json_of(R"({"side": "up"})")}};
  FakeCapabilitiesSpec right_only = hand_capabilities_spec();
  // The side is the only difference from the usual spec: a right-hand endpoint must refuse
  // hand.~.left.
  right_only.retargeting.supported_targets = {
      ManifestEndpoint::create("hand", std::nullopt, "right").value()};
  // These two specs differ in why they are no store default: one has an entry that is not the
  // default, the other has no entry. Both must be passed over as if the package were unknown.
  FakeCapabilitiesSpec not_default = hand_capabilities_spec();
  not_default.store_default = false;
  FakeCapabilitiesSpec no_entry = hand_capabilities_spec();
  no_entry.store_entry = false;

  const std::vector<PackageCapabilities> hand = {capabilities(hand_capabilities_spec())};
  // The version "latest" is not PEP 440, and the record matches hand.~.left, so a lookup for that
  // target has to parse it and fails.
  const std::vector<CalibrationRecord> latest = {record_of("hand.~.left", "r", 1, "latest")};

  struct Row {
    std::string_view name;
    std::vector<std::string_view> targets;
    std::vector<PackageCapabilities> packages;
    std::vector<CalibrationRecord> records;
    std::string text;
  };
  // In the first row the second target also selects two packages and lacks a source, yet the
  // duplicate is reported. The second row has the same two faults without the duplicate, and the
  // package count is reported before the source.
  const std::vector<Row> rows = {
      {"duplicate before the second target's other checks",
       {kHandLeft, R"({"type": "hand", "side": "left", "algorithms": [{"id": "x"}, {"id": "y"}]})"},
       hand,
       {},
       "duplicate target configuration: hand.~.left"},
      {"two packages before the source",
       {R"({"type": "hand", "side": "left", "algorithms": [{"id": "x"}, {"id": "y"}]})"},
       hand,
       {},
       "target hand.~.left may select at most one algorithm package"},
      {"no source",
       {R"({"type": "hand", "side": "left", "algorithms": []})"},
       hand,
       {},
       "target source is required: hand.~.left"},
      {"unknown package",
       {R"({"type": "hand", "side": "left", "source": "glove.main.left", "algorithms": [{"id": "nope"}]})"},
       hand,
       {},
       "unknown retargeting algorithm: nope"},
      {"only non-default store entries",
       {kHandLeft},
       {capabilities(not_default), capabilities(no_entry)},
       {},
       "unknown retargeting algorithm: pkg"},
      {"two default packages",
       {kHandLeft},
       {capabilities(hand_capabilities_spec()), capabilities(hand_capabilities_spec())},
       {},
       "ambiguous retargeting algorithm version for pkg: multiple default package capabilities"},
      {"disabled device",
       {R"({"type": "hand", "side": "left", "source": "glove.off.left", "algorithms": [{"id": "pkg"}]})"},
       hand,
       {},
       "failed to match source pattern for glove.off.left: target source is not an enabled configured "
       "device"},
      {"no supported sources",
       {kHandLeft},
       {capabilities(no_sources)},
       {},
       "algorithm pkg does not support glove.main.left -> hand.~.left"},
      {"unsupported target side",
       {kHandLeft},
       {capabilities(right_only)},
       {},
       "algorithm pkg does not support glove.main.left -> hand.~.left"},
      {"matcher failure passed on",
       {kHandLeft},
       {capabilities(refusing)},
       {},
       "failed to match source pattern for glove.main.left: glove matcher refuses side up"},
      {"unparseable version of a matching record",
       {kHandLeft},
       hand,
       latest,
       "calibration store lookup failed: invalid calibration version: latest"},
  };
  for (const Row& row : rows) {
    auto bindings = resolve(row.targets, row.packages, row.records);
    ASSERT_FALSE(bindings.has_value()) << row.name;
    EXPECT_EQ(bindings.error().message(), row.text) << row.name;
  }

  // The same record on an unrelated route reads nothing that fails.
  auto unrelated = resolve({kHandA}, hand, latest);
  ASSERT_TRUE(unrelated.has_value()) << unrelated.error().message();
  EXPECT_EQ(kind_of_calibration(unrelated->front().calibration), BindingCalibrationKind::Missing);
}

// The "right" pattern gives false on the first call and "left" gives true on the second. The "up"
// pattern would make the whole resolution fail, so success together with a count of two shows that
// the search stops at the first match.
TEST_F(Bindings, OnlyTheFirstMatchingSourcePatternIsTried) {
  FakeCapabilitiesSpec spec = hand_capabilities_spec();
  spec.retargeting.supported_sources = {SourcePattern{"glove", json_of(R"({"side": "right"})")},
                                        SourcePattern{"glove", json_of(R"({"side": "left"})")},
                                        SourcePattern{"glove", json_of(R"({"side": "up"})")}};
  auto bindings = resolve({kHandLeft}, {capabilities(spec)});
  ASSERT_TRUE(bindings.has_value()) << bindings.error().message();
  EXPECT_EQ(matcher_->calls, 2);
}

TEST_F(Bindings, AWorkflowWithoutStagesNeverReadsTheRecords) {
  FakeCapabilitiesSpec spec = hand_capabilities_spec();
  // An empty workflow is what makes calibration not required; the manifest keeps its id and
  // version.
  spec.calibration.calibration_workflow.clear();
  // A matching record that would fail any lookup.
  auto bindings = resolve({kHandLeft}, {capabilities(spec)}, {record_of("hand.~.left", "r", 1, "latest")});
  ASSERT_TRUE(bindings.has_value()) << bindings.error().message();
  EXPECT_EQ(kind_of_calibration(bindings->front().calibration), BindingCalibrationKind::NotRequired);
}

// The record "fit" is the oldest of the three. The newer ones carry another fingerprint or no bone
// configuration, so either would win on created_at if the bone criteria were not compared.
TEST_F(Bindings, SkeletonBindingCarriesItsBoneConfiguration) {
  const PackageCapabilities package = capabilities(hand_capabilities_spec());
  BoneConfiguration bones;
  bones.fingerprint = std::string(64, 'a');
  CalibrationRecord fitting = record_of("skeleton.~.left", "fit", 2);
  fitting.bone_config_source = bones.source;
  fitting.bone_config_fingerprint = bones.fingerprint;
  CalibrationRecord other_bones = record_of("skeleton.~.left", "other", 3);
  other_bones.bone_config_source = bones.source;
  other_bones.bone_config_fingerprint = std::string(64, 'b');
  const std::vector<CalibrationRecord> records = {fitting, other_bones,
                                                  record_of("skeleton.~.left", "none", 4)};

  // No targets, devices or matchers are passed, since this route has already been matched; only
  // the calibration step is left to run.
  auto binding = build_retargeting_binding(
      SourceId::create("glove.main.left").value(), TargetId::parse("skeleton.~.left").value(), package,
      BindingCalibrationInputs{records, CalibrationConfig::defaults(), false}, bones);
  ASSERT_TRUE(binding.has_value()) << binding.error().message();
  EXPECT_FALSE(binding->pass_through);
  EXPECT_EQ(binding->bone_configuration, bones);
  ASSERT_EQ(kind_of_calibration(binding->calibration), BindingCalibrationKind::Stored);
  EXPECT_EQ(std::get<BindingStored>(binding->calibration).record.record_id, "fit");
}

// Calls the lookup without any binding, which makes the difference between None and NoneAccepted
// visible: the first means that no record matched the identity fields, the second that some did
// but their versions were missing or out of bounds.
TEST(CalibrationRecordLookup, BoundsAreInclusivePep440AndUnversionedCandidatesAreSkipped) {
  CalibrationRecord base = record_of("hand.~.left", "r", 1);
  // Package and bone criteria stay absent. The base record names a package and is still found, so
  // an absent criterion does not restrict the search.
  auto query_with = [&](std::optional<std::string> bound) {
    CalibrationRecordQuery query =
        CalibrationRecordQuery::create(base.source, base.target, "hand-retarget", "1.0", "hand-calibrate");
    query.operator_id = "default";
    set_query_calibration_version(query, std::move(bound));
    return query;
  };
  struct Case {
    std::optional<std::string> record_version;
    std::optional<std::string> bound;
    CalibrationRecordLookup::Outcome outcome;
  };
  // With both bounds at 1.0, 1.0.post1 lies above and 0.9 below. An unversioned record is not
  // accepted even without bounds, while version 7 is accepted when nothing bounds it.
  const std::vector<Case> cases = {
      {"1.0", "1.0", CalibrationRecordLookup::Outcome::Found},
      {"1.0.0", "1", CalibrationRecordLookup::Outcome::Found},  // PEP 440 equality, not text
      {"1.0.post1", "1.0", CalibrationRecordLookup::Outcome::NoneAccepted},
      {"0.9", "1.0", CalibrationRecordLookup::Outcome::NoneAccepted},
      {std::nullopt, "1.0", CalibrationRecordLookup::Outcome::NoneAccepted},
      {std::nullopt, std::nullopt, CalibrationRecordLookup::Outcome::NoneAccepted},
      {"7", std::nullopt, CalibrationRecordLookup::Outcome::Found},
  };
  for (const Case& c : cases) {
    CalibrationRecord record = base;
    record.calibration_algorithm_version = c.record_version;
    auto found = find_calibration_record(std::vector{record}, query_with(c.bound));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->outcome, c.outcome)
        << c.record_version.value_or("none") << " " << c.bound.value_or("none");
  }
  // A bound that does not parse fails once a versioned candidate is reached.
  auto bad_bound = find_calibration_record(std::vector{base}, query_with("newest"));
  ASSERT_FALSE(bad_bound.has_value());
  EXPECT_EQ(bad_bound.error().message(), "invalid calibration version: newest");
  // Nothing matches: none, whatever the bounds.
  CalibrationRecord elsewhere = base;
  // A different calibration algorithm keeps the record from being a candidate, so the same
  // unparseable bound does no harm.
  elsewhere.calibration_algorithm_id = "other";
  auto none = find_calibration_record(std::vector{elsewhere}, query_with("newest"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->outcome, CalibrationRecordLookup::Outcome::None);
  // created_at in total order: -0.0 sorts below 0.0.
  CalibrationRecord negative_zero = base;
  negative_zero.record_id = "a";
  negative_zero.created_at = -0.0;
  CalibrationRecord zero = base;
  zero.record_id = "b";
  zero.created_at = 0.0;
  auto latest = find_calibration_record(std::vector{negative_zero, zero}, query_with("1.0"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->record->record_id, "b");
}

}  // namespace
}  // namespace movra::algorithms
