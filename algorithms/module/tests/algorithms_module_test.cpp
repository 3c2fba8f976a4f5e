// The algorithms module over the real package store on a temporary data
// root: the stand-in hand package installed from its ZIP by the store's
// installer, loaded through the scripted adapter (the library writes a
// trace), and the build handed to an assembly that keeps what it got.

#include "algorithms/module/algorithms_module.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithm-adapter-hand/testing/glove_frame.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithms/module/package_resolution/testing/fake_store.hpp"
#include "algorithms/module/testing/recording_assembly.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "algorithms/services/services.hpp"
#include "core/json/reader.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/registry/kinds.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/stderr_pipe.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;
using testing::RecordingAssembly;

json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

// Matches every source: the glove module's matcher is not part of this layer.
class AnyGloveMatcher final : public SourcePatternMatcher {
 public:
  std::expected<bool, std::string> match_source(const SourceId& /*source*/,
                                                const json::Value& /*pattern*/) const override {
    return true;
  }
};

constexpr std::string_view kGlove =
    R"({"type":"glove","name":"ext","side":"left","source":"glove.ext.left","connection":{"kind":"external"}})";

class AlgorithmsModuleTest : public ::testing::Test {
 protected:
  AlgorithmsModuleTest() : extensions_(TypedRegistry::create("extension")) {
    ::setenv("MH_STUB_TRACE", trace().c_str(), 1);
    EXPECT_TRUE(extensions_
                    .register_<SourcePatternMatcherKind>(ProviderId::create("glove").value(), "glove",
                                                         std::make_shared<const AnyGloveMatcher>())
                    .has_value());
    extensions_.freeze();
  }
  ~AlgorithmsModuleTest() override { ::unsetenv("MH_STUB_TRACE"); }

  fs::path data_root() const { return folder_.path() / "home"; }
  fs::path trace() const { return folder_.path() / "trace.log"; }

  NativeAbiAdapterList adapters() const {
    NativeAbiAdapterList list;
    EXPECT_TRUE(register_native_abi_adapter(
        list, std::make_shared<testing::ScriptedAdapter>(testing::StandInLoad{.log = trace()})));
    return list;
  }
  AlgorithmsModule module(std::optional<fs::path> skeleton = std::nullopt) const {
    return AlgorithmsModule(adapters(), std::move(skeleton), assembly_);
  }

  // The real movra_hand adapter alone.
  static NativeAbiAdapterList real_hand_adapters() {
    NativeAbiAdapterList list;
    EXPECT_TRUE(register_native_abi_adapter(list, std::make_shared<hand::MovraHandAdapter>()));
    return list;
  }
  // The external glove and one target of "stub.hand", before validation.
  static json::Value stub_target_config() {
    return parse_json(std::string(R"({"devices":[)") + std::string(kGlove) +
                      R"(],"targets":[{"algorithms":[{"id":"stub.hand"}]}]})");
  }

  // The stand-in package "stub.hand" installed from its ZIP.
  void install_stub() {
    const auto root =
        hand::testing::make_stub_package(folder_.path() / "made", hand::testing::stub_hand_spec()).root;
    const auto zip = folder_.path() / "stub.zip";
    std::ofstream(zip, std::ios::binary) << testing::zip_package(root);
    auto manager = packages::AlgorithmPackageManager::open_in(data_root(), "glove");
    ASSERT_TRUE(manager.has_value()) << manager.error().message();
    auto report = manager->install_from_archive(zip);
    ASSERT_TRUE(report.has_value()) << report.error().message();
  }

  // The stand-in library's loads and unloads, in order.
  std::vector<std::string> library_events() const {
    std::ifstream in(trace());
    std::vector<std::string> events;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string a, b, c, rest;
      fields >> a >> b >> c;
      std::getline(fields >> std::ws, rest);
      if (rest.starts_with("load")) events.emplace_back("load");
      if (rest.starts_with("unload")) events.emplace_back("unload");
    }
    return events;
  }

  // The configuration as the build reads it, with its frozen data root.
  MovraConfig resolved(std::string_view text, bool frozen = true) const {
    auto read = MovraConfig::from_value(parse_json(text));
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
    MovraConfig config = read.value_or(MovraConfig{});
    if (frozen) config.data_root = data_root();
    return config;
  }
  std::expected<void, Refusal> build(const MovraConfig& config,
                                     std::optional<fs::path> skeleton = std::nullopt) {
    auto services = TypedRegistry::create("service");
    ServiceContext context(ProviderId::create("algorithms").value(), services, {},
                           algorithm_service_descriptors());
    const AlgorithmsServiceFactory factory(adapters(), std::move(skeleton), assembly_);
    const ServiceBuildResources resources{config, extensions_, buffer_, recorder_};
    return factory.build(resources, context);
  }

  // The algorithm services of `config` with `adapters`, built into `services`.
  void build_services_of(TypedRegistry& services, const MovraConfig& config,
                         const NativeAbiAdapterList& adapters) {
    ServiceContext context(ProviderId::create("algorithms").value(), services, {},
                           algorithm_service_descriptors());
    const AlgorithmsServiceFactory factory(adapters, std::nullopt, nullptr);
    const ServiceBuildResources resources{config, extensions_, buffer_, recorder_};
    auto built = factory.build(resources, context);
    ASSERT_TRUE(built.has_value()) << built.error().message();
  }

  platform::testing::TemporaryFolder folder_{"algorithms-module"};
  TypedRegistry extensions_;
  std::shared_ptr<TopicBuffer> buffer_ = TopicBuffer::create(16).value();
  DebugTraceRecorder recorder_;
  std::shared_ptr<RecordingAssembly> assembly_ = std::make_shared<RecordingAssembly>();
};

TEST_F(AlgorithmsModuleTest, SlotsRegistrationAndDescriptors) {
  AlgorithmsModule m = module();
  EXPECT_EQ(m.name(), "algorithms");
  EXPECT_EQ(m.config_key(), "algorithms");
  EXPECT_EQ(m.default_config_section(), AlgorithmsConfig{}.to_json_value());

  struct Case {
    const char* section;
    std::string error;  // empty: normalized to the default section
  };
  const Case cases[] = {
      {"{}", ""},
      {"null", "invalid type: null, expected struct AlgorithmsConfig"},
      {R"({"calibration":{"store":null}})", std::string(kRetiredStoreMessage)},
  };
  for (const Case& c : cases) {
    json::Value section = parse_json(c.section);
    const auto error = m.normalize_config_section(section);
    if (c.error.empty()) {
      EXPECT_FALSE(error.has_value()) << c.section << ": " << *error;
      EXPECT_EQ(section, AlgorithmsConfig{}.to_json_value());
    } else {
      ASSERT_TRUE(error.has_value()) << c.section;
      EXPECT_EQ(*error, c.error);
    }
  }
  auto inert = parse_json("[]");
  EXPECT_TRUE(m.validate_devices(inert.get_ref<json::Array&>()) == std::nullopt);

  auto registry = TypedRegistry::create("extension");
  ModuleRegistrar registrar(ProviderId::create("algorithms").value(), registry);
  ASSERT_TRUE(m.register_(registrar).has_value());
  EXPECT_EQ(registry.registrations<TargetTypeHandlerKind>("native-abi-adapters").size(), 1u);
  const auto factories = registry.registrations<ServiceFactoryKind>("algorithms");
  ASSERT_EQ(factories.size(), 1u);
  const ServiceFactory& factory = *factories[0].value;
  EXPECT_EQ(factory.name(), "algorithms");
  EXPECT_TRUE(factory.dependencies().empty());
  std::vector<std::string> kinds;
  for (const auto& descriptor : factory.service_descriptors()) {
    EXPECT_EQ(descriptor.instance(), "default");
    kinds.emplace_back(descriptor.kind_name());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"retargeting_service", "capture_interaction_service",
                                             "capture_control_service", "capture_readiness_service",
                                             "capture_session_service", "calibration_readiness_service",
                                             "calibration_session_service"}));
  // The default assembly publishes the seven services, so its factory declares them.
  EXPECT_EQ(AlgorithmsServiceFactory({}, std::nullopt, nullptr).service_descriptors().size(), 7U);
  // A second registration is the registry's refusal, unchanged.
  EXPECT_FALSE(m.register_(registrar).has_value());
}

TEST_F(AlgorithmsModuleTest, ValidationChecksTheLimitFirstAndInfersWithoutKeepingTheLibrary) {
  AlgorithmsModule m = module();
  auto two = parse_json(R"({"devices":[],"targets":[{"algorithms":[{"id":"a"},{"id":"b"}]}]})");
  EXPECT_EQ(m.validate_targets(two, data_root()), "target 0 accepts at most one algorithm package");
  auto bad_section = parse_json(R"({"algorithms":null,"targets":[]})");
  EXPECT_EQ(m.validate_targets(bad_section, data_root()),
            "invalid type: null, expected struct AlgorithmsConfig");
  auto no_packages = parse_json(R"({"devices":[],"targets":[]})");
  EXPECT_EQ(m.validate_targets(no_packages, data_root()), std::nullopt);
  // Nothing named a package: the store was never opened.
  EXPECT_FALSE(fs::exists(data_root() / "glove/algorithms"));

  install_stub();
  auto config = parse_json(std::string(R"({"devices":[)") + std::string(kGlove) +
                           R"(],"targets":[{"algorithms":[{"id":"stub.hand"}]}]})");
  ASSERT_EQ(m.validate_targets(config, data_root()), std::nullopt);
  const json::Value& target = config["targets"][0];
  EXPECT_EQ(target["type"], "hand");
  EXPECT_EQ(target["side"], "left");
  EXPECT_EQ(target["source"], "glove.ext.left");
  EXPECT_EQ(library_events(), (std::vector<std::string>{"load", "unload"}));

  // Inference that fails lets the loaded package go all the same.
  auto sourceless = parse_json(R"({"devices":[],"targets":[{"algorithms":[{"id":"stub.hand"}]}]})");
  EXPECT_EQ(m.validate_targets(sourceless, data_root()),
            "target 0 inference found no compatible enabled source; algorithms=[stub.hand]");
  EXPECT_EQ(library_events(), (std::vector<std::string>{"load", "unload", "load", "unload"}));
}

TEST_F(AlgorithmsModuleTest, TheBuildWithoutPackageTargets) {
  EXPECT_EQ(build(resolved(R"({"devices":[],"targets":[]})", false)).error(),
            "Movra data root was not frozen during SDK construction");
  EXPECT_FALSE(fs::exists(data_root()));
  EXPECT_EQ(assembly_->calls, 0);

  // No "algorithms" member: the default section. No package target: no store.
  ASSERT_TRUE(build(resolved(std::string(R"({"devices":[)") + std::string(kGlove) + R"(],"targets":[]})")));
  ASSERT_EQ(assembly_->calls, 1);
  EXPECT_EQ(assembly_->provider, "algorithms");
  const AlgorithmsBuildParts& parts = *assembly_->parts;
  EXPECT_EQ(parts.config, AlgorithmsConfig{});
  EXPECT_TRUE(parts.packages.empty());
  EXPECT_TRUE(parts.bindings.empty());
  EXPECT_TRUE(parts.calibration_store.loaded());
  EXPECT_EQ(parts.calibration_store.root(), data_root() / "glove/calibrations");
  EXPECT_TRUE(fs::is_directory(data_root() / "glove/captures"));
  EXPECT_FALSE(fs::exists(data_root() / "glove/algorithms"));
  ASSERT_EQ(parts.builtin_skeleton_routes.size(), 1u);
  ASSERT_EQ(parts.registry->unavailable_skeleton_routes().size(), 1u);
  const UnavailableSkeletonRoute& skeleton = parts.registry->unavailable_skeleton_routes()[0];
  EXPECT_EQ(skeleton.source, "glove.ext.left");
  EXPECT_EQ(skeleton.target.text(), "hand.skeleton.left");
  EXPECT_EQ(skeleton.reason, "built-in skeleton package is not installed for this SDK");
  EXPECT_TRUE(library_events().empty());
}

TEST_F(AlgorithmsModuleTest, PackagesLoadTwicePerCreationAndAFailedBuildUnloadsThem) {
  install_stub();
  const fs::path skeleton =
      hand::testing::make_stub_package(folder_.path() / "skeleton", hand::testing::builtin_skeleton_spec())
          .root;
  AlgorithmsModule m = module(skeleton);
  const std::string text = std::string(R"({"devices":[)") + std::string(kGlove) +
                           R"(],"targets":[{"algorithms":[{"id":"stub.hand"}]}]})";
  auto config = parse_json(text);
  ASSERT_EQ(m.validate_targets(config, data_root()), std::nullopt);
  {
    ASSERT_TRUE(build(resolved(config.dump()), skeleton));
    const AlgorithmsBuildParts& parts = *assembly_->parts;
    ASSERT_EQ(parts.packages.size(), 1u);
    EXPECT_EQ(parts.packages[0].package_id(), "stub.hand");
    ASSERT_EQ(parts.bindings.size(), 2u);  // the target's, then the skeleton's
    EXPECT_EQ(parts.bindings[0].target.text(), "hand.~.left");
    EXPECT_EQ(parts.bindings[1].target.text(), "hand.skeleton.left");
    EXPECT_NE(parts.registry->calibration_route("glove.ext.left", parts.bindings[0].target), nullptr);
    EXPECT_TRUE(parts.registry->unavailable_skeleton_routes().empty());
    EXPECT_EQ(library_events(), (std::vector<std::string>{"load", "unload", "load", "load"}));
    assembly_->parts.reset();
  }
  EXPECT_EQ(library_events(),
            (std::vector<std::string>{"load", "unload", "load", "load", "unload", "unload"}));

  // A creation whose build meets a binding error after the packages loaded:
  // each load, the validation's and the build's, has its unload.
  fs::remove(trace());
  auto twice =
      parse_json(std::string(R"({"devices":[)") + std::string(kGlove) +
                 R"(],"targets":[{"algorithms":[{"id":"stub.hand"}]},{"algorithms":[{"id":"stub.hand"}]}]})");
  ASSERT_EQ(m.validate_targets(twice, data_root()), std::nullopt);
  auto failed = build(resolved(twice.dump()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "duplicate target configuration: hand.~.left");
  EXPECT_EQ(library_events(), (std::vector<std::string>{"load", "unload", "load", "unload"}));

  // The assembly's refusal ends the build with its text, nothing kept.
  fs::remove(trace());
  assembly_->failure = "undeclared service publication x[default] by provider algorithms";
  EXPECT_EQ(build(resolved(config.dump()), skeleton).error(),
            "undeclared service publication x[default] by provider algorithms");
  EXPECT_EQ(library_events(), (std::vector<std::string>{"load", "load", "unload", "unload"}));
}

template <class K>
typename K::Value published(const TypedRegistry& services) {
  const auto found = services.registrations<K>(std::string(kAlgorithmsServiceInstance));
  EXPECT_EQ(found.size(), 1u);
  if (found.empty()) return nullptr;
  EXPECT_EQ(found[0].provider.text(), "algorithms");
  return found[0].value;
}

// The host captures the source (while it is still inactive, so the host owns
// the instance before automatic calibration could start), answering each
// stage's prompt and feeding frames until the capture completes; `completed`
// stays null when it does not.
void capture_by_host(CaptureSessionService& capture, RetargetingService& retargeting, const SourceId& source,
                     const std::string& operator_id, double& timestamp,
                     std::shared_ptr<const CompletedCapture>& completed) {
  auto session = capture.start_capture({"stub.hand"}, operator_id, source, "left", true);
  ASSERT_TRUE(session.has_value());
  for (int step = 0; step < 64 && !completed; ++step) {
    const CaptureSessionSnapshot snapshot = (*session)->snapshot();
    ASSERT_EQ(snapshot.failure, std::nullopt);
    if (snapshot.next_action == CaptureNextAction::Confirm && snapshot.request_id) {
      ASSERT_TRUE((*session)->confirm(*snapshot.request_id).has_value());
    } else {
      retargeting.submit_frame(source, hand::testing::glove_frame("left", timestamp), timestamp);
      timestamp += 0.01;
    }
    completed = (*session)->completed_capture();
  }
}

// The host captures `source` and calibrates `target` from it, the source
// active for the calibration only: the capture set and the record are saved.
void calibrate_by_host(const TypedRegistry& services, const SourceId& source, const TargetId& target,
                       const std::string& operator_id) {
  const auto retargeting = published<RetargetingServiceKind>(services);
  const auto capture = published<CaptureSessionServiceKind>(services);
  const auto calibration = published<CalibrationSessionServiceKind>(services);
  ASSERT_TRUE(retargeting && capture && calibration);
  double timestamp = 1.0;
  std::shared_ptr<const CompletedCapture> completed;
  capture_by_host(*capture, *retargeting, source, operator_id, timestamp, completed);
  ASSERT_NE(completed, nullptr);  // the capture set is saved
  retargeting->activate_source(source);
  auto calibrating = calibration->start_calibration(completed, {target});
  ASSERT_TRUE(calibrating.has_value()) << calibrating.error().text;
  const CalibrationSessionResult result = (*calibrating)->result();
  ASSERT_TRUE(result.has_value()) << result.error().message;  // and the record
  retargeting->deactivate_source(source);
}

// The whole algorithm side as an instance builds it: the real hand adapter
// over the stand-in package in the store, the default assembly (the runtime
// with automatic calibration and the seven services), a host capture and
// calibration, then glove frames retargeted to joint commands.
TEST_F(AlgorithmsModuleTest, ThePackageTargetIsInferredBuiltCalibratedAndRetargeted) {
  install_stub();
  const NativeAbiAdapterList hand_adapters = real_hand_adapters();
  auto config = stub_target_config();
  ASSERT_EQ(AlgorithmsModule(hand_adapters, std::nullopt).validate_targets(config, data_root()),
            std::nullopt);
  EXPECT_EQ(config["targets"][0]["type"], "hand");
  EXPECT_EQ(config["targets"][0]["side"], "left");
  EXPECT_EQ(config["targets"][0]["source"], "glove.ext.left");

  auto services = TypedRegistry::create("service");
  {
    ServiceContext context(ProviderId::create("algorithms").value(), services, {},
                           algorithm_service_descriptors());
    const AlgorithmsServiceFactory factory(hand_adapters, std::nullopt, nullptr);
    const MovraConfig resolved_config = resolved(config.dump());
    const ServiceBuildResources resources{resolved_config, extensions_, buffer_, recorder_};
    ASSERT_TRUE(factory.build(resources, context).has_value());
  }
  // Validation loaded the package and let it go; the build's copy stays.
  EXPECT_EQ(library_events(), (std::vector<std::string>{"load", "unload", "load"}));
  const auto retargeting = published<RetargetingServiceKind>(services);
  ASSERT_NE(published<CaptureInteractionServiceKind>(services), nullptr);
  ASSERT_NE(published<CaptureControlServiceKind>(services), nullptr);
  ASSERT_NE(published<CaptureReadinessServiceKind>(services), nullptr);
  const auto capture = published<CaptureSessionServiceKind>(services);
  const auto readiness = published<CalibrationReadinessServiceKind>(services);
  const auto calibration = published<CalibrationSessionServiceKind>(services);
  ASSERT_TRUE(retargeting && capture && readiness && calibration);

  const SourceId source = SourceId::create("glove.ext.left").value();
  const TargetId target = TargetId::parse("hand.~.left").value();
  const std::string operator_id = AlgorithmsConfig{}.calibration.operator_id;
  EXPECT_EQ(readiness->calibration_readiness(source, target)->state,
            CalibrationReadinessState::NeedsCalibration);

  // The host captures while the source is still inactive (so the host owns
  // the instance before automatic calibration could start), answering each
  // stage's prompt and feeding frames until the capture completes.
  double timestamp = 1.0;
  std::shared_ptr<const CompletedCapture> completed;
  capture_by_host(*capture, *retargeting, source, operator_id, timestamp, completed);
  ASSERT_NE(completed, nullptr);

  // Active, the source's calibration is computed and activated on its route.
  retargeting->activate_source(source);
  auto calibrating = calibration->start_calibration(completed, {target});
  ASSERT_TRUE(calibrating.has_value()) << calibrating.error().text;
  const CalibrationSessionResult result = (*calibrating)->result();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(readiness->calibration_readiness(source, target),
            (CalibrationReadiness{CalibrationReadinessState::Ready, operator_id}));

  const json::Value* joints = nullptr;
  std::vector<RouteOutput> outputs;
  ASSERT_TRUE(platform::testing::eventually([&] {
    retargeting->submit_frame(source, hand::testing::glove_frame("left", timestamp), timestamp);
    timestamp += 0.01;
    std::ranges::move(retargeting->take_results(source), std::back_inserter(outputs));
    for (const RouteOutput& output : outputs) {
      const auto* done = std::get_if<RouteOutputCompleted>(&output);
      if (done != nullptr && done->target == target && done->output.command &&
          done->output.command->contains("joints")) {
        joints = &done->output.command->at("joints");
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(joints->is_object());
  EXPECT_FALSE(joints->empty());
  retargeting->deactivate_source(source);
}

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A data home whose calibration and capture lock files refuse every lock
// (ENOLCK, as a network file system without its lock service answers; what
// the package store does there is its own): instances are built, the
// host's capture and calibration are saved, and the next instance is built
// with the stored calibration on its route: without locks the stores work
// alone.
// Each store says once in the process that processes on this home are not
// coordinated: the second instance says nothing more.
// Proves C8 and K5 (docs/stores.md).
TEST_F(AlgorithmsModuleTest, WithoutFileLocksTheStoresWorkAndWarnOnce) {
  install_stub();
  platform::testing::ScopedLockRefusal no_locks([&](const fs::path& lock_file) {
    return lock_file.parent_path() == data_root() / "glove" &&
           lock_file.filename().string() != "catalog.lock";
  });
  platform::testing::StderrPipe console;
  const NativeAbiAdapterList hand_adapters = real_hand_adapters();
  auto config = stub_target_config();
  ASSERT_EQ(AlgorithmsModule(hand_adapters, std::nullopt).validate_targets(config, data_root()),
            std::nullopt);
  const MovraConfig resolved_config = resolved(config.dump());
  const auto build_services = [&](TypedRegistry& services) {
    build_services_of(services, resolved_config, hand_adapters);
  };
  const SourceId source = SourceId::create("glove.ext.left").value();
  const TargetId target = TargetId::parse("hand.~.left").value();
  const std::string operator_id = AlgorithmsConfig{}.calibration.operator_id;
  const std::string not_coordinated = "processes that share this data home are not coordinated";
  {
    auto services = TypedRegistry::create("service");
    build_services(services);
    const auto readiness = published<CalibrationReadinessServiceKind>(services);
    ASSERT_NE(readiness, nullptr);
    EXPECT_EQ(readiness->calibration_readiness(source, target)->state,
              CalibrationReadinessState::NeedsCalibration);
    calibrate_by_host(services, source, target, operator_id);
  }
  std::string said = console.read_available();
  EXPECT_EQ(
      lines_with(said,
                 "[movra-sdk][warning][system] calibration_store_warning: calibration store: lock file " +
                     (data_root() / "glove" / ".calibrations.lock").string())
          .size(),
      1u)
      << said;
  EXPECT_EQ(lines_with(said, "capture_store_warning").size(), 1u) << said;
  EXPECT_EQ(lines_with(said, not_coordinated).size(), 2u) << said;

  auto services = TypedRegistry::create("service");
  build_services(services);
  const auto readiness = published<CalibrationReadinessServiceKind>(services);
  ASSERT_NE(readiness, nullptr);
  EXPECT_EQ(readiness->calibration_readiness(source, target),
            (CalibrationReadiness{CalibrationReadinessState::Ready, operator_id}));
  said = console.read_available();
  EXPECT_EQ(lines_with(said, "calibration_store_warning").size(), 0u) << said;
  EXPECT_EQ(lines_with(said, not_coordinated).size(), 0u) << said;
}

// A data home holding the stand-in package and its stored calibration, then
// (a copy of it, whose store this process has not opened yet) met where the
// package store cannot be settled: on a file system without
// locks (ENOLCK, every lock file), and as a home this process may only read
// (every folder and file without write permission, and lock files opened
// for reading only, as root meets them too). Both times the target's
// package is validated, built with its stored calibration and routes joint
// commands; nothing in the read-only home changes, and without locks the
// package store says once that processes are not coordinated.
// Proves L7 and P16 (docs/stores.md).
TEST_F(AlgorithmsModuleTest, WithoutLocksOrOnAReadOnlyHomeAPackageTargetRoutesWithItsStoredCalibration) {
  install_stub();
  const NativeAbiAdapterList hand_adapters = real_hand_adapters();
  const auto validated_config = [&](const fs::path& root) {
    auto config = stub_target_config();
    EXPECT_EQ(AlgorithmsModule(hand_adapters, std::nullopt).validate_targets(config, root), std::nullopt);
    MovraConfig read = resolved(config.dump());
    read.data_root = root;
    return read;
  };
  const SourceId source = SourceId::create("glove.ext.left").value();
  const TargetId target = TargetId::parse("hand.~.left").value();
  const std::string operator_id = AlgorithmsConfig{}.calibration.operator_id;
  {
    auto services = TypedRegistry::create("service");
    build_services_of(services, validated_config(data_root()), hand_adapters);
    calibrate_by_host(services, source, target, operator_id);
  }

  enum class Home { ReadOnly, WithoutLocks };
  for (const Home home : {Home::ReadOnly, Home::WithoutLocks}) {
    SCOPED_TRACE(home == Home::ReadOnly ? "read-only" : "without locks");
    const fs::path root = folder_.path() / (home == Home::ReadOnly ? "read-only" : "without-locks");
    fs::copy(data_root(), root, fs::copy_options::recursive);
    std::optional<platform::testing::ScopedReadOnlyLockFiles> read_only;
    std::optional<platform::testing::ScopedLockRefusal> no_locks;
    std::vector<std::string> before;
    if (home == Home::ReadOnly) {
      before = platform::testing::tree_state(root);
      platform::testing::set_tree_writable(root, false);
      read_only.emplace();
    } else {
      no_locks.emplace();
    }
    platform::testing::StderrPipe console;
    {
      auto services = TypedRegistry::create("service");
      build_services_of(services, validated_config(root), hand_adapters);
      const auto retargeting = published<RetargetingServiceKind>(services);
      const auto readiness = published<CalibrationReadinessServiceKind>(services);
      ASSERT_TRUE(retargeting && readiness);
      EXPECT_EQ(readiness->calibration_readiness(source, target),
                (CalibrationReadiness{CalibrationReadinessState::Ready, operator_id}));
      retargeting->activate_source(source);
      double timestamp = 100.0;
      bool routed = false;
      EXPECT_TRUE(platform::testing::eventually([&] {
        retargeting->submit_frame(source, hand::testing::glove_frame("left", timestamp), timestamp);
        timestamp += 0.01;
        for (const RouteOutput& output : retargeting->take_results(source)) {
          const auto* done = std::get_if<RouteOutputCompleted>(&output);
          routed = routed || (done != nullptr && done->target == target && done->output.command &&
                              done->output.command->contains("joints"));
        }
        return routed;
      }));
      retargeting->deactivate_source(source);
    }
    const std::string said = console.read_available();
    if (home == Home::ReadOnly) {
      read_only.reset();
      platform::testing::set_tree_writable(root, true);
      EXPECT_EQ(platform::testing::tree_state(root), before);
      EXPECT_EQ(lines_with(said, "package_store_warning").size(), 0u) << said;
    } else {
      EXPECT_EQ(lines_with(said, "package_store_warning: package store: lock file " +
                                     (root / "glove" / "algorithms" / "locks" / "catalog.lock").string() +
                                     " cannot be locked")
                    .size(),
                1u)
          << said;
    }
  }
}

TEST(CalibrationProgressTopicSinkTest, PublishesOnTheRouteTopic) {
  const SourceId source = SourceId::create("glove.a.left").value();
  const TargetId target = TargetId::parse("hand.~.left").value();
  auto buffer = TopicBuffer::create(4).value();
  auto topics = register_calibration_progress_topics(buffer, nullptr, {{source, target}}).value();
  std::shared_ptr<CalibrationProgressSink> sink = std::make_shared<CalibrationProgressTopicSink>(topics);
  const CalibrationProgress progress{"c1", source.text(),
                                     CalibrationJobProgress::pending(target, "pkg", "1.0.0")};
  sink->publish(progress);
  auto latest = topics->slot(source, target)->latest();
  ASSERT_TRUE(latest);
  ASSERT_TRUE(latest->value);
  EXPECT_EQ(*latest->value, progress);
}

TEST(AlgorithmsServiceStateTest, TheTrackerClosesBeforeTheRuntimeGoes) {
  auto tracker = std::make_shared<CalibrationSessionTracker>();
  bool closed_first = false;
  auto runtime = std::shared_ptr<void>(new int(0), [tracker, &closed_first](void* p) {
    // A closed tracker refuses every new session thread.
    closed_first = !tracker->enter(nullptr);
    delete static_cast<int*>(p);
  });
  auto state = std::make_shared<AlgorithmsServiceState>(tracker, std::move(runtime));
  ASSERT_TRUE(tracker->enter(nullptr));
  tracker->leave();
  state.reset();
  EXPECT_TRUE(closed_first);
}

}  // namespace
}  // namespace movra::algorithms
