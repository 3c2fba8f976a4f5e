#pragma once
// The steps of the factory calibration transactions (DirectBrokerHandle::
// authorize_factory_calibration and its two siblings), open for the tests.

#include <expected>
#include <string>
#include <string_view>

#include "glove/common/bytes.hpp"
#include "glove/serial/direct/broker/broker.hpp"

namespace movra {

inline constexpr std::size_t kFactoryChunkSize = 48;
inline constexpr std::size_t kFactoryTicketMax = 256;
inline constexpr std::size_t kFactorySignatureSize = 256;

// RFC 4648 standard alphabet, with padding.
[[nodiscard]] std::string base64_encode(ByteView bytes);

// "factory data <field> <offset> <base64>\n" for the chunk at `offset`.
[[nodiscard]] std::string factory_chunk_line(std::string_view field, std::size_t offset, ByteView chunk);

// Checks one answer to a factory command: a refusal is DeviceRejected with
// the command and the glove's code; an acceptance without code "OK" where
// one is required, or an answer of another kind, is UnexpectedResponse.
[[nodiscard]] std::expected<void, GloveControlError> expect_factory_response(
    const GloveStreamMessage& message, GloveCommand command, bool code_ok_required);

}  // namespace movra
