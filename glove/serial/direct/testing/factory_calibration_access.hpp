#pragma once
// Reaches the wire forms of the factory calibration transactions for tests:
// the base64 form and the data chunk lines.

#include <cstddef>
#include <string>
#include <string_view>

#include "glove/serial/direct/broker/transaction.hpp"

namespace movra {

struct FactoryCalibrationStepsTestAccess {
  [[nodiscard]] static std::string base64_encode(ByteView bytes) {
    return FactoryCalibrationSteps::base64_encode(bytes);
  }
  [[nodiscard]] static std::string factory_chunk_line(std::string_view field, std::size_t offset,
                                                      ByteView chunk) {
    return FactoryCalibrationSteps::factory_chunk_line(field, offset, chunk);
  }
};

}  // namespace movra
