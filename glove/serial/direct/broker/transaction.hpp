#pragma once
// The wire steps of the factory calibration transactions (DirectBrokerHandle::
// authorize_factory_calibration and its two siblings): the data chunk lines,
// the check of each answer and the exchanges built from them. Only those
// transactions call them; tests reach the wire forms through
// FactoryCalibrationStepsTestAccess (testing/factory_calibration_access.hpp).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "glove/common/bytes.hpp"
#include "glove/serial/direct/broker/broker.hpp"

namespace movra {

class FactoryCalibrationSteps {
 private:
  friend class DirectBrokerHandle;
  friend struct FactoryCalibrationStepsTestAccess;

  // RFC 4648 standard alphabet, with padding.
  [[nodiscard]] static std::string base64_encode(ByteView bytes);

  // "factory data <field> <offset> <base64>\n" for the chunk at `offset`.
  [[nodiscard]] static std::string factory_chunk_line(std::string_view field, std::size_t offset,
                                                      ByteView chunk);

  // Checks one answer to a factory command: a refusal is DeviceRejected with
  // the command and the glove's code; an acceptance without code "OK" where
  // one is required, or an answer of another kind, is UnexpectedResponse.
  [[nodiscard]] static std::expected<void, GloveControlError> expect_factory_response(
      const GloveStreamMessage& message, GloveCommand command, bool code_ok_required);

  // One line out and its answer checked as expect_factory_response does.
  [[nodiscard]] static std::expected<void, GloveControlError> exchange(const DirectBrokerHandle& handle,
                                                                       GloveCommand command,
                                                                       std::string_view line,
                                                                       bool code_ok_required);

  // `bytes` as data lines of 48-byte chunks, each answered; the first
  // failing exchange ends it.
  [[nodiscard]] static std::expected<void, GloveControlError> send_chunked_field(
      const DirectBrokerHandle& handle, std::string_view field, ByteView bytes);
};

}  // namespace movra
