// Validation of a configured target's name, identity and algorithm ids.

#include "core/ids/target_check.hpp"

namespace movra {

namespace {

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_package_identifier(std::string_view text) noexcept {
  if (text.empty() || !is_ascii_alnum(text.front())) {
    return false;
  }
  for (const char c : text.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

std::optional<std::string> validate_target_parts(const std::string* name, const TargetType& type,
                                                 const std::optional<Side>& side,
                                                 const std::vector<std::string>& algorithm_ids) {
  if (name != nullptr && *name == "skeleton") {
    return std::string("reserved target name skeleton");
  }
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
