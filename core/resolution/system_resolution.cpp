// The steps of system resolution, in order.
#include "core/resolution/system_resolution.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/models/device_catalog.hpp"
#include "core/observability/debug/diagnostics_trace.hpp"
#include "core/resolution/service_graph.hpp"
#include "core/system/execution/runtime_overrun.hpp"
#include "core/system/operation_admission.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/invariant.hpp"

namespace movra {

namespace {

// The return type is the bare std::unexpected, so both settle_sections and resolve_system can
// return it although their value types differ. registry_failure works the same way.
std::unexpected<SystemBuildError> config_failure(std::string message) {
  return std::unexpected(SystemBuildError(SystemBuildError::Config{std::move(message)}));
}

std::unexpected<SystemBuildError> registry_failure(RegistryError error) {
  return std::unexpected(SystemBuildError(SystemBuildError::Registry{std::move(error)}));
}

// Compares the whole key exactly, without trimming or case folding.
bool is_reserved_key(const std::string& key) {
  return std::find(std::begin(kReservedConfigKeys), std::end(kReservedConfigKeys), key) !=
         std::end(kReservedConfigKeys);
}

// One claimed key with its module, which is borrowed from the builder. The list keeps module
// order, so sections are normalized in that order and not in the order of the hash table.
struct OwnedKey {
  SdkModule* module;
  std::string key;
};

// Key ownership, unowned sections, section normalization. The claimed-key
// table lives only as long as this call.
std::expected<void, SystemBuildError> settle_sections(MovraConfig& config,
                                                      std::span<SdkModule* const> modules) {
  // Maps each key to the name of the module that claimed it first, which the conflict message
  // below needs.
  std::unordered_map<std::string, std::string> claimed;
  std::vector<OwnedKey> owned;
  for (SdkModule* module : modules) {
    std::optional<std::string> key = module->config_key();
    if (!key) continue;
    // Trimming serves only to detect a blank key; a key that passes is stored as the module gave
    // it.
    if (trim_unicode_whitespace(*key).empty() || is_reserved_key(*key)) {
      return config_failure("module " + module->name() + " declares invalid top-level configuration key " +
                            *key);
    }
    // emplace leaves an existing entry alone, so on a conflict `first` still holds the earlier
    // owner and the message names the modules in module order. The key is copied here because it
    // is moved into `owned` afterwards.
    auto [first, inserted] = claimed.emplace(*key, module->name());
    if (!inserted) {
      return config_failure("top-level configuration key " + *key +
                            " is owned by multiple modules: " + first->second + ", " + module->name());
    }
    owned.push_back(OwnedKey{module, std::move(*key)});
  }
  // The sections are kept in byte order of their keys.
  for (const auto& [key, section] : config.extensions) {
    // Runs after the last claim, since any module may be the owner, and before the first section
    // is normalized. With several unowned keys the lowest in byte order is reported.
    if (!claimed.contains(key))
      return config_failure("no module owns top-level configuration key " + bounded_escaped(key));
  }
  // Works on a copy of the section, or on the module's default when the user wrote none, and
  // stores it only after the module has accepted it. A default goes through the same normalization
  // as a user's section.
  for (const OwnedKey& owner : owned) {
    std::optional<json::Value> section;
    if (const json::Value* present = config.extension(owner.key)) {
      section = *present;
    } else {
      section = owner.module->default_config_section();
    }
    // Neither a written section nor a default: the key stays absent and the module is not asked to
    // normalize anything.
    if (!section) continue;
    if (auto refused = owner.module->normalize_config_section(*section))
      return config_failure(std::move(*refused));
    config.set_extension(owner.key, std::move(*section));
  }
  return {};
}

}  // namespace

// Each step keeps its result in a local, and C++ destroys locals in reverse order of declaration.
// That alone gives the release order on an early return or an exception, so moving a declaration
// changes it.
std::expected<RobotSystem, SystemBuildError> resolve_system(SystemBuilder builder,
                                                            std::shared_ptr<TopicBuffer> topic_buffer) {
  // The working configuration, with its data root fixed.
  MovraConfig config = std::move(builder.config());
  // Comes first because a newly created recorder further down takes its directory from
  // config.data_root.
  if (auto frozen = config.freeze_data_root(); !frozen) return config_failure(std::move(frozen.error()));

  // Sections and their owners.
  if (auto settled = settle_sections(config, builder.modules()); !settled) {
    return std::unexpected(std::move(settled.error()));
  }

  // The configuration is final from here on.
  if (auto valid = config.validate(); !valid) return config_failure(std::move(valid.error()));

  // Registration.
  TypedRegistry extensions = TypedRegistry::create("extension");
  // Modules register in builder order, each through a registrar bound to its own provider id. An
  // empty module name is treated as a broken invariant and throws, while a refused registration is
  // returned as an error.
  for (SdkModule* module : builder.modules()) {
    auto provider = ProviderId::create(module->name());
    if (!provider) throw InvariantFailure(std::string(kEmptyModuleName));
    ModuleRegistrar registrar(std::move(*provider), extensions);
    if (auto registered = module->register_(registrar); !registered) {
      return registry_failure(std::move(registered.error()));
    }
  }
  // Closed only after the last module, because check_target_support must see the full set of
  // handlers to tell one from several.
  extensions.freeze();

  // Target support.
  for (const Target& target : config.targets) {
    if (auto supported = check_target_support(extensions, target); !supported) {
      return registry_failure(std::move(supported.error()));
    }
  }

  // Recorder and hub: the builder's, or new ones. What the builder held
  // is moved out, so it goes with the call's own.
  if (!builder.debug_recorder() && !config.data_root)
    throw InvariantFailure(std::string(kMissingFrozenDataRoot));
  // Dereferencing data_root is covered by the check just above, which applies only when the
  // builder brought no recorder.
  DebugTraceRecorder recorder = builder.debug_recorder()
                                    ? std::move(*builder.debug_recorder())
                                    : DebugTraceRecorder::create(config.debug, *config.data_root);
  // Moving out of the optional leaves it engaged with a moved-from recorder; reset empties it, so
  // the local is the sole holder from here on.
  builder.debug_recorder().reset();
  // Must follow the recorder, since a hub created here gets its trace recorder from it.
  DiagnosticsHub hub = builder.diagnostics_hub()
                           ? std::move(*builder.diagnostics_hub())
                           : DiagnosticsHub::create(topic_buffer, diagnostics_trace_recorder(recorder));
  builder.diagnostics_hub().reset();

  // Service graph.
  auto services = resolve_service_graph(extensions.all<ServiceFactoryKind>(),
                                        ServiceBuildResources{config, extensions, topic_buffer, recorder});
  if (!services) {
    return std::unexpected(
        SystemBuildError(SystemBuildError::ServiceResolution{std::move(services.error())}));
  }

  // Device catalog, lent to the before-execute factories only.
  const DeviceCatalog device_catalog = build_device_catalog(config);

  // Before-execute hooks.
  auto hooks = SystemBuilder::collect_before_execute_hooks(extensions, *services, config, device_catalog,
                                                           topic_buffer, hub, recorder);
  // The SystemBuilder steps already fail with a SystemBuildError, so their errors pass through
  // without a wrapper, unlike those of the service graph above.
  if (!hooks) return std::unexpected(std::move(hooks.error()));

  // Physical devices.
  auto devices = SystemBuilder::build_physical_devices(config.devices, extensions, *services, hub, recorder,
                                                       topic_buffer);
  // Has to be settled before the tasks are built, because build_runtime_tasks reads
  // devices->physical_sources.
  if (!devices) return std::unexpected(std::move(devices.error()));

  // Runtime tasks.
  auto tasks = SystemBuilder::build_runtime_tasks(config.devices, extensions, *services,
                                                  devices->physical_sources, hub, recorder, topic_buffer);
  // Checked before the scheduler moves the three task lists out of the result.
  if (!tasks) return std::unexpected(std::move(tasks.error()));

  // Scheduler, admission, overrun observer.
  RuntimeScheduler scheduler = RuntimeScheduler::create(
      std::move(tasks->task_order), std::move(tasks->installed), std::move(tasks->task_sources));
  // Binds while `topic_buffer` is still held here; the parts below move it away. The same goes for
  // the observer and `recorder`.
  OperationAdmission admission = operation_admission::bind_safety_topic(topic_buffer);
  std::optional<RuntimeOverrunObserver> observer = install_runtime_overrun_observer(recorder);

  // The robot system.
  return RobotSystem::create(RobotSystemParts{
      .config = std::move(config),
      .extension_registry = std::move(extensions),
      .service_registry = std::move(*services),
      .topic_buffer = std::move(topic_buffer),
      .debug_trace = std::move(recorder),
      .diagnostics = std::move(hub),
      .admission = std::move(admission),
      .devices = std::move(*devices),
      .before_execute_hooks = std::move(*hooks),
      .scheduler = std::move(scheduler),
      .runtime_observers = std::move(observer),
  });
}

}  // namespace movra
