#pragma once
// How a registration kind treats a second registration under one key.

#include <string_view>

namespace movra {

enum class RegistryPolicy {
  Unique,             // at most one registration per key
  OrderedCollection,  // any number per key, kept in registration order
};

// "Unique" or "OrderedCollection": the form used in messages and diagnostics.
[[nodiscard]] constexpr std::string_view to_text(RegistryPolicy policy) noexcept {
  switch (policy) {
    case RegistryPolicy::Unique:
      return "Unique";
    case RegistryPolicy::OrderedCollection:
      return "OrderedCollection";
  }
  return "Unique";
}

}  // namespace movra
