// Messages and diagnostic forms of the system build errors.

#include "core/errors/system_build_error.hpp"

#include "core/errors/debug_format.hpp"
#include "core/errors/overloaded.hpp"
#include "core/text/debug_quote.hpp"

namespace movra {

// Turns a build failure into user text, debug text or a pointer to the details of what was
// missing. The two text methods visit value_ with one lambda per alternative, so a new alternative
// does not compile until both handle it. Wrapped errors render themselves through their method of
// the same name, while missing() probes just the alternatives that can carry details.
std::string SystemBuildError::message() const {
  return std::visit(Overloaded{
                        [](const Config& e) { return e.message; },
                        [](const Registry& e) { return e.error.message(); },
                        [](const DriverConstruction& e) {
                          // Only the subject goes through bounded_escaped; the nested message is
                          // appended as it stands.
                          return "driver construction failed for " + bounded_escaped(e.subject) + ": " +
                                 e.error.message();
                        },
                        [](const CapabilityRegistration& e) {
                          return "capability registration failed for " + bounded_escaped(e.subject) + ": " +
                                 e.error.message();
                        },
                        [](const RuntimeSchedule& e) { return e.error.message(); },
                        [](const ServiceResolution& e) { return e.error.message(); },
                    },
                    value_);
}

std::string SystemBuildError::diagnostic() const {
  using diag::record;
  using diag::text;
  using diag::tuple;
  return std::visit(
      Overloaded{
          [](const Config& e) { return tuple("Config", text(e.message)); },
          [](const Registry& e) { return tuple("Registry", e.error.diagnostic()); },
          [](const DriverConstruction& e) {
            // The nested diagnostic is already rendered; passing it through text() would quote and
            // escape it a second time.
            return record("DriverConstruction",
                          {{"subject", text(e.subject)}, {"error", e.error.diagnostic()}});
          },
          [](const CapabilityRegistration& e) {
            return record("CapabilityRegistration",
                          {{"subject", text(e.subject)}, {"error", e.error.diagnostic()}});
          },
          [](const RuntimeSchedule& e) { return tuple("RuntimeSchedule", e.error.diagnostic()); },
          [](const ServiceResolution& e) { return tuple("ServiceResolution", e.error.diagnostic()); },
      },
      value_);
}

const MissingDetails* SystemBuildError::missing() const noexcept {
  // The result points into this error's own optional, so it must not be used after the error is
  // destroyed or reassigned.
  if (const auto* config = get_if<Config>()) return config->missing ? &*config->missing : nullptr;
  if (const auto* services = get_if<ServiceResolution>()) {
    // The details sit two variants deep. Another kind of resolution failure, or a FactoryFailed
    // without details, gives null.
    const auto* failed = services->error.get_if<ServiceResolutionError::FactoryFailed>();
    return failed != nullptr && failed->missing ? &*failed->missing : nullptr;
  }
  return nullptr;
}

}  // namespace movra
