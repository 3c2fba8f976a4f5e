// Provider ids, trimmed of Unicode white space.

#include "core/registry/provider_id.hpp"

#include "core/text/whitespace.hpp"

namespace movra {

std::expected<ProviderId, InvalidProviderId> ProviderId::create(std::string text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) {
    return std::unexpected(InvalidProviderId(std::move(text)));
  }
  return ProviderId(std::string(trimmed));
}

}  // namespace movra
