#pragma once
// Every registration kind of the system: where it is registered, its key and
// its value.
//
//   extension registry:  physical_driver_factory, runtime_task_factory,
//                        source_pattern_matcher, before_execute_factory,
//                        target_type_handler, service_factory
//   service registry:    the seven services of the algorithms module
//   capability registry: a device's haptics control, serial control and
//                        external frame input
//
// The service and capability interfaces belong to the subsystems that
// implement them; they are only declared here and held by shared handle.

#include <memory>
#include <string>
#include <string_view>

#include "core/errors/registry_policy.hpp"
#include "core/registry/factories.hpp"
#include "core/registry/physical_driver_key.hpp"

namespace movra {

class SourcePatternMatcher;
class TargetTypeHandler;
class ServiceFactory;

class RetargetingService;
class CaptureInteractionService;
class CaptureControlService;
class CaptureSessionService;
class CaptureReadinessService;
class CalibrationSessionService;
class CalibrationReadinessService;

class HapticsControlCapability;
class SerialControlCapability;
class ExternalFrameInputCapability;

// --- "extension" registry --------------------------------------------------

// Keyed by device type and connection kind.
struct PhysicalDriverFactoryKind {
  static constexpr std::string_view name = "physical_driver_factory";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = PhysicalDriverKey;
  using Value = FactoryRegistration<PhysicalDriverFactory>;
};

// Keyed by device type.
struct RuntimeTaskFactoryKind {
  static constexpr std::string_view name = "runtime_task_factory";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = FactoryRegistration<RuntimeTaskFactory>;
};

// Keyed by the pattern kind (a device type).
struct SourcePatternMatcherKind {
  static constexpr std::string_view name = "source_pattern_matcher";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<const SourcePatternMatcher>;
};

// Keyed by hook name; all of them run, in registration order.
struct BeforeExecuteFactoryKind {
  static constexpr std::string_view name = "before_execute_factory";
  static constexpr RegistryPolicy policy = RegistryPolicy::OrderedCollection;
  using Key = std::string;
  using Value = FactoryRegistration<BeforeExecuteFactory>;
};

// Keyed by handler name; target support asks all of them.
struct TargetTypeHandlerKind {
  static constexpr std::string_view name = "target_type_handler";
  static constexpr RegistryPolicy policy = RegistryPolicy::OrderedCollection;
  using Key = std::string;
  using Value = std::shared_ptr<const TargetTypeHandler>;
};

// Keyed by factory name.
struct ServiceFactoryKind {
  static constexpr std::string_view name = "service_factory";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<const ServiceFactory>;
};

// --- "service" registry, keyed by instance ("default") ----------------------

struct RetargetingServiceKind {
  static constexpr std::string_view name = "retargeting_service";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<RetargetingService>;
};

struct CaptureInteractionServiceKind {
  static constexpr std::string_view name = "capture_interaction_service";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<CaptureInteractionService>;
};

struct CaptureControlServiceKind {
  static constexpr std::string_view name = "capture_control_service";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<CaptureControlService>;
};

struct CaptureSessionServiceKind {
  static constexpr std::string_view name = "capture_session_service";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<CaptureSessionService>;
};

struct CaptureReadinessServiceKind {
  static constexpr std::string_view name = "capture_readiness_service";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<CaptureReadinessService>;
};

struct CalibrationSessionServiceKind {
  static constexpr std::string_view name = "calibration_session_service";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<CalibrationSessionService>;
};

struct CalibrationReadinessServiceKind {
  static constexpr std::string_view name = "calibration_readiness_service";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<CalibrationReadinessService>;
};

// --- "capability" registry of one device, keyed by instance ("default") ----

struct HapticsControlCapabilityKind {
  static constexpr std::string_view name = "haptics_control_capability";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<HapticsControlCapability>;
};

struct SerialControlCapabilityKind {
  static constexpr std::string_view name = "serial_control_capability";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<SerialControlCapability>;
};

struct ExternalFrameInputCapabilityKind {
  static constexpr std::string_view name = "external_frame_input_capability";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<ExternalFrameInputCapability>;
};

}  // namespace movra
