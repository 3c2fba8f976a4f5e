// The algorithms module, its service factory and the build of the algorithm
// side of an instance.
#include "algorithms/module/algorithms_module.hpp"

#include <utility>

#include "algorithms/module/builtin_skeleton/retargeting_binding.hpp"
#include "algorithms/module/package_resolution/package_resolution.hpp"
#include "algorithms/module/target_inference/target_inference.hpp"
#include "algorithms/retargeting/automatic_calibration/batch/batch.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"
#include "algorithms/retargeting/bindings/bindings.hpp"
#include "algorithms/retargeting/runtime/runtime.hpp"
#include "algorithms/services/services.hpp"
#include "core/data_home/data_home.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/terminal_sink.hpp"
#include "core/registry/kinds.hpp"
#include "core/registry/service_descriptor.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;
using BuildFailure = std::unexpected<std::string>;

// A store of the data home that could not be opened: its path and the data
// home beside the store's own text when the failure was an I/O one.
std::unexpected<Refusal> store_failure(std::string message, bool io, const fs::path& path,
                                       const fs::path& data_root) {
  // Only an I/O failure gets the path details; every other refusal carries the store's text alone.
  if (!io) return std::unexpected(Refusal(std::move(message)));
  // Made before the next line moves `message` away; in the other order the details would be built
  // from a moved-from text.
  MissingDetails missing = data_home_io_details(message, path, data_root);
  return std::unexpected(Refusal(std::move(message), std::move(missing)));
}

constexpr std::string_view kStoreDomain = "glove";

// The runtime and its seven services, as the core keeps them: every
// published pointer shares this one holder, so the last service released
// takes the services down first and then the shared state, which closes the
// calibration session tracker before it lets the runtime go.
struct PublishedAlgorithmServices {
  // Members are destroyed in reverse order of declaration, so this must stay above `services`.
  // Those were given the tracker as a raw pointer, and the tracker is kept alive for them from
  // here.
  std::shared_ptr<AlgorithmsServiceState> state;
  AlgorithmServices services;
};

// Uses the aliasing constructor of shared_ptr: the published pointer addresses one service but
// owns the whole holder. Anyone keeping a single service therefore keeps the state and the other
// six alive too. `service` must point into the same holder's `services`, or nothing would keep it
// alive.
template <class K, class T>
std::expected<void, std::string> publish_shared(ServiceContext& context,
                                                const std::shared_ptr<PublishedAlgorithmServices>& holder,
                                                T* service) {
  auto published =
      context.publish<K>(std::string(kAlgorithmsServiceInstance), typename K::Value(holder, service));
  if (!published) return BuildFailure(published.error().message());
  return {};
}

// The rest of the service build: the runtime over the parts, with automatic calibration,
// then the seven services in descriptor order.
class RuntimeAlgorithmServices final : public AlgorithmServicesAssembly {
 public:
  [[nodiscard]] bool publishes_services() const noexcept override { return true; }
  // Works in three stages: create the runtime, wrap it with the tracker and the services in one
  // holder, then publish out of that holder. The first failure ends it, and its text is the
  // result.
  std::expected<void, std::string> assemble(AlgorithmsBuildParts parts,
                                            const ServiceBuildResources& resources,
                                            ServiceContext& context) const override {
    // The calibration progress topics are the runtime's own, so the sink of
    // each source's calibration sessions is made once the runtime hands its
    // context to the factory. Automatic sessions are counted by the same
    // tracker as the host's.
    auto tracker = std::make_shared<CalibrationSessionTracker>();
    // The steps object is made once, here, and shared by every source this factory is called for,
    // while the progress sink is made anew on each call. The lambda owns copies of the interaction
    // setting and the tracker pointer, since it is stored in the runtime's configuration and runs
    // after this scope's names are gone.
    AutomaticCalibrationOrchestratorFactory orchestrators =
        [steps =
             std::shared_ptr<AutomaticCalibrationSteps>(std::make_shared<AutomaticCalibrationBatchSteps>()),
         interaction = parts.config.calibration.interaction,
         tracker](const SourceId& source, std::vector<OrchestratorRoute> routes,
                  const CalibrationContext& calibration) {
          // The inner call returns another factory, which the second pair of brackets calls at
          // once with this source and its routes.
          return automatic_calibration_orchestrator_factory(
              steps, std::make_shared<CalibrationProgressTopicSink>(calibration.calibration_progress),
              nullptr, interaction, tracker)(source, std::move(routes), calibration);
        };
    // Takes `parts` apart member by member: the capture store moves in here, and the bindings and
    // the calibration store follow as separate arguments to create. None of these three may be
    // read from `parts` afterwards.
    RetargetingRuntimeConfig runtime_config{
        .operator_id = parts.config.calibration.operator_id,
        .capture_store = std::move(parts.capture_store),
        .registry = parts.registry,
        .topic_buffer = resources.topic_buffer,
        .recorder = std::make_shared<const DebugTraceRecorder>(resources.debug_trace),
        .capture_force = parts.config.capture.force,
        .calibration_force = parts.config.calibration.force,
        .orchestrators = std::move(orchestrators),
    };
    auto runtime = RetargetingRuntime::create(std::move(parts.bindings), std::move(parts.calibration_store),
                                              std::move(runtime_config));
    // Nothing has been published up to this point, so a runtime that cannot be created leaves the
    // context as it was.
    if (!runtime) return BuildFailure(std::move(runtime.error()));

    auto holder = std::make_shared<PublishedAlgorithmServices>();
    // The tracker here has to be the one the orchestrator lambda captured. The state closes it on
    // teardown, and a different tracker would leave automatic sessions out of that close.
    holder->state = std::make_shared<AlgorithmsServiceState>(tracker, *runtime);
    holder->services = build_algorithm_services(*runtime, tracker.get());
    // The packages stay loaded as long as the services: the bindings in the
    // runtime share them.
    const AlgorithmServices& services = holder->services;
    // Each later step runs only while `published` still holds success, so the first error is kept
    // and returned. If capture control, the third, fails, the remaining four are never tried. The
    // order is that of algorithm_service_descriptors.
    std::expected<void, std::string> published =
        publish_shared<RetargetingServiceKind>(context, holder, services.retargeting.get());
    if (published) {
      published =
          publish_shared<CaptureInteractionServiceKind>(context, holder, services.capture_interaction.get());
    }
    if (published) {
      published = publish_shared<CaptureControlServiceKind>(context, holder, services.capture_control.get());
    }
    if (published) {
      published =
          publish_shared<CaptureReadinessServiceKind>(context, holder, services.capture_readiness.get());
    }
    if (published) {
      published = publish_shared<CaptureSessionServiceKind>(context, holder, services.capture_session.get());
    }
    if (published) {
      published = publish_shared<CalibrationReadinessServiceKind>(context, holder,
                                                                  services.calibration_readiness.get());
    }
    if (published) {
      published =
          publish_shared<CalibrationSessionServiceKind>(context, holder, services.calibration_session.get());
    }
    return published;
  }
};

}  // namespace

// The static is built on the first call, which C++ makes safe between threads, and every later
// call returns the same object. Sharing it is fine because the class has no data members: all that
// a build needs comes in through the arguments of assemble.
std::shared_ptr<const AlgorithmServicesAssembly> default_algorithm_services_assembly() {
  static const auto assembly = std::make_shared<const RuntimeAlgorithmServices>();
  return assembly;
}

// Must list the same kinds, under the same instance name, as assemble publishes. A service added
// to only one of the two would be declared but not published, or published but not declared.
std::vector<ServiceDescriptor> algorithm_service_descriptors() {
  const std::string instance(kAlgorithmsServiceInstance);
  return {
      ServiceDescriptor::of<RetargetingServiceKind>(instance),
      ServiceDescriptor::of<CaptureInteractionServiceKind>(instance),
      ServiceDescriptor::of<CaptureControlServiceKind>(instance),
      ServiceDescriptor::of<CaptureReadinessServiceKind>(instance),
      ServiceDescriptor::of<CaptureSessionServiceKind>(instance),
      ServiceDescriptor::of<CalibrationReadinessServiceKind>(instance),
      ServiceDescriptor::of<CalibrationSessionServiceKind>(instance),
  };
}

// Escaped as every console line is: the texts carry the data home's path,
// whose bytes are the user's (an escape character there must not drive the
// terminal).
// Carries F6 (docs/stores.md).
std::function<void(const std::string&)> console_warnings(std::string_view code) {
  // Copies `code` into a string of its own: the view passed in may end before a store makes its
  // last call to this function.
  return [code = std::string(code)](const std::string& text) {
    // The line break is added after the escaping, so it still ends the line while control
    // characters inside the text are shown escaped. The result of the write is dropped on purpose:
    // a console that cannot be written to must not turn a warning into a failure.
    DiagnosticEvent event;
    event.level = DiagnosticLevel::Warning;
    event.code = code;
    event.message = text;
    event.source = "system";
    (void)platform::standard_error_console()->write(debug_escaped(diagnostic_terminal_line(event)) + "\n",
                                                    {});
  };
}

// All that is opened here is held by local variables until the final return, so an early return
// releases the stores and packages made before it.
std::expected<AlgorithmsBuildParts, Refusal> build_algorithm_parts(
    const NativeAbiAdapterList& adapters, const std::optional<fs::path>& builtin_skeleton_package,
    const ServiceBuildResources& resources) {
  const MovraConfig& config = resources.config;
  auto algorithms = AlgorithmsConfig::from_sdk_config(config);
  // BuildFailure carries a plain text, which turns into a Refusal without details on return. Only
  // the paths through store_failure and package resolution can carry more.
  if (!algorithms) return BuildFailure(std::move(algorithms.error()));
  // Before any file is touched.
  if (!config.data_root) return BuildFailure(std::string(kDataRootNotFrozen));
  const fs::path& data_root = *config.data_root;

  auto calibrations = calibrations_dir(data_root, kStoreDomain);
  if (!calibrations) return BuildFailure(calibrations.error().message());
  CalibrationStore calibration_store(*calibrations, console_warnings("calibration_store_warning"));
  // Has to come before records() is read for the binding inputs below, or the bindings would be
  // resolved without the saved calibrations.
  if (auto loaded = calibration_store.load_records(); !loaded) {
    return store_failure(loaded.error().message(), loaded.error().kind() == CalibrationStoreError::Kind::Io,
                         *calibrations, data_root);
  }
  const fs::path captures = data_root / "glove/captures";
  auto capture_store = CaptureStore::open(captures, console_warnings("capture_store_warning"));
  if (!capture_store) {
    return store_failure(capture_store.error().message(),
                         capture_store.error().kind() == CaptureStoreError::Kind::Io, captures, data_root);
  }

  std::vector<ResolvedNativePackage> packages;
  // Without any id `packages` stays empty, and the configured bindings are then resolved against
  // an empty list of capabilities.
  if (const std::vector<std::string> ids = collect_target_algorithm_ids(config); !ids.empty()) {
    auto resolved =
        resolve_managed_packages(adapters, data_root, ids, console_warnings("package_store_warning"));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    packages = std::move(*resolved);
  }

  std::vector<PackageCapabilities> capabilities;
  capabilities.reserve(packages.size());
  // One entry per package, in the same order.
  for (const ResolvedNativePackage& package : packages) capabilities.push_back(capabilities_of(package));
  // Read after the records are loaded and before the store is moved into the parts. The configured
  // bindings and the skeleton routes both use these inputs, so they see the same records and the
  // same force settings.
  const BindingCalibrationInputs inputs{calibration_store.records(), algorithms->calibration,
                                        algorithms->capture.force};
  auto bindings = resolve_retargeting_bindings(config.targets, config.devices, resources.extensions,
                                               capabilities, inputs);
  if (!bindings) return BuildFailure(bindings.error().message());

  // Never a failure of the build: a missing or broken skeleton package only
  // makes the skeleton routes unavailable.
  const BuiltinSkeletonPackage skeleton = load_builtin_skeleton_package({adapters, builtin_skeleton_package});
  // A skeleton package that failed to load is passed on as it is; its error text becomes the
  // reason of the routes that get as far as checking it.
  std::vector<BuiltinSkeletonRoute> routes = resolve_builtin_skeleton_routes(
      skeleton, {config, resources.extensions, *algorithms, standard_skeleton_binding_builder(inputs)});
  // Starts from the configured bindings with no skeleton routes and merges the routes in, so the
  // registry below covers both groups.
  ResolvedBindings resolved = with_builtin_skeleton_routes({std::move(*bindings), {}}, std::move(routes));

  // Has to read `resolved` before the return statement moves its bindings and routes out.
  auto registry = AlgorithmRegistry::create(resolved);
  if (!registry) return BuildFailure(std::move(registry.error()));

  // The values are matched to the fields of AlgorithmsBuildParts by position, so a change in the
  // order of that struct must be repeated here. The data root is copied, as it refers into the
  // configuration, which is const here.
  return AlgorithmsBuildParts{std::move(*algorithms),       data_root,
                              std::move(resolved.bindings), std::move(resolved.builtin_skeleton_routes),
                              std::move(calibration_store), std::move(*capture_store),
                              std::move(*registry),         std::move(packages)};
}

// A null `assembly` is replaced by the default one, so assembly_ is never null and the methods
// below use it without a check.
AlgorithmsServiceFactory::AlgorithmsServiceFactory(NativeAbiAdapterList adapters,
                                                   std::optional<fs::path> builtin_skeleton_package,
                                                   std::shared_ptr<const AlgorithmServicesAssembly> assembly)
    : adapters_(std::move(adapters)),
      builtin_skeleton_package_(std::move(builtin_skeleton_package)),
      assembly_(assembly ? std::move(assembly) : default_algorithm_services_assembly()) {}

std::vector<ServiceDescriptor> AlgorithmsServiceFactory::service_descriptors() const {
  if (!assembly_->publishes_services()) return {};
  return algorithm_service_descriptors();
}

// A refusal from the parts is passed on whole, with its details, whereas assemble reports only a
// text, which becomes a Refusal here.
std::expected<void, Refusal> AlgorithmsServiceFactory::build(const ServiceBuildResources& resources,
                                                             ServiceContext& context) const {
  auto parts = build_algorithm_parts(adapters_, builtin_skeleton_package_, resources);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return assembly_->assemble(std::move(*parts), resources, context);
}

// Settles the default already here, so the factory that register_ creates gets the module's own
// assembly and does not choose one itself.
AlgorithmsModule::AlgorithmsModule(NativeAbiAdapterList adapters,
                                   std::optional<fs::path> builtin_skeleton_package,
                                   std::shared_ptr<const AlgorithmServicesAssembly> assembly)
    : adapters_(std::move(adapters)),
      builtin_skeleton_package_(std::move(builtin_skeleton_package)),
      assembly_(assembly ? std::move(assembly) : default_algorithm_services_assembly()) {}

std::expected<void, RegistryError> AlgorithmsModule::register_(ModuleRegistrar& registrar) {
  // When the handler is refused the factory is not registered either, and the caller gets that
  // first error.
  if (auto done = registrar.register_<TargetTypeHandlerKind>(
          std::string(kNativeAdapterHandlerKey),
          std::make_shared<const NativeAdapterTargetTypeHandler>(adapters_));
      !done) {
    return done;
  }
  // The factory gets copies of the adapters and the path, so it does not depend on the module
  // staying alive.
  return registrar.register_<ServiceFactoryKind>(
      std::string(kAlgorithmsProvider),
      std::make_shared<const AlgorithmsServiceFactory>(adapters_, builtin_skeleton_package_, assembly_));
}

// No value means success. On failure nothing is written back, and `section` may already have been
// moved from, so a caller must not go on using it.
std::optional<std::string> AlgorithmsModule::normalize_config_section(json::Value& section) const {
  auto normalized = AlgorithmsConfig::normalize_section(std::move(section));
  if (!normalized) return std::move(normalized.error());
  section = std::move(*normalized);
  return std::nullopt;
}

// Serialises a default-constructed configuration, so the defaults are kept in one place, the
// initial values of AlgorithmsConfig.
std::optional<json::Value> AlgorithmsModule::default_config_section() const {
  return AlgorithmsConfig{}.to_json_value();
}

// No value means that the targets were accepted. The checks that need only the configuration come
// first, so a bad section or too many packages is refused before any library is loaded.
std::optional<Refusal> AlgorithmsModule::validate_targets(json::Value& config,
                                                          const fs::path& data_root) const {
  if (auto limited = check_target_package_limit(config); !limited) return std::move(limited.error());
  const json::Value* section = json::find_member(config, "algorithms");
  // A configuration without the section is checked as an empty object, so it passes through the
  // same validation as a written one.
  if (auto valid = AlgorithmsConfig::validate(section != nullptr ? *section : json::Value::object());
      !valid) {
    return std::move(valid.error());
  }
  auto ids = read_target_algorithms(config);
  if (!ids) return std::move(ids.error());
  auto packages =
      resolve_managed_packages(adapters_, data_root, *ids, console_warnings("package_store_warning"));
  if (!packages) return std::move(packages.error());
  // Needs the packages still loaded, and writes what it infers into the caller's `config`.
  auto inferred = infer_targets(config, *packages);
  // This pass keeps nothing loaded: the build loads the packages again.
  packages->clear();
  // Read after the packages are released, so the error must own its text and not point into a
  // package.
  if (!inferred) return std::move(inferred.error());
  return std::nullopt;
}

AlgorithmsServiceState::~AlgorithmsServiceState() {
  // Closed in the destructor's body because members are destroyed only after it, and runtime_,
  // declared last, would go first. A state made without a tracker only releases its runtime.
  if (tracker_) tracker_->close();
  runtime_.reset();
}

}  // namespace movra::algorithms
