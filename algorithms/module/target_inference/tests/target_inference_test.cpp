// Target inference over configurations with one or two glove devices and
// loaded stand-in packages whose manifest supports both sides of type hand,
// left listed first.

#include "algorithms/module/target_inference/target_inference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "core/json/reader.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

// Text that does not parse records a test failure and comes back as a null value, so the caller
// carries on instead of reading an absent result.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

// Each package loaded below gets this one manifest whatever its id, so inference can tell the
// records apart only by id and store standing. The left entry comes first, which is the order the
// ambiguity text shows: "hand.left, hand.right".
constexpr std::string_view kRetargeting = R"({
  "kind": "retargeting", "id": "stub.retarget", "version": "1.0.0",
  "supported_sources": [{"kind": "glove"}],
  "supported_targets": [{"kind": "hand", "side": "left"}, {"kind": "hand", "side": "right"}]
})";

// Loads the packages once for the whole suite, since each load builds a package on disk. The tests
// share the records and address them by position: 0 is stub.hand, 1 stub.stale, 2 the built-in
// skeleton, 3 stub.other. A test that needs other supported targets changes a copy, never the
// shared record.
class TargetInferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist before the first load, which writes the package and its lease files
    // below it.
    folder_ = std::make_unique<platform::testing::TemporaryFolder>("target-inference");
    packages_ = std::make_unique<std::vector<ResolvedNativePackage>>();
    // The store's current stub.hand, a stub.stale the store did not mark
    // current, and the built-in skeleton package (not from the store).
    packages_->push_back(load("stub.hand", true, true));
    // Its id is present among the records, yet the tests expect the same "unknown retargeting
    // package" text as for an id that no record has.
    packages_->push_back(load("stub.stale", true, false));
    packages_->push_back(load("movra_hand.dynamic_openxr_hand", false, false));
    // The chain test takes this record by its index 3, so a new record belongs after it.
    packages_->push_back(load("stub.other", true, true));
  }
  static void TearDownTestSuite() {
    // The records go before the folder, because their package roots and lease files lie inside it.
    packages_.reset();
    folder_.reset();
  }

  // Makes a stub package under folder/id, loads it through a fresh adapter list holding only the
  // scripted adapter, and joins it with the parsed manifest. `current` has an effect only when
  // `from_store` is true, as it is stored in the RuntimePackage.
  static ResolvedNativePackage load(const std::string& id, bool from_store, bool current) {
    auto recipe = hand::testing::stub_hand_spec();
    // The recipe is the common hand one; only the id changes, and it also names the folder, so two
    // loads must not use the same id.
    recipe.package_id = id;
    const auto root = hand::testing::make_stub_package(folder_->path() / id, recipe).root;
    NativeAbiAdapterList adapters;
    EXPECT_TRUE(register_native_abi_adapter(
        adapters, std::make_shared<testing::ScriptedAdapter>(testing::StandInLoad{})));
    // Stays empty for a package that is not from the store, which is how the built-in skeleton
    // record differs from the others.
    std::optional<RuntimePackage> runtime;
    if (from_store) {
      runtime = RuntimePackage{
          id, "1.0.0", root,
          testing::logging_lease(folder_->path() / "leases" / (id + ".lock"), folder_->path() / "leases.log"),
          current};
    }
    auto loaded = load_native_package(adapters, testing::stub_descriptor(root, id, 2, 0), std::move(runtime));
    // The streamed message is evaluated only when the check fails, so error() is not read on a
    // loaded package.
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    // The manifest comes from the constant above, not from the package folder, so the supported
    // targets do not depend on the stub recipe.
    auto manifest = parse_algorithm_manifest(parse(kRetargeting));
    EXPECT_TRUE(manifest.has_value());
    return ResolvedNativePackage{*manifest->retargeting(), CalibrationManifest{"c", {}, {}, {}},
                                 std::move(*loaded), std::nullopt};
  }

  static std::unique_ptr<platform::testing::TemporaryFolder> folder_;
  static std::unique_ptr<std::vector<ResolvedNativePackage>> packages_;
};

std::unique_ptr<platform::testing::TemporaryFolder> TargetInferenceTest::folder_;
std::unique_ptr<std::vector<ResolvedNativePackage>> TargetInferenceTest::packages_;

// The two gloves differ in name, side and source, so the source written into a target shows which
// device was picked.
constexpr std::string_view kLeft = R"({"type":"glove","name":"a","side":"left","source":"glove.a.left"})";
constexpr std::string_view kRight = R"({"type":"glove","name":"b","side":"right","source":"glove.b.right"})";
// One object member without braces: tests wrap it in "{" and "}" and can append further members
// after it.
constexpr std::string_view kStub = R"("algorithms":[{"id":"stub.hand"}])";

// Puts the target text between the brackets unchanged, so a caller can pass something that is not
// an object, such as "[]", or several targets separated by commas. With no devices and target "[]"
// the result is {"devices":[],"targets":[[]]}.
std::string config(std::vector<std::string_view> devices, std::string_view target) {
  std::string out = R"({"devices":[)";
  for (std::size_t i = 0; i < devices.size(); ++i) out += (i ? "," : "") + std::string(devices[i]);
  return out + R"(],"targets":[)" + std::string(target) + "]}";
}

// Cuts the closing brace and appends the flag, so {"type":"glove"} becomes
// {"type":"glove","omit":true}. The text must end in "}" and hold at least one member, otherwise
// the added comma makes it invalid JSON.
std::string omitted(std::string_view device) {
  return std::string(device.substr(0, device.size() - 1)) + R"(,"omit":true})";
}

// Runs one target per row and checks both outcomes: the exact target after success, or the exact
// error text with the configuration unchanged.
TEST_F(TargetInferenceTest, Table) {
  const std::string left_omitted = omitted(kLeft);
  const std::string right_omitted = omitted(kRight);
  const std::string stub(kStub);
  struct Case {
    std::string name;
    std::string config;
    std::string error;   // empty: succeeds
    std::string target;  // the target afterwards, when it succeeds
  };
  // Neighbouring rows differ in one point. A glove without a side leaves hand.left and hand.right
  // open, and a configured side "right" settles it. An enabled left glove wins over an omitted
  // right one listed before it, but two of equal standing are ambiguous. With type, side and
  // source all given, source "s" is accepted although no device has it, while type "arm" is still
  // refused.
  const std::vector<Case> cases = {
      {"type and source null without algorithms", config({kLeft}, R"({"type":null,"source":null})"), "",
       R"({"type":null,"source":null})"},
      {"empty algorithms", config({kLeft}, R"({"algorithms":[],"type":"hand"})"),
       "target 0 requires algorithms for inference", ""},
      {"algorithms not an array", config({kLeft}, R"({"algorithms":{}})"),
       "target 0 requires algorithms for inference", ""},
      {"not an object", config({kLeft}, "[]"), "target 0 must be an object", ""},
      {"device side written", config({kLeft}, "{" + stub + "}"), "",
       "{" + stub + R"(,"type":"hand","side":"left","source":"glove.a.left"})"},
      {"null keys filled", config({kLeft}, "{" + stub + R"(,"type":null,"side":null,"source":null})"), "",
       "{" + stub + R"(,"type":"hand","side":"left","source":"glove.a.left"})"},
      {"no side anywhere", config({R"({"type":"glove","source":"glove.x.~"})"}, "{" + stub + "}"),
       "ambiguous target inference for target 0: hand.left, hand.right; configure type or side", ""},
      {"configured side decides",
       config({R"({"type":"glove","source":"glove.x.~"})"}, "{" + stub + R"(,"side":"right"})"), "",
       "{" + stub + R"(,"side":"right","type":"hand","source":"glove.x.~"})"},
      {"enabled before omitted", config({right_omitted, kLeft}, "{" + stub + "}"), "",
       "{" + stub + R"(,"type":"hand","side":"left","source":"glove.a.left"})"},
      {"only an omitted one qualifies", config({right_omitted}, "{" + stub + "}"), "",
       "{" + stub + R"(,"type":"hand","side":"right","source":"glove.b.right"})"},
      {"two enabled", config({kLeft, kRight, left_omitted}, "{" + stub + "}"),
       "target 0 source inference is ambiguous; configure source", ""},
      {"two omitted", config({left_omitted, right_omitted}, "{" + stub + "}"),
       "target 0 source inference is ambiguous; configure source", ""},
      {"side picks among devices", config({kLeft, kRight}, "{" + stub + R"(,"side":"right"})"), "",
       "{" + stub + R"(,"side":"right","type":"hand","source":"glove.b.right"})"},
      {"no devices", config({}, "{" + stub + "}"),
       "target 0 inference found no compatible enabled source; algorithms=[stub.hand]", ""},
      {"device of another type", config({R"({"type":"arm","source":"arm.x"})"}, "{" + stub + "}"),
       "target 0 inference found no compatible enabled source; algorithms=[stub.hand]", ""},
      {"device without source", config({R"({"type":"glove","side":"left"})"}, "{" + stub + "}"),
       "normalized device requires source", ""},
      {"omitted device without source", config({R"({"type":"glove","omit":true})"}, "{" + stub + "}"),
       "normalized omitted device requires source", ""},
      {"configured side against the device's",
       config({R"({"type":"glove","name":"a","side":"right","source":"glove.a.right"})"},
              "{" + stub + R"(,"source":"glove.a.right","side":"left"})"),
       "target 0 inference found no compatible candidate; algorithms=[stub.hand] type=~ side=left "
       "source=glove.a.right",
       ""},
      {"all three given and fitting",
       config({kLeft}, "{" + stub + R"(,"type":"hand","side":"left","source":"s"})"), "",
       "{" + stub + R"(,"type":"hand","side":"left","source":"s"})"},
      {"all three given, type unfit",
       config({kLeft}, "{" + stub + R"(,"type":"arm","side":"left","source":"s"})"),
       "target 0 inference found no compatible candidate; algorithms=[stub.hand] type=arm side=left source=s",
       ""},
      {"id not a string", config({kLeft}, R"({"algorithms":[{"id":5}]})"),
       "target 0 algorithm id is required", ""},
      {"unknown id", config({kLeft}, R"({"algorithms":[{"id":"x"}]})"), "unknown retargeting package: x", ""},
      {"not current", config({kLeft}, R"({"algorithms":[{"id":"stub.stale"}]})"),
       "unknown retargeting package: stub.stale", ""},
      {"built-in skeleton", config({kLeft}, R"({"algorithms":[{"id":"movra_hand.dynamic_openxr_hand"}]})"),
       "unknown retargeting package: movra_hand.dynamic_openxr_hand", ""},
      {"type segment", config({kLeft}, "{" + stub + R"(,"type":"a.b"})"), "invalid target type: a.b", ""},
      {"side segment", config({kLeft}, "{" + stub + R"(,"side":"~"})"), "invalid side: ~", ""},
      {"device side segment", config({R"({"type":"glove","side":"a b","source":"s"})"}, "{" + stub + "}"),
       "invalid side: a b", ""},
      {"source kind", config({kLeft}, "{" + stub + R"(,"source":3})"),
       "target 0 normalized source must be a string", ""},
  };
  for (const auto& c : cases) {
    auto value = parse(c.config);
    // Inference edits the value in place, so the state to compare with has to be copied first.
    const auto before = value;
    auto result = infer_targets(value, *packages_);
    if (c.error.empty()) {
      // A fatal check: the first row with the wrong outcome ends the test, and later rows do not
      // run.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      // The expected text is parsed and dumped too, so both sides pass through the same reader and
      // writer and spacing does not matter.
      EXPECT_EQ(value["targets"][0].dump(), parse(c.target).dump()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      // Compares the whole configuration, so an edit to the devices would show up as well.
      EXPECT_EQ(value.dump(), before.dump()) << c.name << ": a failing target is not edited";
    }
  }
}

// The configuration reader takes an "algorithms" entry either as the object
// {"id":...} or as the array of its one string, ["..."]: both name the same
// package, so both give the same target and show the same id in the texts.
// Any other shape has no id.
TEST_F(TargetInferenceTest, AlgorithmEntryFormsGiveTheSameTarget) {
  const std::string required = "target 0 algorithm id is required";
  // This text is reached only once the package has been found, and it prints stub.hand for the
  // array form too, not the array.
  const std::string no_source =
      "target 0 inference found no compatible enabled source; algorithms=[stub.hand]";
  struct Case {
    std::string entry;
    bool with_device;
    std::string error;  // empty: succeeds with the inferred keys
  };
  // The error tells how far an entry got: ["stub.stale"] yields an id and is refused as unknown,
  // while ["stub.hand","stub.hand"] yields none although both strings agree. [["stub.hand"]] fails
  // because its single element is an array, not a string.
  const std::vector<Case> cases = {
      {R"({"id":"stub.hand"})", true, ""},
      {R"(["stub.hand"])", true, ""},
      {R"({"id":"stub.hand"})", false, no_source},
      {R"(["stub.hand"])", false, no_source},
      {R"(["x"])", true, "unknown retargeting package: x"},
      {R"(["stub.stale"])", true, "unknown retargeting package: stub.stale"},
      {R"({"id":5})", true, required},
      {R"({"id":null})", true, required},
      {R"({})", true, required},
      {R"([])", true, required},
      {R"([5])", true, required},
      {R"([null])", true, required},
      {R"(["stub.hand","stub.hand"])", true, required},
      {R"([["stub.hand"]])", true, required},
      {R"([{"id":"stub.hand"}])", true, required},
      {R"("stub.hand")", true, required},
      {"null", true, required},
  };
  for (const auto& c : cases) {
    // Names the entry in every failure of this pass, so the checks below carry no text of their
    // own.
    SCOPED_TRACE(c.entry);
    const std::string target = R"({"algorithms":[)" + c.entry + "]}";
    auto value = parse(c.with_device ? config({kLeft}, target) : config({}, target));
    auto result = infer_targets(value, *packages_);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      // The entry is expected back in the form it was written: ["stub.hand"] stays an array, and
      // inference adds just type, side and source.
      EXPECT_EQ(value["targets"][0].dump(), parse(R"({"algorithms":[)" + c.entry +
                                                  R"(],"type":"hand","side":"left","source":"glove.a.left"})")
                                                .dump());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Targets are handled in order and an error stops the walk without undoing anything. Here target 0
// is filled, target 1 fails on id "x" and target 2 is not reached, so a caller must not take a
// failed configuration as unchanged.
TEST_F(TargetInferenceTest, AFailureLeavesEarlierTargetsEdited) {
  auto value = parse(config(
      {kLeft}, "{" + std::string(kStub) + R"(},{"algorithms":[{"id":"x"}]},{)" + std::string(kStub) + "}"));
  auto result = infer_targets(value, *packages_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "unknown retargeting package: x");
  EXPECT_EQ(value["targets"][0]["source"], "glove.a.left");
  EXPECT_FALSE(value["targets"][2].contains("source"));
}

// Missing targets, targets that are not an array and a root that is not an object all count as
// nothing to infer: success, with the value as it was.
TEST_F(TargetInferenceTest, NoTargetsIsNoChange) {
  for (const char* text : {R"({"devices":[]})", R"({"targets":{}})", "[]"}) {
    auto value = parse(text);
    EXPECT_TRUE(infer_targets(value, *packages_).has_value()) << text;
    EXPECT_EQ(value, parse(text));
  }
}

// Chains longer than one package never pass the module's package limit, but
// the merge is inference's own rule.
TEST_F(TargetInferenceTest, ChainsMergeCandidatesAndRefuseConflictingResources) {
  // Copies a shared record and swaps its supported targets, so each scenario sets up its own lists
  // while the package id stays that of the original.
  const auto with_targets = [&](std::size_t record, std::string_view targets) {
    ResolvedNativePackage copy = (*packages_)[record];
    copy.retargeting.supported_targets.clear();
    for (const auto& t : parse(targets))
      copy.retargeting.supported_targets.push_back(*parse_supported_target(t));
    return copy;
  };
  const std::string chain = R"({"algorithms":[{"id":"stub.hand"},{"id":"stub.other"}]})";
  // Returns the result together with a copy of the first target, since the configuration itself
  // ends with the call.
  const auto run = [&](const std::vector<ResolvedNativePackage>& records, const std::string& target) {
    auto value = parse(config({kLeft}, target));
    auto result = infer_targets(value, records);
    return std::make_pair(result, value["targets"][0]);
  };
  // Two records of one current id are ambiguous.
  auto ambiguous = run({packages_->front(), packages_->front()}, "{" + std::string(kStub) + "}");
  ASSERT_FALSE(ambiguous.first.has_value());
  EXPECT_EQ(ambiguous.first.error(), "ambiguous retargeting package: stub.hand");

  // Resources of two packages always differ (their ids are part of them).
  auto conflict = run({with_targets(0, R"([{"kind":"hand","name":"x"}])"),
                       with_targets(3, R"([{"kind":"hand","name":"x"}])")},
                      chain);
  // Both lists name the same type and the same name "x" and give no side, so only the packages'
  // resources can cause this refusal.
  ASSERT_FALSE(conflict.first.has_value());
  EXPECT_EQ(conflict.first.error(), "target 0 algorithm chain targets incompatible package resources");

  // Same type merges; the present side and resource win; an unmatched type drops out.
  auto merged = run({with_targets(0, R"([{"kind":"hand","side":"left"},{"kind":"arm"}])"),
                     with_targets(3, R"([{"kind":"hand","name":"x"},{"kind":"hand","side":"right"}])")},
                    chain);
  // stub.hand offers hand.left and arm; stub.other offers hand named x and hand.right. The outcome
  // is the single candidate hand.left, and arm is gone because stub.other has no such type.
  ASSERT_TRUE(merged.first.has_value()) << merged.first.error();
  EXPECT_EQ(merged.second["type"], "hand");
  EXPECT_EQ(merged.second["side"], "left");

  // No common type and no resource conflict: an empty list, no candidate left.
  auto none = run({with_targets(0, R"([{"kind":"arm"}])"), with_targets(3, R"([{"kind":"hand"}])")}, chain);
  // The text shows the source glove.a.left although the target configures none: the source had
  // already been inferred when the candidates ran out. Type and side print as "~" because the
  // target leaves them open.
  ASSERT_FALSE(none.first.has_value());
  EXPECT_EQ(
      none.first.error(),
      "target 0 inference found no compatible candidate; algorithms=[stub.hand,stub.other] type=~ side=~ "
      "source=glove.a.left");
}

// Seven entries give seven names in the same order, so a position in the text still points at its
// entry. The bare string "e" counts as missing too.
TEST(AlgorithmIdsTextTest, MissingIdsShowAsMissing) {
  EXPECT_EQ(algorithm_ids_text(parse(R"([{"id":5},{"id":"a"},["b"],{"id":null},["c","d"],[5],"e"])")),
            "<missing>,a,b,<missing>,<missing>,<missing>,<missing>");
  EXPECT_EQ(candidate_text({"hand", std::nullopt, std::nullopt}), "hand.~");
  // The resource is left out of the text, so candidates that differ only in their resource read
  // the same.
  EXPECT_EQ(candidate_text({"hand", PackageResource{"p", "1.0.0", "r"}, "left"}), "hand.left");
}

// Pattern fields compare by kind as well as by value, with rules of their own for name and side.
TEST(SourceEntryMatchesDeviceTest, Table) {
  const auto pattern = [](std::string_view fields) { return SourcePattern{"glove", parse(fields)}; };
  // JSON text has no NaN, so these two values are filled in code.
  json::Value nan_fields = json::Value::object();
  nan_fields["x"] = std::nan("");
  json::Value nan_device = parse(R"({"type":"glove"})");
  nan_device["x"] = std::nan("");
  json::Value built = parse(R"({"type":"glove"})");
  built["x"] = 1;  // a signed integer in the value, of the non-negative kind
  struct Case {
    std::string name;
    SourcePattern pattern;
    json::Value device;
    bool matches;
  };
  // Integer 1 does not match 1.0, at the top level or nested, and NaN does not match itself.
  // Pattern name "~" stands for a device without a name, so it matches a null name but not "a". A
  // null device side matches pattern side "left", whereas a missing name does not match pattern
  // name "a".
  const std::vector<Case> cases = {
      {"integer against float", pattern(R"({"x":1})"), parse(R"({"type":"glove","x":1.0})"), false},
      {"float against float", pattern(R"({"x":1.5})"), parse(R"({"type":"glove","x":1.5})"), true},
      {"negative integers", pattern(R"({"x":-1})"), parse(R"({"type":"glove","x":-1})"), true},
      {"non-negative of either storage", pattern(R"({"x":1})"), built, true},
      {"negative against non-negative", pattern(R"({"x":-1})"), parse(R"({"type":"glove","x":1})"), false},
      {"NaN", SourcePattern{"glove", nan_fields}, nan_device, false},
      {"nested kinds", pattern(R"({"x":[1,{"y":2}]})"), parse(R"({"type":"glove","x":[1,{"y":2.0}]})"),
       false},
      {"nested equal", pattern(R"({"x":[1,{"y":"z"}]})"), parse(R"({"type":"glove","x":[1,{"y":"z"}]})"),
       true},
      {"~ name against a named device", pattern(R"({"name":"~"})"), parse(R"({"type":"glove","name":"a"})"),
       false},
      {"~ name against no name", pattern(R"({"name":"~"})"), parse(R"({"type":"glove","name":null})"), true},
      {"name equal", pattern(R"({"name":"a"})"), parse(R"({"type":"glove","name":"a"})"), true},
      {"name missing", pattern(R"({"name":"a"})"), parse(R"({"type":"glove"})"), false},
      {"null side matches", pattern(R"({"side":"left"})"), parse(R"({"type":"glove","side":null})"), true},
      {"other side", pattern(R"({"side":"left"})"), parse(R"({"type":"glove","side":"right"})"), false},
      {"other type", pattern("{}"), parse(R"({"type":"arm"})"), false},
      {"no type", pattern("{}"), parse(R"({"name":"a"})"), false},
  };
  for (const auto& c : cases) {
    // A non-fatal check, so one wrong row does not hide the rows after it.
    EXPECT_EQ(source_entry_matches_device(c.pattern, c.device), c.matches) << c.name;
  }
}

}  // namespace
}  // namespace movra::algorithms
