/*
 * Pins down the manifest readers' exact behaviour: which input is accepted, the record it becomes,
 * and the wording of the message when it is refused. JSON text goes through a small parse helper
 * into the whole-manifest readers or the single-entry ones, and the result is compared with a
 * literal record or message. Many refused inputs carry two faults at once, so the expected message
 * also fixes the order of the checks. The last two tests take finished records and ask which
 * targets and sources they match, the sources through a registry holding a counting matcher.
 */
#include "algorithms/retargeting/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/json/reader.hpp"
#include "core/registry/registry.hpp"

namespace movra::algorithms {
namespace {

// Uses EXPECT because ASSERT cannot return from a function that yields a value. Text that fails to
// parse marks the test failed and gives a default value, so the caller still runs on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// An accepted manifest gives a marker no reader produces, so a row that should have been refused
// fails with a readable difference instead of calling error() on a result that holds a value.
std::string manifest_error(std::string_view text) {
  auto m = parse_algorithm_manifest(parse(text));
  return m ? std::string("<accepted>") : m.error();
}

// In most tables the message is the whole error text; the stage id table keeps only the tail that
// follows a shared prefix.
struct Case {
  const char* text;
  const char* message;
};

// Covers the whole-manifest checks; the finer rules for entries and stages have their own tests
// below.
TEST(AlgorithmManifest, RefusesWithEachMessageInCheckOrder) {
  // A null member counts as present for metadata, the two route lists, stages and the members the
  // other kind forbids, so those rows are refused. The row with both supported_targets and
  // requires_calibration shows the first being named.
  const Case cases[] = {
      {"[]", "manifest must be an object"},
      {"null", "manifest must be an object"},
      {R"({"id":"a"})", "manifest requires kind"},
      {R"({"kind":5,"id":"a"})", "manifest requires kind"},
      {R"({"kind":"","id":"a"})", "manifest kind must be a non-empty string"},
      {R"({"kind":"Retargeting","id":"a"})", "manifest kind is invalid"},
      // The kind is checked before anything else.
      {R"({"kind":"algorithm","algorithm":"x","id":"a"})", "manifest kind is invalid"},
      {R"({"kind":"retargeting","algorithm":"x","id":"a"})",
       "manifest must not declare the removed algorithm field"},
      {R"({"kind":"retargeting","id":"a","metadata":null})",
       "manifest metadata must be an object when provided"},
      {R"({"kind":"retargeting","id":"a","metadata":[]})",
       "manifest metadata must be an object when provided"},
      {R"({"kind":"retargeting"})", "manifest requires id"},
      {R"({"kind":"retargeting","id":1})", "manifest requires id"},
      {R"({"kind":"retargeting","id":""})", "manifest id must be a non-empty string"},
      {R"({"kind":"retargeting","id":"a","version":""})", "manifest version must be a non-empty string"},
      {R"({"kind":"retargeting","id":"a","version":1})", "manifest version must be a string when provided"},
      {R"({"kind":"retargeting","id":"a","calibration_workflow":null})",
       "retargeting manifest must not declare calibration_workflow"},
      {R"({"kind":"retargeting","id":"a","supported_sources":null})", "supported_sources must be a list"},
      {R"({"kind":"retargeting","id":"a","supported_sources":{}})", "supported_sources must be a list"},
      {R"({"kind":"retargeting","id":"a","supported_targets":"hand"})", "supported_targets must be a list"},
      {R"({"kind":"retargeting","id":"a","supported_sources":["glove"]})",
       "supported_sources entries must be objects"},
      {R"({"kind":"retargeting","id":"a","supported_targets":[1]})",
       "supported_targets entries must be objects"},
      {R"({"kind":"retargeting","id":"a","supported_sources":[{"kind":"glove","requires_calibration":true}]})",
       "supported_sources entry has unsupported fields: requires_calibration"},
      {R"({"kind":"retargeting","id":"a","supported_sources":[{"kind":"glove"}],"supported_targets":[{}]})",
       "supported_targets entry requires kind"},
      {R"({"kind":"calibration","id":"a","supported_sources":[]})",
       "calibration manifest must not declare supported_sources"},
      {R"({"kind":"calibration","id":"a","supported_targets":null,"requires_calibration":true})",
       "calibration manifest must not declare supported_targets"},
      {R"({"kind":"calibration","id":"a","requires_calibration":false})",
       "calibration manifest must not declare requires_calibration"},
      {R"({"kind":"calibration","id":"a","calibration_workflow":[]})",
       "calibration_workflow must be an object"},
      {R"({"kind":"calibration","id":"a","calibration_workflow":{"stages":null}})",
       "calibration_workflow.stages must be a list"},
      {R"({"kind":"calibration","id":"a","calibration_workflow":{"stages":[1]}})",
       "calibration_workflow.stages entries must be objects"},
      {R"({"kind":"calibration","id":"a","calibration_workflow":{"stages":[{"id":"s","prompt":"p","optional":1}]}})",
       "calibration_workflow.stages entry optional must be a boolean"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(manifest_error(c.text), c.message) << c.text;
}

TEST(AlgorithmManifest, ReadsBothKinds) {
  // Unlike metadata, a null version reads as none. Both route lists are absent here and come back
  // as empty vectors, not as errors.
  auto minimal = parse_algorithm_manifest(parse(R"({"kind":"retargeting","id":"r","version":null})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->kind(), AlgorithmManifestKind::Retargeting);
  ASSERT_NE(minimal->retargeting(), nullptr);
  // The record stands in its own parentheses because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(*minimal->retargeting(), (RetargetingManifest{"r", std::nullopt, std::nullopt, {}, {}}));
  // With no entries there is nothing to match, so a manifest without supported_targets supports no
  // target at all rather than every one.
  EXPECT_FALSE(minimal->retargeting()->supports_target(TargetId::parse("hand.~.left").value()));

  // Members no rule names are ignored at the top level only.
  auto full = parse_algorithm_manifest(parse(R"({"kind":"retargeting","id":"r","version":"1.2",
      "requires_calibration":true,"metadata":{"b":[1],"a":null},
      "supported_sources":[{"kind":"glove","side":"left","name":null}],
      "supported_targets":[{"kind":"hand","name":"x"},{"kind":"hand","side":"left"}]})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->id(), "r");
  EXPECT_EQ(full->version(), "1.2");
  // The expected object is written with its members in the other order: the comparison is on
  // content. The null member "a" must survive, since metadata is copied and not filtered.
  EXPECT_EQ(full->metadata(), parse(R"({"a":null,"b":[1]})"));
  const RetargetingManifest& r = *full->retargeting();
  ASSERT_EQ(r.supported_sources.size(), 1u);
  // The entry's null name leaves no trace in fields, and its kind is held apart from them, so only
  // the side remains for a matcher to see.
  EXPECT_EQ(r.supported_sources[0], (SourcePattern{"glove", parse(R"({"side":"left"})")}));
  // Two entries of the same kind stay separate and in manifest order; nothing merges them.
  EXPECT_EQ(r.supported_targets,
            (std::vector<ManifestEndpoint>{{"hand", "x", std::nullopt}, {"hand", std::nullopt, "left"}}));

  // Unknown members are let through beside calibration_workflow and beside stages, though not
  // inside a stage. The two stages share the id "open", so ids need not be unique, and the spaces
  // around the first prompt are kept.
  auto calibration = parse_algorithm_manifest(parse(R"({"kind":"calibration","id":"c","extra":1,
      "calibration_workflow":{"note":1,"stages":[{"id":"open","prompt":" Open "},
      {"id":"open","prompt":"again","sample_count":18446744073709551615,"optional":true}]}})"));
  ASSERT_TRUE(calibration.has_value()) << calibration.error();
  EXPECT_EQ(calibration->kind(), AlgorithmManifestKind::Calibration);
  EXPECT_EQ(calibration->calibration()->calibration_workflow,
            (std::vector<CalibrationWorkflowStage>{{"open", " Open ", 1, false},
                                                   {"open", "again", 18446744073709551615ull, true}}));
  EXPECT_EQ(calibration->retargeting(), nullptr);

  // Five ways to declare no stages, and all give an empty workflow. A null calibration_workflow is
  // fine here, while a null stages inside it is refused in the first test.
  for (const char* workflow :
       {"", R"(,"calibration_workflow":null)", R"(,"calibration_workflow":{})",
        R"(,"calibration_workflow":{"stages":[]})", R"(,"calibration_workflow":{"x":1})"}) {
    // Calls the calibration reader directly, so these cases do not depend on the choice of kind
    // made by parse_algorithm_manifest.
    auto m =
        parse_calibration_manifest(parse(std::string(R"({"kind":"calibration","id":"c")") + workflow + "}"));
    ASSERT_TRUE(m.has_value()) << workflow << ": " << m.error();
    EXPECT_TRUE(m->calibration_workflow.empty()) << workflow;
  }
  // The printed words are the same spellings the manifest's "kind" member takes.
  std::ostringstream kinds;
  kinds << AlgorithmManifestKind::Retargeting << ' ' << AlgorithmManifestKind::Calibration;
  EXPECT_EQ(kinds.str(), "retargeting calibration");
}

TEST(AlgorithmManifest, SourceEntries) {
  // Unsupported members are reported before a missing kind, as the row with side and x shows, and
  // are sorted: hand comes first in the text but extra in the message. An empty kind passes the
  // "required" check and fails as a device type, so its message ends right after the colon and
  // space.
  const Case cases[] = {
      {R"("glove")", "supported_sources entries must be objects"},
      {R"({"kind":"glove","hand":1,"extra":2})",
       "supported_sources entry has unsupported fields: extra, hand"},
      {R"({"side":"left","x":1})", "supported_sources entry has unsupported fields: x"},
      {R"({"side":"left"})", "supported_sources entry kind is required"},
      {R"({"kind":null})", "supported_sources entry kind is required"},
      {R"({"kind":5})", "supported_sources entry kind is required"},
      {R"({"kind":""})", "supported_sources entry invalid device type: "},
      {R"({"kind":"gl ove"})", "supported_sources entry invalid device type: gl ove"},
      {R"({"kind":"glove","name":""})", "supported_sources entry name must be a non-empty string"},
      {R"({"kind":"glove","name":1})", "supported_sources entry name must be a string when provided"},
      {R"({"kind":"glove","side":""})", "supported_sources entry side must be a non-empty string"},
      {R"({"kind":"glove","side":false})", "supported_sources entry side must be a string when provided"},
  };
  for (const auto& c : cases) {
    auto r = parse_supported_source(parse(c.text));
    // Has to be an ASSERT: reading error() from a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // A null side must not be stored as a member, because a pattern whose fields are empty matches
  // each source of its kind without asking a matcher.
  auto side_null = parse_supported_source(parse(R"({"kind":"glove","side":null})"));
  ASSERT_TRUE(side_null.has_value());
  EXPECT_TRUE(side_null->fields.empty());
  // Only the device type's matcher judges the side.
  auto up = parse_supported_source(parse(R"({"kind":"glove","side":"up","name":"a b"})"));
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->fields, parse(R"({"name":"a b","side":"up"})"));

  // The second and third entries are both bad, for different reasons. Getting the second one's
  // message shows that reading stops at the first failure.
  const json::Value list = parse(R"([{"kind":"glove"},{"kind":"glove","name":2},{"kind":""}])");
  // A reference into list, not a copy, so list has to outlive elements and the spans made from it.
  const auto& elements = list.get_ref<const json::Array&>();
  EXPECT_EQ(collect_supported_sources(elements).error(),
            "supported_sources entry name must be a string when provided");
  // Cut down to its one good entry, the same list is accepted, so the refusal above came from the
  // later entries.
  EXPECT_EQ(collect_supported_sources(std::span(elements).first(1))->size(), 1u);
  EXPECT_TRUE(collect_supported_sources({})->empty());
}

TEST(AlgorithmManifest, TargetEntries) {
  // Side is treated more strictly than in a source entry: empty, badly formed and non-string sides
  // all give the one "invalid side" message. A bad name instead has its segment quoted. "~" is
  // refused in each position because target identifiers use it to mark an absent part.
  const Case cases[] = {
      {R"([])", "supported_targets entries must be objects"},
      {R"({"kind":"hand","hand":1,"extra":2})",
       "supported_targets entry has unsupported fields: extra, hand"},
      {R"({"kind":5})", "supported_targets entry requires kind"},
      {R"({"side":"left"})", "supported_targets entry requires kind"},
      {R"({"kind":""})", "supported_targets entry kind must be a non-empty string"},
      {R"({"kind":"~"})", "supported_targets entry has invalid kind"},
      {R"({"kind":"ha.nd"})", "supported_targets entry has invalid kind"},
      {R"({"kind":"ha/nd"})", "supported_targets entry has invalid kind"},
      {R"({"kind":"hand","name":""})", "supported_targets entry name must be a non-empty string"},
      {R"({"kind":"hand","name":3})", "supported_targets entry name must be a string when provided"},
      {R"({"kind":"hand","side":"~"})", "supported_targets entry has invalid side"},
      {R"({"kind":"hand","side":""})", "supported_targets entry has invalid side"},
      {R"({"kind":"hand","side":"le ft"})", "supported_targets entry has invalid side"},
      {R"({"kind":"hand","side":1})", "supported_targets entry has invalid side"},
      {R"({"kind":"hand","name":"a.b"})", "supported_targets entry invalid identifier segment: a.b"},
      {R"({"kind":"hand","name":"~"})", "supported_targets entry invalid identifier segment: ~"},
  };
  for (const auto& c : cases) {
    auto r = parse_supported_target(parse(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // The side only has to be a well-formed segment, so "up" passes; this reader has no fixed list
  // of sides.
  auto ok = parse_supported_target(parse(R"({"kind":"hand","name":null,"side":"up"})"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (ManifestEndpoint{"hand", std::nullopt, "up"}));

  // The second entry's side fails before the third entry's kind is looked at.
  const json::Value list = parse(R"([{"kind":"hand"},{"kind":"hand","side":"~"},{"kind":5}])");
  EXPECT_EQ(collect_supported_targets(list.get_ref<const json::Array&>()).error(),
            "supported_targets entry has invalid side");

  // Called directly, create reports just the refused segment; the entry reader is what turns it
  // into a message about supported_targets.
  EXPECT_EQ(ManifestEndpoint::create("hand", "a/b", std::nullopt).error().segment, "a/b");
  EXPECT_EQ(ManifestEndpoint::create("hand", std::nullopt, "~").error().segment, "~");
  EXPECT_TRUE(ManifestEndpoint::create("hand", "x", "left").has_value());
}

TEST(AlgorithmManifest, WorkflowStages) {
  // Wraps a stage list in the smallest valid calibration manifest, so that a refusal can only come
  // from the stages.
  auto stages = [](std::string_view stage_list) {
    return parse_calibration_manifest(parse(std::string(R"({"kind":"calibration","id":"c",)") +
                                            R"("calibration_workflow":{"stages":)" + std::string(stage_list) +
                                            "}}"));
  };
  // Within a stage the rows fix this order: unsupported members, then sample_count and optional,
  // then id, then prompt. The last row shows that stages are read one at a time: the second
  // stage's count of 0 is reported before the third stage's empty id. A null optional is refused,
  // not taken as the default.
  const Case cases[] = {
      {R"(["s"])", "calibration_workflow.stages entries must be objects"},
      {R"([{"id":"a","prompt":"p","z":1,"b":2}])",
       "calibration_workflow.stages entry has unsupported fields: b, z"},
      // The unsupported member before the missing id; sample_count before it too.
      {R"([{"prompt":"p","x":1}])", "calibration_workflow.stages entry has unsupported fields: x"},
      {R"([{"prompt":"p","sample_count":0}])",
       "calibration_workflow.stages entry sample_count must be a positive integer"},
      {R"([{"prompt":"p","optional":null}])", "calibration_workflow.stages entry optional must be a boolean"},
      {R"([{"prompt":"p"}])", "calibration_workflow.stages entry requires id"},
      {R"([{"id":3,"prompt":"p"}])", "calibration_workflow.stages entry requires id"},
      {R"([{"id":"","prompt":"p"}])", "calibration_workflow.stages entry id must be a non-empty string"},
      {R"([{"id":"a"}])", "calibration_workflow.stages entry requires prompt"},
      {R"([{"id":"a","prompt":""}])", "calibration_workflow.stages entry prompt must be a non-empty string"},
      {R"([{"id":"a","prompt":"p"},{"id":"b","prompt":"p","sample_count":0},{"id":""}])",
       "calibration_workflow.stages entry sample_count must be a positive integer"},
  };
  for (const auto& c : cases) {
    auto r = stages(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // sample_count by the number's text: only an unsigned integer without
  // fraction or exponent, within 64 bits, passes.
  for (const char* count :
       {"0", "-1", "-3", "2.0", "5.0", "2.5", "1e2", "18446744073709551616", "\"5\"", "null", "true", "-0"}) {
    // The value is spliced in as raw JSON text because its spelling matters: 2.0 is a whole number
    // and still refused, and 18446744073709551616 is one more than 64 bits can hold.
    auto r = stages(std::string(R"([{"id":"a","prompt":"p","sample_count":)") + count + "}]");
    ASSERT_FALSE(r.has_value()) << count;
    EXPECT_EQ(r.error(), "calibration_workflow.stages entry sample_count must be a positive integer")
        << count;
  }
  // A stage id is the package's own identifier: no control character
  // (ESC, DEL, a C1 CSI, OSC or ST) and no byte that is not UTF-8, shown
  // escaped in the refusal; a prompt may hold any text.
  const std::string kControls =
      "calibration_workflow.stages entry id must be UTF-8 without control characters: ";
  const Case refused_ids[] = {
      {R"([{"id":"open\u001b[1A","prompt":"p"}])", "open\\u{1b}[1A"},
      {R"([{"id":"a\u007f","prompt":"p"}])", "a\\u{7f}"},
      {R"([{"id":"a\u009b31m","prompt":"p"}])", "a\\u{9b}31m"},
      {R"([{"id":"a\u009d0;x\u009c","prompt":"p"}])", "a\\u{9d}0;x\\u{9c}"},
  };
  for (const auto& c : refused_ids) {
    auto r = stages(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), kControls + c.message) << c.text;
  }
  json::Value invalid =
      parse(R"({"kind":"calibration","id":"c","calibration_workflow":{"stages":[{"prompt":"p"}]}})");
  // Setting the id on the parsed value brings the raw bytes to the manifest reader without passing
  // through JSON text. 0xff cannot occur in UTF-8, and 0xc2 opens a two-byte sequence that never
  // gets its second byte.
  invalid["calibration_workflow"]["stages"][0]["id"] = std::string("a\xff\xc2");
  auto not_utf8 = parse_calibration_manifest(invalid);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), kControls + "a\\xff\\xc2");
  auto prompt = stages(R"([{"id":"a","prompt":"Open \u001b[2J\u009b31m"}])");
  ASSERT_TRUE(prompt.has_value());
  // U+009B is the two bytes c2 9b in UTF-8. The literal is split after them because a hex escape
  // takes in as many hex digits as follow, and would swallow the "31".
  EXPECT_EQ(prompt->calibration_workflow[0].prompt,
            "Open \x1b[2J\xc2\x9b"
            "31m");

  auto defaults = stages(R"([{"id":"a","prompt":"p"}])");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->calibration_workflow, (std::vector<CalibrationWorkflowStage>{{"a", "p", 1, false}}));
  // 2^64 - 1, the largest count accepted; the refused list above holds the next number up.
  auto largest = stages(R"([{"id":"a","prompt":"p","sample_count":18446744073709551615}])");
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->calibration_workflow[0].sample_count, 18446744073709551615ull);
}

// The records are built directly, so this tests the matching rule alone, without the parser.
TEST(AlgorithmManifest, SupportsTargetsBySide) {
  const RetargetingManifest any_side{"r", {}, {}, {}, {{"hand", std::nullopt, std::nullopt}}};
  // The entry's name differs from the "a" of the left target below, and that target must still
  // match.
  const RetargetingManifest left_only{"r", {}, {}, {}, {{"hand", "ignored", "left"}}};
  const TargetId left = TargetId::parse("hand.a.left").value();
  const TargetId right = TargetId::parse("hand.~.right").value();
  // An entry without a side accepts this target, but left_only must refuse it: a missing side on
  // the target does not mean any side.
  const TargetId sideless = TargetId::parse("hand.a.~").value();
  const TargetId arm = TargetId::parse("arm.~.left").value();
  EXPECT_TRUE(any_side.supports_target(left));
  EXPECT_TRUE(any_side.supports_target(right));
  EXPECT_TRUE(any_side.supports_target(sideless));
  EXPECT_FALSE(any_side.supports_target(arm));
  EXPECT_TRUE(left_only.supports_target(left));
  EXPECT_FALSE(left_only.supports_target(right));
  EXPECT_FALSE(left_only.supports_target(sideless));
}

// Stands in for a device type's matcher and shows the three outcomes a caller must handle: match,
// no match, and failure. The call count lets the test prove when it was not consulted.
class CountingMatcher final : public SourcePatternMatcher {
 public:
  [[nodiscard]] std::expected<bool, std::string> match_source(const SourceId& source,
                                                              const json::Value& pattern) const override {
    // Counted before anything is decided, so a call that ends in failure counts as well.
    ++calls;
    // The pattern argument is the entry's fields object, without its kind. find_member gives a
    // pointer, tested first, so a pattern lacking a side goes on to the suffix check.
    if (const json::Value* side = json::find_member(pattern, "side"); side && *side == "up") {
      return std::unexpected(std::string("glove source matcher requires side: left or right"));
    }
    // Looks only at the source, not at the side asked for, which is enough here because the
    // patterns that get this far ask for left.
    return source.text().ends_with(".left");
  }
  // Mutable because match_source is const.
  mutable std::atomic<int> calls{0};
};

TEST(AlgorithmManifest, MatchesSourcePatternsThroughTheRegisteredMatcher) {
  auto registry = TypedRegistry::create("extension");
  // The test keeps its own pointer next to the registry's, so it can read the count from the very
  // object the registry calls.
  auto matcher = std::make_shared<CountingMatcher>();
  // The key "glove" has to equal the pattern's kind, since the kind is what match_source_pattern
  // looks up. Registration is finished before the registry is frozen.
  ASSERT_TRUE(registry
                  .register_<SourcePatternMatcherKind>(ProviderId::create("glove").value(), "glove",
                                                       std::shared_ptr<const SourcePatternMatcher>(matcher))
                  .has_value());
  registry.freeze();
  const SourceId left = SourceId::create("glove.a.left").value();
  const SourceId right = SourceId::create("glove.a.right").value();

  const SourcePattern kind_only{"glove", json::Value::object()};
  // Comparing an expected with a bool is true only when it holds that value, so an error fails
  // these checks too.
  EXPECT_EQ(match_source_pattern(kind_only, left, "glove", registry), true);
  EXPECT_EQ(match_source_pattern(kind_only, right, "glove", registry), true);
  // The pattern's kind is compared with the device type passed in, not with the source's own text:
  // the source is still a glove, yet the answer is false.
  EXPECT_EQ(match_source_pattern(kind_only, left, "other", registry), false);
  // Neither the kind mismatch nor the patterns without fields may reach the matcher.
  EXPECT_EQ(matcher->calls, 0);

  const SourcePattern side_left{"glove", parse(R"({"side":"left"})")};
  EXPECT_EQ(match_source_pattern(side_left, left, "glove", registry), true);
  EXPECT_EQ(match_source_pattern(side_left, right, "glove", registry), false);
  // One call for each of the two sided patterns above, whether or not they matched.
  EXPECT_EQ(matcher->calls, 2);
  EXPECT_EQ(match_source_pattern(SourcePattern{"glove", parse(R"({"side":"up"})")}, left, "glove", registry)
                .error(),
            "glove source matcher requires side: left or right");

  // Kind and device type agree and there is a field to judge, so both early answers are passed and
  // the lookup is reached. A missing matcher is then an error, not a plain "no match".
  const SourcePattern unmatched{"mitt", parse(R"({"side":"left"})")};
  EXPECT_EQ(match_source_pattern(unmatched, left, "mitt", registry).error(),
            "no source pattern matcher for mitt");
}

}  // namespace
}  // namespace movra::algorithms
