#pragma once
// The failure of system resolution and of the builders it calls.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/errors/device_runtime_error.hpp"
#include "core/errors/error_base.hpp"
#include "core/errors/refusal.hpp"
#include "core/errors/registry_error.hpp"
#include "core/errors/runtime_schedule_error.hpp"
#include "core/errors/service_errors.hpp"

namespace movra {

class SystemBuildError final : public ErrorBase {
 public:
  // The text itself; what is missing, when the refusal said.
  struct Config {
    std::string message;
    std::optional<MissingDetails> missing{};
  };
  // The registry error's message.
  struct Registry {
    RegistryError error;
  };
  // "driver construction failed for {subject}: {error}"; the subject is the
  // device key, device or source concerned.
  struct DriverConstruction {
    std::string subject;
    DeviceRuntimeError error;
  };
  // "capability registration failed for {subject}: {error}"
  struct CapabilityRegistration {
    std::string subject;
    RegistryError error;
  };
  // The schedule error's message.
  struct RuntimeSchedule {
    RuntimeScheduleError error;
  };
  // The service resolution error's message.
  struct ServiceResolution {
    ServiceResolutionError error;
  };

  using Variant = std::variant<Config, Registry, DriverConstruction, CapabilityRegistration, RuntimeSchedule,
                               ServiceResolution>;

  MOVRA_VARIANT_ERROR_MEMBERS(SystemBuildError)

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;
  // What the refusal behind the error found missing (a configuration's, or
  // a service factory's), or null.
  [[nodiscard]] const MissingDetails* missing() const noexcept;
};

}  // namespace movra
