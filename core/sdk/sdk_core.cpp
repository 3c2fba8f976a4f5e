// SDK core construction: observability first, so that every later failure
// of the configuration pipeline leaves a readable debug trace behind.

#include "core/sdk/sdk_core.hpp"

#include <string>
#include <utility>

#include "core/config/records.hpp"
#include "core/data_home/data_home.hpp"
#include "core/models/diagnostics.hpp"
#include "core/observability/debug/core_projections.hpp"
#include "core/observability/debug/diagnostics_trace.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/debug/samples.hpp"
#include "core/observability/debug/writer.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/resolution/compiler.hpp"
#include "core/resolution/system_resolution.hpp"
#include "core/system/system_builder.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Turns a JSON configuration into a finished SDK instance and reports ordinary refusals as a
// returned SystemBuildError. Creation runs in a fixed order: data home, debug section, recorder,
// topic buffer and diagnostics hub, then compile, normalize, build and the module callbacks.
// Failures from compile to build are written to the trace and flushed before they are returned;
// those before the recorder exists leave only the returned error. Announcing is a separate, later
// step that uses the recorder and hub held by the finished system.
constexpr std::string_view kResolutionFailed = "SDK configuration resolution failed";
constexpr std::string_view kValidationFailed = "SDK configuration validation failed";
constexpr std::string_view kBuildFailed = "SDK system build failed";

std::unexpected<SystemBuildError> config_error(std::string message) {
  return std::unexpected(SystemBuildError(SystemBuildError::Config{std::move(message)}));
}

std::unexpected<SystemBuildError> config_error(const Refusal& refusal) {
  return std::unexpected(SystemBuildError(SystemBuildError::Config{refusal.message(), refusal.missing()}));
}

// Not sampled, and submitted with waiting: a failed creation must leave
// these three on disk.
void emit_resolution_step(const DebugTraceRecorder& recorder, std::string_view event,
                          ConfigResolutionStage stage, std::optional<std::string_view> error = std::nullopt) {
  if (!recorder.is_active()) return;
  DebugContext context;
  context.always_record = true;
  auto probe = DebugProbe<ConfigResolutionStep>::create(
      "system", event, false, std::move(context),
      DebugProjection<ConfigResolutionStep>(project_config_resolution_step),
      DebugProjection<ConfigResolutionStep>(project_config_resolution_step));
  ConfigResolutionStep step{std::string(to_text(stage)), std::nullopt};
  if (error) step.error = std::string(*error);
  emit_debug_sample(recorder, std::move(probe), std::move(step));
}

// Starts the writer if none runs, then waits until every record submitted
// so far is written or counted as dropped.
void flush(const DebugTraceRecorder& recorder) {
  if (!recorder.is_active()) return;
  DebugTraceWriter::spawn(recorder.runtime());
  recorder.wait_idle();
}

// The debug section, or none when absent, null or the configuration is not
// an object.
std::expected<std::optional<DebugConfig>, std::string> read_debug_section(const json::Value& config) {
  // Not refused here: a configuration such as `[]` goes on to the compiler, just without a debug
  // trace.
  if (!config.is_object()) return std::nullopt;
  const auto member = config.find("debug");
  // Null counts as absent, but `"debug": {}` does not: it passes this check and yields a
  // DebugConfig.
  if (member == config.end() || member->is_null()) return std::nullopt;
  const json::Value copy = *member;
  auto debug = DebugConfig::from_value(copy);
  if (!debug) return std::unexpected(debug.error().message());
  if (auto valid = debug->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::optional<DebugConfig>(std::move(*debug));
}

}  // namespace

std::expected<SdkCore, SystemBuildError> SdkCore::create(json::Value config,
                                                         std::span<SdkModule* const> modules) {
  // Copied before `config` is moved into the compiler, because the trace has to show what the
  // caller passed. The recorder does not exist yet, so the copy is made even when no trace turns
  // out to be wanted.
  json::Value user_config = config;

  auto data_root = resolve_data_home();
  if (!data_root) return config_error(std::move(data_root.error()));

  auto debug = read_debug_section(config);
  if (!debug) return config_error(std::move(debug.error()));

  // With no debug section the recorder is inactive, and the emit and flush helpers return at once;
  // the steps below therefore call them without a check.
  DebugTraceRecorder recorder = DebugTraceRecorder::create(*debug, *data_root);

  auto buffer = TopicBuffer::create(kSystemTopicHistory);
  // The capacity is a constant, so no configuration can cause this; it is thrown instead of
  // returned as a configuration error.
  if (!buffer) throw InvariantFailure(std::string(kSystemBufferCapacityInvalid));
  std::shared_ptr<TopicBuffer> topic_buffer = std::move(*buffer);

  DiagnosticsHub hub = DiagnosticsHub::create(topic_buffer, diagnostics_trace_recorder(recorder));

  emit_resolution_step(recorder, "config_resolution_started", ConfigResolutionStage::ConfigValidation);

  // Passed to the compiler, which moves it along as it works. After a failure it names the stage
  // reached, for example Discovery when a module refuses the devices there.
  ConfigResolutionStage stage = ConfigResolutionStage::ConfigValidation;
  auto compiled = ConfigCompiler::compile(std::move(config), *data_root, modules, recorder, hub, stage);
  if (!compiled) {
    // The trace gets the fixed text, while the caller gets the compiler's own message.
    emit_resolution_step(recorder, "config_resolution_failed", stage, kResolutionFailed);
    flush(recorder);
    return config_error(std::move(compiled.error()));
  }

  auto normalized = MovraConfig::normalize(*compiled, *data_root);
  if (!normalized) {
    emit_resolution_step(recorder, "config_resolution_failed", ConfigResolutionStage::ConfigValidation,
                         kValidationFailed);
    flush(recorder);
    return config_error(std::move(normalized.error()));
  }

  // The catalog and the JSON form are taken from the normalized
  // configuration before the builder owns it; they equal what the robot
  // system then holds.
  std::vector<DeviceCatalogSource> device_catalog;
  // Disabled devices are left out: two gloves with one disabled give a catalog of one entry.
  for (const DeviceSpec& device : normalized->devices) {
    if (device.enabled) device_catalog.push_back(DeviceCatalogSource::from_device(*normalized, device));
  }

  SystemBuilder builder(std::move(*normalized), modules);
  builder.with_debug_recorder(recorder).with_diagnostics_hub(std::move(hub));
  // The system gets the same topic buffer the hub was created on, so both work on one history.
  auto system = resolve_system(std::move(builder), topic_buffer);
  if (!system) {
    emit_resolution_step(recorder, "config_resolution_failed", ConfigResolutionStage::SystemBuild,
                         kBuildFailed);
    flush(recorder);
    // Already a SystemBuildError, so it is passed on without `config_error`.
    return std::unexpected(std::move(system.error()));
  }

  // Must not be used once `system` is moved into `core` below; the last flush asks `core.system`
  // for its recorder instead.
  const DebugTraceRecorder& system_recorder = system->debug_trace();
  // Modules are called in the order given and before the completed event, so anything they record
  // comes ahead of it.
  for (SdkModule* module : modules) module->after_system_built(*system, system_recorder);

  emit_resolution_step(system_recorder, "config_resolution_completed", ConfigResolutionStage::SystemBuild);

  json::Value resolved = system->config().to_value();
  if (!resolved.is_object()) throw InvariantFailure(std::string(kNormalizedConfigNotSerializable));

  // Has to run before the two values are moved into `core`, since it reads both.
  if (recorder.is_active()) record_config_resolved(system_recorder, user_config, resolved);
  SdkCore core{std::move(*system), std::move(device_catalog), std::nullopt, std::nullopt};
  if (recorder.is_active()) {
    core.user_config = std::move(user_config);
    core.resolved_config = std::move(resolved);
  }
  // Waits for the writer, so the trace of a successful creation can be read from disk as soon as
  // this returns.
  flush(core.system.debug_trace());
  return core;
}

// The two steps have separate try blocks so that a failing trace record does not suppress the
// diagnostic. Since the function is noexcept, an exception that got past them would end the
// process.
void SdkCore::announce_initialized(std::string_view sdk_version, std::uint32_t abi_version) const noexcept {
  // Nothing of the announcement may reach the caller: a failing record or
  // emission (a throwing trace observer, say) leaves the instance usable.
  try {
    record_sdk_initialized(system.debug_trace(), sdk_version, abi_version);
  } catch (...) {
  }
  try {
    json::Object fields;
    fields["abi_version"] = abi_version;
    fields["sdk_version"] = std::string(sdk_version);
    DiagnosticEvent event =
        DiagnosticEvent::with_fields(DiagnosticLevel::Info, "sdk_initialized", "SDK initialized",
                                     std::nullopt, std::string("system"), std::move(fields));
    DiagnosticsHub hub = system.diagnostics();  // a handle onto the system's hub
    hub.emit(std::move(event));
  } catch (...) {
  }
}

}  // namespace movra
