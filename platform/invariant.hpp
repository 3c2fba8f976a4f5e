#pragma once

#include <stdexcept>

namespace movra {

// Thrown when the SDK discovers a state its own code should never reach.
// Operations stop with a fixed text; callers do not recover from it.
struct InvariantFailure : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace movra
