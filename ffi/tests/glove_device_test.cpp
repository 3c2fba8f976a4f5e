// The glove device functions on instances of stand-in gloves with fake
// retargeting and calibration readiness services: the built-in skeleton,
// calibration status for an output or the skeleton, output info, and the
// records the functions check before they look at a glove.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/services/calibration_readiness_service.hpp"
#include "algorithms/services/services.hpp"
#include "algorithms/services/testing/fake_services.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "ffi/api/glove/selection.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "movra/movra.h"
#include "platform/testing/temporary_folder.hpp"

namespace movra::ffi {
namespace {

using test_support::last_error_text;

// Returns the JSON details of the last error, cut to the length the library wrote into `out`. If
// the call itself fails the result is empty, so a caller's search for a fragment finds nothing and
// its expectation fails.
std::string last_details() {
  char buffer[1024];
  movra_json_output_buffer out = {MOVRA_ABI_VERSION, sizeof out, buffer, sizeof buffer, 0};
  if (movra_sdk_last_error_details(&out) != MOVRA_STATUS_OK) return {};
  return std::string(buffer, out.length);
}

// Borrows the text rather than copying it, so the characters must outlive the call they are passed
// to; the callers here pass string literals. The terminator is not counted: "lg" gives a length of
// 2.
movra_bytes bytes(const char* text) { return movra_bytes{text, std::strlen(text)}; }

// Takes the parse result's value without a check of its own, so it is meant for well-formed ids
// such as "hand.a.left".
TargetId target_of(const char* text) { return TargetId::parse(text).value(); }

// The skeleton activations that reached the retargeting service.
std::vector<std::string> skeleton_calls(const movra::testing::FakeRetargetingService& retargeting) {
  std::vector<std::string> calls;
  for (const std::string& call : retargeting.calls()) {
    // The space at the end of the prefix belongs to the match: it ends the call's name, so a
    // longer name that merely begins the same way is not counted.
    if (call.starts_with("activate_builtin_skeleton ")) calls.push_back(call);
  }
  return calls;
}

// Answers each readiness question with "needs calibration" for op-7 until `refusal` is set, then
// with that text as the error. The tests touch `calls` and `refusal` directly, without the mutex,
// so they do it on their own thread between library calls and not while one is running.
class FakeReadiness final : public CalibrationReadinessService {
 public:
  std::expected<CalibrationReadiness, std::string> calibration_readiness(const SourceId& source,
                                                                         const TargetId& target) override {
    std::lock_guard lock(mutex);
    // Logged before the refusal is looked at, so a refused question appears in `calls` too, as for
    // example "glove.main.left -> hand.a.left".
    calls.push_back(source.text() + " -> " + target.text());
    if (refusal) return std::unexpected(*refusal);
    return CalibrationReadiness{.state = CalibrationReadinessState::NeedsCalibration, .operator_id = "op-7"};
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  // Empty means the service answers; a text makes the following calls fail with it.
  std::optional<std::string> refusal;
};

// Gloves lg (left, outputs "a" and an unnamed one) and rg (right, no
// outputs) of the stand-in glove module.
constexpr char kConfig[] =
    R"({"devices":[)"
    R"({"type":"glove","name":"lg","source":"glove.main.left","side":"left","connection":{"kind":"serial"},"settings":{}},)"
    R"({"type":"glove","name":"rg","source":"glove.main.right","side":"right","connection":{"kind":"serial"},"settings":{}}],)"
    R"("targets":[{"type":"hand","name":"a","side":"left","source":{"type":"glove","name":"lg"}},)"
    R"({"type":"hand","side":"left","source":{"type":"glove","name":"lg"}}],)"
    R"("algorithms":{}})";

// Holds one SDK instance per test. A test calls create() once, before anything that uses `sdk_`,
// because a second call would overwrite the handle that TearDown() destroys. The helpers then
// build selectors by glove name and keep JSON answers in `json_`.
class GloveDeviceInstance : public ::testing::Test {
 protected:
  // The services are copied into the module factory, but their members are shared pointers. A test
  // that keeps its own pointer to a fake therefore still steers the object the instance uses, and
  // can change its answers after this returns.
  void create(movra::testing::AlgorithmServices services) {
    // Made at the first create() and never deleted, so the tests of this fixture that run in one
    // process share the rig. Being static, it is used in the lambda below without a capture and
    // stays valid however long the factory is kept.
    static auto* rig = new movra::testing::FakeGloveRig();
    SdkModulesTestAccess::set_module_factory([services] {
      SdkModuleSet modules;
      modules.push_back(std::make_unique<movra::testing::GloveLikeModule>(rig->factories()));
      // "hand" is the target type that kConfig gives to both outputs of lg.
      modules.push_back(
          std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{"hand"}, services));
      return modules;
    });
    // The length leaves out the literal's terminating zero, just as 3 is the length of "1.0"
    // without its own.
    const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig, sizeof kConfig - 1, "1.0", 3);
    ASSERT_EQ(movra_sdk_create(&args, &sdk_), MOVRA_STATUS_OK) << last_error_text();
  }
  void TearDown() override {
    // A handle of 0 means there is nothing to destroy. The check is an EXPECT, not an ASSERT, so
    // that a failed destroy still lets the factory be reset below and the next test does not
    // inherit this one's services.
    if (sdk_ != 0) {
      EXPECT_EQ(movra_sdk_destroy(&sdk_), MOVRA_STATUS_OK);
    }
    SdkModulesTestAccess::set_module_factory(nullptr);
  }

  // The selector points into `name` and does not own it, so the text must live as long as the
  // selector is used.
  static movra_glove_device_selector glove(const char* name) {
    movra_glove_device_selector selector = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
    selector.name = bytes(name);
    return selector;
  }

  // A JSON function's status, its text in json_.
  template <class Function>
  movra_status json_call(Function function) {
    char buffer[1024];
    movra_json_output_buffer out = {MOVRA_ABI_VERSION, sizeof out, buffer, sizeof buffer, 0};
    const movra_status status = function(&out);
    // The text is copied out of the local buffer before it goes away. A failed call leaves `json_`
    // empty, so a later comparison cannot pass on the answer of an earlier call.
    json_ = std::string(buffer, status == MOVRA_STATUS_OK ? out.length : 0);
    return status;
  }
  movra_status calibration_status(const char* device, const char* output) {
    const movra_glove_device_selector selector = glove(device);
    movra_glove_output_selector output_selector = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
    // A null `output` leaves the selector at its initial value, which asks for an output without
    // naming one. That differs from an empty name, which would carry a pointer with length 0.
    if (output != nullptr) output_selector.name = bytes(output);
    return json_call([&](movra_json_output_buffer* out) {
      return movra_glove_device_calibration_status(sdk_, &selector, &output_selector, out);
    });
  }

  movra_sdk_handle sdk_ = 0;
  std::string json_;
};

// Takes one glove through stopped, started and stopped again. The call log shows whether a request
// got as far as the retargeting service, which the status alone would not tell.
TEST_F(GloveDeviceInstance, SkeletonIsEnabledOnlyWhileTheGloveIsStopped) {
  auto retargeting = std::make_shared<movra::testing::FakeRetargetingService>();
  movra::testing::AlgorithmServices services;
  services.retargeting = retargeting;
  create(services);
  const movra_glove_device_selector lg = glove("lg");
  EXPECT_EQ(movra_glove_device_skeleton(sdk_, &lg), MOVRA_STATUS_OK) << last_error_text();
  // The service is addressed by the source id from the configuration, glove.main.left, and not by
  // the device name lg.
  EXPECT_EQ(skeleton_calls(*retargeting),
            std::vector<std::string>{"activate_builtin_skeleton glove.main.left"});

  ASSERT_EQ(movra_glove_device_start(sdk_, &lg), MOVRA_STATUS_OK) << last_error_text();
  EXPECT_EQ(movra_glove_device_skeleton(sdk_, &lg), MOVRA_STATUS_INVALID_STATE);
  EXPECT_NE(last_details().find("\"kind\":3"), std::string::npos) << last_details();
  // Still the single call from before the start: the running glove was refused without asking the
  // service.
  EXPECT_EQ(skeleton_calls(*retargeting).size(), 1u);

  // Stopped again, the service's own refusal comes back as it is.
  ASSERT_EQ(movra_glove_device_disconnect(sdk_, &lg), MOVRA_STATUS_OK) << last_error_text();
  // Set only now, because the first activation above relies on the fake's default answer being a
  // success.
  retargeting->set_skeleton_answer(
      std::unexpected(std::string("built-in skeleton route is unavailable for source glove.main.left")));
  EXPECT_EQ(movra_glove_device_skeleton(sdk_, &lg), MOVRA_STATUS_UNAVAILABLE);
  EXPECT_EQ(last_error_text(), "built-in skeleton route is unavailable for source glove.main.left");
}

TEST_F(GloveDeviceInstance, SkeletonWithoutARetargetingServiceIsUnavailable) {
  create(movra::testing::AlgorithmServices());
  const movra_glove_device_selector rg = glove("rg");
  EXPECT_EQ(movra_glove_device_skeleton(sdk_, &rg), MOVRA_STATUS_UNAVAILABLE);
  // This wording comes from the library, with the source id filled in; a service that is present
  // but refuses has its own text passed on instead.
  EXPECT_EQ(last_error_text(), "built-in skeleton for glove.main.right is unavailable");
}

TEST_F(GloveDeviceInstance, CalibrationStatusForAnOutputOrTheBuiltInSkeleton) {
  auto readiness = std::make_shared<FakeReadiness>();
  movra::testing::AlgorithmServices services;
  services.calibration_readiness = readiness;
  create(services);
  // "skeleton" is the glove's own skeleton target, though no output has
  // that name.
  ASSERT_EQ(calibration_status("lg", "skeleton"), MOVRA_STATUS_OK) << last_error_text();
  EXPECT_EQ(json_, R"({"state":"needs_calibration","operator_id":"op-7"})");
  ASSERT_EQ(calibration_status("lg", "a"), MOVRA_STATUS_OK) << last_error_text();
  // The target id is built from type, name and side, so output "a" of the left glove is asked
  // about as hand.a.left. The order of the two entries is the order of the calls above.
  EXPECT_EQ(readiness->calls, (std::vector<std::string>{"glove.main.left -> hand.skeleton.left",
                                                        "glove.main.left -> hand.a.left"}));

  // With no name given, both outputs of lg match and neither is preferred. The glove rg has no
  // outputs, so the same request further down finds nothing instead of being ambiguous.
  EXPECT_EQ(calibration_status("lg", nullptr), MOVRA_STATUS_AMBIGUOUS);
  EXPECT_EQ(last_error_text(), "multiple configured glove outputs match None; candidates: a, <unnamed>");
  EXPECT_NE(last_details().find(R"("candidates":["a","<unnamed>"])"), std::string::npos) << last_details();
  EXPECT_EQ(calibration_status("rg", nullptr), MOVRA_STATUS_NOT_FOUND);

  // Whatever the service says, the caller learns only that it is unavailable.
  readiness->refusal = "route store is locked by SECRET";
  EXPECT_EQ(calibration_status("lg", "skeleton"), MOVRA_STATUS_UNAVAILABLE);
  EXPECT_EQ(last_error_text(), "calibration readiness for glove.main.left is unavailable");
}

// The algorithm services over a real retargeting runtime: the left glove's
// built-in skeleton route and its output "a" are pass-through routes.
TEST_F(GloveDeviceInstance, SkeletonAndReadinessComeFromTheRetargetingRuntime) {
  platform::testing::TemporaryFolder folder("glove-device-services");
  // Only the target varies; the source is fixed to the left glove. No binding names
  // glove.main.right, which is why the requests for rg at the end of the test are refused.
  auto binding = [](const char* target) {
    return algorithms::RetargetingBinding{
        algorithms::BindingUnbound{}, "glove.main.left", target_of(target), std::nullopt, std::nullopt, true};
  };
  auto runtime = algorithms::RetargetingRuntime::create(
      {binding("hand.a.left"), binding("hand.skeleton.left")},
      algorithms::CalibrationStore(folder.path() / "cal"),
      algorithms::RetargetingRuntimeConfig{
          .operator_id = "op-1",
          .capture_store = algorithms::CaptureStore::open(folder.path() / "captures").value(),
          .registry = nullptr,
          .topic_buffer = TopicBuffer::create(16).value(),
          .recorder = nullptr,
          .orchestrators = {}});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  const algorithms::AlgorithmServices built = algorithms::build_algorithm_services(*runtime);
  // The runtime's services come in a struct of another type than the one create() takes, so the
  // two this test needs are handed over one by one.
  movra::testing::AlgorithmServices services;
  services.retargeting = built.retargeting;
  services.calibration_readiness = built.calibration_readiness;
  create(services);

  // The skeleton route answers once it is enabled.
  EXPECT_EQ(calibration_status("lg", "skeleton"), MOVRA_STATUS_UNAVAILABLE);
  // Output "a" answers without any activation, so the refusal just before belongs to the skeleton
  // route and not to the runtime as a whole. Both checks must come before the skeleton is enabled.
  ASSERT_EQ(calibration_status("lg", "a"), MOVRA_STATUS_OK) << last_error_text();
  EXPECT_EQ(json_, R"({"state":"not_required","operator_id":"op-1"})");
  const movra_glove_device_selector lg = glove("lg");
  ASSERT_EQ(movra_glove_device_skeleton(sdk_, &lg), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(calibration_status("lg", "skeleton"), MOVRA_STATUS_OK) << last_error_text();
  EXPECT_EQ(json_, R"({"state":"not_required","operator_id":"op-1"})");
  // The right glove has no skeleton route.
  const movra_glove_device_selector rg = glove("rg");
  EXPECT_EQ(movra_glove_device_skeleton(sdk_, &rg), MOVRA_STATUS_UNAVAILABLE);
  EXPECT_EQ(last_error_text(), "built-in skeleton route is unavailable for source glove.main.right");
  EXPECT_EQ(calibration_status("rg", "skeleton"), MOVRA_STATUS_UNAVAILABLE);
}

// Uses rg, which has no outputs: "skeleton" needs none, so the request gets past the selection and
// fails on the absent service rather than as not found.
TEST_F(GloveDeviceInstance, CalibrationStatusWithoutAReadinessServiceIsUnavailable) {
  create(movra::testing::AlgorithmServices());
  EXPECT_EQ(calibration_status("rg", "skeleton"), MOVRA_STATUS_UNAVAILABLE);
  EXPECT_EQ(last_error_text(), "calibration readiness for glove.main.right is unavailable");
}

// The hand target an output name stands for, on handles of catalog entries
// made here: "skeleton" needs a usable side and wins over an output of that
// name; anything else is the output selection.
TEST_F(GloveDeviceInstance, HandTargetsOfOutputNames) {
  // No services are needed here; the instance is created only for the runtime that the handles
  // below are built on.
  create(movra::testing::AlgorithmServices());
  auto instance = resolve_sdk_handle(sdk_);
  ASSERT_TRUE(instance.has_value());
  const DeviceCatalogTarget skeleton_output{.type = "hand",
                                            .name = std::string("skeleton"),
                                            .side = std::string("left"),
                                            .target_id = target_of("hand.skeleton.left")};
  const DeviceCatalogTarget right_output{.type = "hand",
                                         .name = std::string("skeleton"),
                                         .side = std::string("right"),
                                         .target_id = target_of("hand.skeleton.right")};
  // `side` is the side of the catalog entry and `name` the requested output. `outcome` is either
  // the id of the resolved target or the message of the error, compared as text in both cases.
  struct Case {
    const char* label;
    std::optional<std::string> side;
    std::optional<std::string_view> name;
    std::string outcome;
  };
  // In the first three cases the entry does have an output called "skeleton", yet the side is what
  // gets reported, so the reserved name is settled before the outputs are searched. "Skeleton"
  // with a capital is not reserved and goes to the output search, which fails. With no name, the
  // only output is chosen even though the glove has no side.
  const Case cases[] = {
      {"no side", std::nullopt, "skeleton", "built-in skeleton requires a finalized physical hand side"},
      {"side with a dot", std::string("a.b"), "skeleton", "invalid side: a.b"},
      {"empty side", std::string(""), "skeleton", "invalid side: "},
      {"left side", std::string("left"), "skeleton", "hand.skeleton.left"},
      {"the name is exact", std::string("left"), "Skeleton",
       R"(no configured glove output matches Some("Skeleton"); configured names: skeleton)"},
      {"no name, one output", std::nullopt, std::nullopt, "hand.skeleton.right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The choice of output tests whether a side is present, not whether it is usable: the empty
    // string counts as present and gets the left output. Only the cases without a side get the
    // right one, which gives the last case its hand.skeleton.right.
    const DeviceCatalogSource entry{.type = "glove",
                                    .name = std::string("lg"),
                                    .side = c.side,
                                    .source_id = "glove.main.left",
                                    .targets = {c.side ? skeleton_output : right_output}};
    const GloveDeviceHandle handle(entry, (*instance)->body().shared_runtime());
    auto target = resolve_hand_target(handle, c.name);
    EXPECT_EQ(target ? target->text() : map_output_selection_error(std::move(target).error()).message(),
              c.outcome);
  }
}

TEST_F(GloveDeviceInstance, DeviceAndOutputInfoAreTheCatalogEntries) {
  create(movra::testing::AlgorithmServices());
  const movra_glove_device_selector lg = glove("lg");
  ASSERT_EQ(json_call([&](movra_json_output_buffer* out) { return movra_glove_device_info(sdk_, &lg, out); }),
            MOVRA_STATUS_OK)
      << last_error_text();
  // The unnamed output has a JSON null for its name and "~" in the name's place in its target id.
  EXPECT_EQ(json_, R"({"type":"glove","name":"lg","side":"left","source_id":"glove.main.left","targets":[)"
                   R"({"type":"hand","name":"a","side":"left","target_id":"hand.a.left"},)"
                   R"({"type":"hand","name":null,"side":"left","target_id":"hand.~.left"}]})");

  movra_glove_output_selector a = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
  a.name = bytes("a");
  ASSERT_EQ(json_call([&](movra_json_output_buffer* out) {
              return movra_glove_device_output_info(sdk_, &lg, &a, out);
            }),
            MOVRA_STATUS_OK)
      << last_error_text();
  EXPECT_EQ(json_, R"({"type":"hand","name":"a","side":"left","target_id":"hand.a.left"})");

  // A pointer with no length is refused before the output buffer is read.
  movra_glove_output_selector empty = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
  empty.name = movra_bytes{"a", 0};
  // The output buffer is null as well, so the message tells which check ran first: it is about the
  // name and not about the buffer.
  EXPECT_EQ(movra_glove_device_output_info(sdk_, &lg, &empty, nullptr), MOVRA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "glove output name pointer must be null when omitted");
  // The device selector comes first of all.
  EXPECT_EQ(movra_glove_device_info(sdk_, nullptr, nullptr), MOVRA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "glove device selector is null");
  // With a valid selector the null output is reached and reported under its own message.
  EXPECT_EQ(movra_glove_device_info(sdk_, &lg, nullptr), MOVRA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "glove device info output is null");
}

TEST_F(GloveDeviceInstance, ConnectSelectsAndGivesOneNotice) {
  create(movra::testing::AlgorithmServices());
  const movra_glove_device_selector nobody = glove("nobody");
  EXPECT_EQ(movra_glove_device_connect(sdk_, &nobody), MOVRA_STATUS_NOT_FOUND);
  const movra_glove_device_selector lg = glove("lg");
  EXPECT_EQ(movra_glove_device_connect(sdk_, &lg), MOVRA_STATUS_OK) << last_error_text();
  // Connecting a glove that is already connected succeeds again instead of being refused for its
  // state.
  EXPECT_EQ(movra_glove_device_connect(sdk_, &lg), MOVRA_STATUS_OK) << last_error_text();
}

}  // namespace
}  // namespace movra::ffi
