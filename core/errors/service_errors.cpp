// Messages and diagnostic forms of the service graph and service access
// errors.

#include "core/errors/service_errors.hpp"

#include "core/errors/debug_format.hpp"
#include "core/errors/overloaded.hpp"

namespace movra {

namespace {

// Builds the texts for service graph failures and for refused service accesses, two error classes
// that share this helper so that a service is written the same way in all their messages, as in
// retargeting_service[default]. Both arguments are plain strings, so swapping them compiles and
// prints the name the wrong way round. Messages join kind and instance through the helper, while
// diagnostics keep them as separate quoted fields. In both classes the active alternative in
// value_ selects the lambda that formats it.
std::string service_name(const std::string& kind, const std::string& instance) {
  return kind + "[" + instance + "]";
}

}  // namespace

std::string ServiceResolutionError::message() const {
  return std::visit(
      Overloaded{
          [](const DuplicateService& e) {
            return "service " + service_name(e.kind, e.instance) + " is declared by both " + e.first_factory +
                   " and " + e.second_factory;
          },
          [](const MissingDependency& e) {
            return "service factory " + e.factory + " requires missing service " +
                   service_name(e.kind, e.instance);
          },
          [](const NotProvided& e) {
            return "service factory " + e.factory + " did not provide declared service " +
                   service_name(e.kind, e.instance);
          },
          [](const Cycle& e) {
            std::string out = "cyclic service dependencies: ";
            // Writes the arrow before each entry but the first, so the path a, b, a gives "cyclic
            // service dependencies: a -> b -> a" and an empty path leaves the prefix alone.
            // Entries are printed just as stored: the loop does not repeat the first one to close
            // the cycle.
            for (std::size_t i = 0; i < e.path.size(); ++i) {
              if (i > 0) {
                out += " -> ";
              }
              out += e.path[i];
            }
            return out;
          },
          [](const FactoryFailed& e) { return "service factory " + e.factory + " failed: " + e.message; },
      },
      value_);
}

// Fields are labelled by hand, and several alternatives share the same labels, so the record name
// is what separates MissingDependency from NotProvided when their factory, kind and instance are
// equal.
std::string ServiceResolutionError::diagnostic() const {
  using diag::record;
  using diag::text;
  return std::visit(
      Overloaded{
          [](const DuplicateService& e) {
            return record("DuplicateService", {{"kind", text(e.kind)},
                                               {"instance", text(e.instance)},
                                               {"first_factory", text(e.first_factory)},
                                               {"second_factory", text(e.second_factory)}});
          },
          [](const MissingDependency& e) {
            return record(
                "MissingDependency",
                {{"factory", text(e.factory)}, {"kind", text(e.kind)}, {"instance", text(e.instance)}});
          },
          [](const NotProvided& e) {
            return record(
                "NotProvided",
                {{"factory", text(e.factory)}, {"kind", text(e.kind)}, {"instance", text(e.instance)}});
          },
          [](const Cycle& e) {
            return record("Cycle", {{"path", diag::text_list(e.path)}});
          },
          [](const FactoryFailed& e) {
            // Only the factory and its message are printed; the optional missing details appear in
            // neither text and have to be read from the alternative.
            return record("FactoryFailed", {{"factory", text(e.factory)}, {"message", text(e.message)}});
          },
      },
      value_);
}

// A Registry error passes through with no prefix, so its message alone does not show that it came
// from a service access; the diagnostic does, by wrapping it in Registry.
std::string ServiceAccessError::message() const {
  return std::visit(Overloaded{
                        [](const Registry& e) { return e.error.message(); },
                        [](const UndeclaredDependency& e) {
                          return "undeclared service dependency " + service_name(e.kind, e.instance);
                        },
                        [](const UndeclaredPublication& e) {
                          return "undeclared service publication " + service_name(e.kind, e.instance) +
                                 " by provider " + e.provider;
                        },
                    },
                    value_);
}

std::string ServiceAccessError::diagnostic() const {
  using diag::record;
  using diag::text;
  return std::visit(
      Overloaded{
          [](const Registry& e) { return diag::tuple("Registry", e.error.diagnostic()); },
          [](const UndeclaredDependency& e) {
            // Instance comes before kind here, following the order of the struct's members,
            // although the message puts the kind first.
            return record("UndeclaredDependency", {{"instance", text(e.instance)}, {"kind", text(e.kind)}});
          },
          [](const UndeclaredPublication& e) {
            return record(
                "UndeclaredPublication",
                {{"instance", text(e.instance)}, {"provider", text(e.provider)}, {"kind", text(e.kind)}});
          },
      },
      value_);
}

}  // namespace movra
