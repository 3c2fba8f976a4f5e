#pragma once
// The provider ids the registry tests write as literals.

#include "core/registry/provider_id.hpp"

namespace movra::registry_test {

inline ProviderId provider(const char* text) { return ProviderId::create(text).value(); }

}  // namespace movra::registry_test
