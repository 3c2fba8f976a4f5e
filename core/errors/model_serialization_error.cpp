// The diagnostic form of a model serialization refusal.

#include "core/errors/model_serialization_error.hpp"

#include "core/errors/debug_format.hpp"

namespace movra {

std::string ModelSerializationError::diagnostic() const {
  return diag::record("ModelSerializationError", {{"message", diag::text(message_)}});
}

}  // namespace movra
