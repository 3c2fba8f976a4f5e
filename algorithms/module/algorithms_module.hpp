#pragma once
// The algorithms module of an SDK instance: it owns the configuration's
// "algorithms" section, lets the core accept the target types the native ABI
// adapters serve, checks and completes the configured targets against the
// installed packages, and contributes the service factory that builds the
// algorithm side of the instance (stores, packages, bindings, built-in
// skeleton routes, registry, retargeting runtime) and publishes its seven
// services. Everything here runs on the thread that creates the instance.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/calibration/progress/progress.hpp"
#include "algorithms/calibration/session/run.hpp"
#include "algorithms/calibration/store/store.hpp"
#include "algorithms/capture/store/store.hpp"
#include "algorithms/config/config.hpp"
#include "algorithms/module/builtin_skeleton/builtin_skeleton.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/registry/registry.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/registry/module.hpp"

namespace movra::algorithms {

inline constexpr std::string_view kAlgorithmsProvider = "algorithms";
inline constexpr std::string_view kAlgorithmsServiceInstance = "default";
inline constexpr std::string_view kNativeAdapterHandlerKey = "native-abi-adapters";
inline constexpr std::string_view kDataRootNotFrozen =
    "Movra data root was not frozen during SDK construction";

// What the service build has made once the registry stands, handed whole
// to the step that builds the runtime and publishes.
struct AlgorithmsBuildParts {
  AlgorithmsConfig config;
  std::filesystem::path data_root;
  // The configured bindings, then those of the available skeleton routes.
  std::vector<RetargetingBinding> bindings;
  // One per enabled glove, available or not.
  std::vector<BuiltinSkeletonRoute> builtin_skeleton_routes;
  // Loaded, records read.
  CalibrationStore calibration_store;
  CaptureStore capture_store;
  std::shared_ptr<const AlgorithmRegistry> registry;
  // The configured packages as resolved (the bindings share them).
  std::vector<ResolvedNativePackage> packages;
};

// Builds the retargeting runtime from the parts and publishes the seven
// services through `context`, in descriptor order, each under "default".
class AlgorithmServicesAssembly {
 public:
  virtual ~AlgorithmServicesAssembly() = default;
  // Whether assemble publishes the seven services: the factory declares
  // them only then, as the core holds a factory to every service it
  // declares.
  [[nodiscard]] virtual bool publishes_services() const noexcept = 0;
  [[nodiscard]] virtual std::expected<void, std::string> assemble(AlgorithmsBuildParts parts,
                                                                  const ServiceBuildResources& resources,
                                                                  ServiceContext& context) const = 0;
};

// The assembly of this build: the retargeting runtime over the parts, with
// automatic calibration (its sessions publishing to the runtime's
// calibration progress topics), and the seven services over it, all sharing
// one AlgorithmsServiceState.
[[nodiscard]] std::shared_ptr<const AlgorithmServicesAssembly> default_algorithm_services_assembly();

// The seven descriptors, each under "default": retargeting,
// capture_interaction, capture_control, capture_readiness, capture_session,
// calibration_readiness, calibration_session.
[[nodiscard]] std::vector<ServiceDescriptor> algorithm_service_descriptors();

// A store's warnings as console diagnostic lines of `code` (warning level,
// source "system"): the stores are used before an instance has a
// diagnostics hub to publish them on, and without an instance at all by the
// C package functions.
[[nodiscard]] std::function<void(const std::string&)> console_warnings(std::string_view code);

// The service build up to the registry, the first failure ending it with
// its text: the section, the frozen data root, the calibration store (opened and
// loaded), the capture store, the configured packages (only when a target
// names one: otherwise the package store is not opened), the bindings, the
// skeleton package and routes (never a failure), and the registry.
[[nodiscard]] std::expected<AlgorithmsBuildParts, Refusal> build_algorithm_parts(
    const NativeAbiAdapterList& adapters,
    const std::optional<std::filesystem::path>& builtin_skeleton_package,
    const ServiceBuildResources& resources);

class AlgorithmsServiceFactory final : public ServiceFactory {
 public:
  AlgorithmsServiceFactory(NativeAbiAdapterList adapters,
                           std::optional<std::filesystem::path> builtin_skeleton_package,
                           std::shared_ptr<const AlgorithmServicesAssembly> assembly);

  [[nodiscard]] std::string name() const override { return std::string(kAlgorithmsProvider); }
  // The seven descriptors when the assembly publishes them, else none.
  [[nodiscard]] std::vector<ServiceDescriptor> service_descriptors() const override;
  [[nodiscard]] std::vector<ServiceDescriptor> dependencies() const override { return {}; }
  std::expected<void, Refusal> build(const ServiceBuildResources& resources,
                                     ServiceContext& context) const override;

 private:
  NativeAbiAdapterList adapters_;
  std::optional<std::filesystem::path> builtin_skeleton_package_;
  std::shared_ptr<const AlgorithmServicesAssembly> assembly_;
};

class AlgorithmsModule final : public SdkModule {
 public:
  // `assembly` none: default_algorithm_services_assembly().
  AlgorithmsModule(NativeAbiAdapterList adapters,
                   std::optional<std::filesystem::path> builtin_skeleton_package,
                   std::shared_ptr<const AlgorithmServicesAssembly> assembly = nullptr);

  [[nodiscard]] std::string name() const override { return std::string(kAlgorithmsProvider); }
  // The adapters' target type handler under "native-abi-adapters", then the
  // service factory under "algorithms"; the registry's refusal unchanged.
  std::expected<void, RegistryError> register_(ModuleRegistrar& registrar) override;
  [[nodiscard]] std::optional<std::string> config_key() const override {
    return std::string(kAlgorithmsProvider);
  }
  // AlgorithmsConfig::normalize_section in place; its text on failure.
  [[nodiscard]] std::optional<std::string> normalize_config_section(json::Value& section) const override;
  [[nodiscard]] std::optional<json::Value> default_config_section() const override;
  // The package limit, the section, the ids, their resolution, target
  // inference (which completes the targets in `config`), then the packages
  // are released again: no library stays loaded, whatever the outcome.
  [[nodiscard]] std::optional<Refusal> validate_targets(
      json::Value& config, const std::filesystem::path& data_root) const override;
  // validate_devices, resolve_target_source, prepare_devices and
  // after_system_built keep the defaults: nothing to check, no selector
  // claimed, nothing to prepare, nothing to do.

  [[nodiscard]] const NativeAbiAdapterList& adapters() const noexcept { return adapters_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& builtin_skeleton_package() const noexcept {
    return builtin_skeleton_package_;
  }

 private:
  NativeAbiAdapterList adapters_;
  std::optional<std::filesystem::path> builtin_skeleton_package_;
  std::shared_ptr<const AlgorithmServicesAssembly> assembly_;
};

// Calibration sessions publish through a CalibrationProgressSink; the
// instance's calibration progress topics are that sink.
class CalibrationProgressTopicSink final : public CalibrationProgressSink {
 public:
  explicit CalibrationProgressTopicSink(std::shared_ptr<const CalibrationProgressTopic> topics)
      : topics_(std::move(topics)) {}
  void publish(CalibrationProgress progress) override { topics_->publish(std::move(progress)); }

 private:
  std::shared_ptr<const CalibrationProgressTopic> topics_;
};

// What the services of one instance share, torn down by the last of them:
// the calibration session tracker is closed first (live host sessions
// cancelled and their threads waited for), and only then is the runtime
// released, so no session thread outlives the routes it activates on.
class AlgorithmsServiceState {
 public:
  AlgorithmsServiceState(std::shared_ptr<CalibrationSessionTracker> tracker, std::shared_ptr<void> runtime)
      : tracker_(std::move(tracker)), runtime_(std::move(runtime)) {}
  ~AlgorithmsServiceState();
  AlgorithmsServiceState(const AlgorithmsServiceState&) = delete;
  AlgorithmsServiceState& operator=(const AlgorithmsServiceState&) = delete;

  [[nodiscard]] const std::shared_ptr<CalibrationSessionTracker>& tracker() const noexcept {
    return tracker_;
  }
  [[nodiscard]] const std::shared_ptr<void>& runtime() const noexcept { return runtime_; }

 private:
  std::shared_ptr<CalibrationSessionTracker> tracker_;
  std::shared_ptr<void> runtime_;
};

}  // namespace movra::algorithms
