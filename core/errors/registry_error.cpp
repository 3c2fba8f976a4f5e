// Messages and diagnostic forms of the registry refusals.

#include "core/errors/registry_error.hpp"

#include "core/errors/debug_format.hpp"
#include "core/errors/overloaded.hpp"
#include "core/text/debug_quote.hpp"

namespace movra {

namespace {

// The separator depends on the position, not on what has been written so far, so an empty item
// still keeps its place: an empty item followed by "a" gives ", a" when joined with a comma and a
// space.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += items[i];
  }
  return out;
}

}  // namespace

// Visits the held record and builds its sentence. There is no catch-all lambda, so a record type
// added to the variant does not compile until it has a case both here and in diagnostic(). Each
// lambda must return the same type, std::string.
std::string RegistryError::message() const {
  return std::visit(
      Overloaded{
          [](const Conflict& e) {
            // Registry, kind, key and provider names are inserted as they are held, without the
            // bounded_escaped step used for device and target types below. An empty provider list
            // leaves a bare pair of brackets.
            return e.registry + " registry " + e.kind + " registration for " + e.key + " conflicts under " +
                   std::string(to_text(e.policy)) + " policy: existing providers [" +
                   joined(e.existing_providers, ", ") + "], incoming provider " + e.incoming_provider;
          },
          [](const Frozen& e) {
            // With registry "driver", provider "p1", kind "factory" and key "k" this reads: driver
            // registry is frozen; provider p1 cannot register factory for k.
            return e.registry + " registry is frozen; provider " + e.provider + " cannot register " + e.kind +
                   " for " + e.key;
          },
          [](const MissingDriverFactory& e) {
            // Each half is bounded and escaped on its own, so the slash between them is always
            // added here and is never cut off by the bounding.
            return "no driver factory registered for " + bounded_escaped(e.device_type.text()) + "/" +
                   bounded_escaped(e.connection.text());
          },
          [](const MissingRuntimeTaskFactory& e) {
            return "no runtime task factory registered for " + bounded_escaped(e.device_type.text());
          },
          [](const MissingSourcePatternMatcher& e) {
            return "no source pattern matcher registered for " + bounded_escaped(e.pattern_kind);
          },
          [](const UnsupportedTargetType& e) {
            return "no module supports target type " + bounded_escaped(e.target_type);
          },
          [](const AmbiguousTargetType& e) {
            return std::to_string(e.count) + " modules support target type " + bounded_escaped(e.target_type);
          },
          [](const InvalidTarget& e) {
            // Only the target type is bounded and escaped; the message follows the colon
            // unchanged.
            return "invalid " + bounded_escaped(e.target_type) + " target: " + e.message;
          },
      },
      value_);
}

// Mirrors message() case by case, but keeps every value under its field name. Texts pass through
// diag::text, which quotes them, rather than through bounded_escaped, so the two forms of one
// error can show the same value differently.
std::string RegistryError::diagnostic() const {
  using diag::record;
  using diag::text;
  return std::visit(
      Overloaded{
          [](const Conflict& e) {
            // The policy is written as a bare name without quotes, unlike the texts around it,
            // because record() copies each form as given. The providers become a bracketed list of
            // quoted texts.
            return record("Conflict", {{"key", text(e.key)},
                                       {"incoming_provider", text(e.incoming_provider)},
                                       {"existing_providers", diag::text_list(e.existing_providers)},
                                       {"registry", text(e.registry)},
                                       {"kind", text(e.kind)},
                                       {"policy", std::string(to_text(e.policy))}});
          },
          [](const Frozen& e) {
            return record("Frozen", {{"key", text(e.key)},
                                     {"provider", text(e.provider)},
                                     {"registry", text(e.registry)},
                                     {"kind", text(e.kind)}});
          },
          [](const MissingDriverFactory& e) {
            // The type name is wrapped around the quoted text, so a device type "x" shows as
            // DeviceType("x") rather than as a plain string.
            return record("MissingDriverFactory",
                          {{"device_type", diag::tuple("DeviceType", text(e.device_type.text()))},
                           {"connection", diag::tuple("ConnectionType", text(e.connection.text()))}});
          },
          [](const MissingRuntimeTaskFactory& e) {
            return record("MissingRuntimeTaskFactory",
                          {{"device_type", diag::tuple("DeviceType", text(e.device_type.text()))}});
          },
          [](const MissingSourcePatternMatcher& e) {
            return record("MissingSourcePatternMatcher", {{"pattern_kind", text(e.pattern_kind)}});
          },
          [](const UnsupportedTargetType& e) {
            return record("UnsupportedTargetType", {{"target_type", text(e.target_type)}});
          },
          [](const AmbiguousTargetType& e) {
            // The count is a number and stays unquoted: 2 shows as count: 2.
            return record("AmbiguousTargetType",
                          {{"target_type", text(e.target_type)}, {"count", std::to_string(e.count)}});
          },
          [](const InvalidTarget& e) {
            return record("InvalidTarget",
                          {{"target_type", text(e.target_type)}, {"message", text(e.message)}});
          },
      },
      value_);
}

}  // namespace movra
