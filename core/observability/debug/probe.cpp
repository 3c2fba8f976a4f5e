// Texts of the debug detail levels.

#include "core/observability/debug/probe.hpp"

namespace movra {

std::string_view to_text(DebugDetail detail) noexcept {
  return detail == DebugDetail::Full ? "full" : "summary";
}

}  // namespace movra
