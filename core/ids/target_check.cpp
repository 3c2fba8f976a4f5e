// Validation of a configured target's name, identity and algorithm ids.

#include "core/ids/target_check.hpp"

#include "core/text/ascii_identifier.hpp"

namespace movra {

// Judges the parts of a configured target and returns the first failure as text, or nullopt when
// they pass. TargetId::create decides the identity.
bool is_package_identifier(std::string_view text) noexcept { return text::is_ascii_identifier(text); }

std::optional<std::string> validate_target_parts(const std::string* name, const TargetType& type,
                                                 const std::optional<Side>& side,
                                                 const std::vector<std::string>& algorithm_ids) {
  // TargetId::create accepts "skeleton" as a name, so the reservation has to be tested here.
  if (name != nullptr && *name == "skeleton") {
    return std::string("reserved target name skeleton");
  }
  // The built TargetId is dropped; only the verdict counts. A null name becomes nullopt, not the
  // refused "~".
  auto identity =
      TargetId::create(type, name != nullptr ? std::optional<std::string>(*name) : std::nullopt, side);
  if (!identity) {
    return "invalid target identifier: " + identity.error().message();
  }
  for (const std::string& id : algorithm_ids) {
    if (!is_package_identifier(id)) {
      return std::string("target algorithm id must be a non-empty ASCII package identifier");
    }
  }
  return std::nullopt;
}

}  // namespace movra
