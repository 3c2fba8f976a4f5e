// Factory calibration: exclusive transactions of control exchanges on the
// glove's live link.

#include "glove/serial/direct/broker/transaction.hpp"

#include <mutex>
#include <shared_mutex>

#include "glove/serial/direct/broker/serial_control.hpp"

namespace movra {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kExchangeTimeout = 1s;
// 48 bytes are 16 groups of three, so a full chunk encodes to 64 characters without padding; only
// the last chunk of a field can end in "=".
constexpr std::size_t kFactoryChunkSize = 48;
constexpr std::size_t kFactoryTicketMax = 256;
constexpr std::size_t kFactorySignatureSize = 256;

GloveControlError busy() { return GloveControlError(GloveControlError::DeviceBusy{}); }

// The common frame: the live handle, then the gate exclusively and the
// control lock, both without waiting; released in the reverse order.
template <class Transaction>
FactoryCalibrationResult in_exclusive_frame(const GloveConnectionHandle& record, std::string_view source,
                                            Transaction&& transaction) {
  // The handle is declared before both locks and so destroyed after them, which matters because
  // the gate and the control lock are reached through it.
  auto handle = acquire_live_broker_handle(record, source);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Guarded link operations hold this gate shared, so one of them still running makes the
  // exclusive attempt fail with DeviceBusy, and none can start until the transaction has returned.
  std::unique_lock gate(handle->shared()->control_gate, std::try_to_lock);
  if (!gate.owns_lock()) return std::unexpected(busy());
  // Taken after the gate; when it is already held, the early return also gives the gate back.
  auto exchange = handle->shared()->control_lock.try_lock();
  if (!exchange) return std::unexpected(busy());
  return std::forward<Transaction>(transaction)(std::as_const(*handle));
}

FactoryCalibrationResult query_factory_status(const DirectBrokerHandle& handle) {
  auto reply =
      handle.transact(GloveCommand::FactoryStatus, wire_name(GloveCommand::FactoryStatus), kExchangeTimeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (const auto* status = reply->get_if<GloveFactoryCalibrationStatus>()) return *status;
  return std::unexpected(
      GloveControlError(GloveControlError::UnexpectedResponse{"factory status", reply->debug()}));
}

}  // namespace

// Packs up to three bytes into the top of a 24-bit group and reads it out as four 6-bit indexes.
// The single byte 0x4D gives group 0x4D0000, indexes 19 and 16, and so "TQ==".
std::string FactoryCalibrationSteps::base64_encode(ByteView bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(n > 1 ? alphabet[(group >> 6) & 63] : '=');
    out.push_back(n > 2 ? alphabet[group & 63] : '=');
  }
  return out;
}

// The offset counts raw bytes of the field, not encoded characters, so the second chunk of a
// ticket carries 48 although 64 characters went before it.
std::string FactoryCalibrationSteps::factory_chunk_line(std::string_view field, std::size_t offset,
                                                        ByteView chunk) {
  std::string arguments(field);
  arguments += " " + std::to_string(offset) + " " + base64_encode(chunk);
  return glove_command_line(GloveCommand::FactoryData, arguments);
}

std::expected<void, GloveControlError> FactoryCalibrationSteps::expect_factory_response(
    const GloveStreamMessage& message, GloveCommand command, bool code_ok_required) {
  const auto* response = message.get_if<GloveCommandResponse>();
  if (!response) {
    return std::unexpected(GloveControlError(GloveControlError::UnexpectedResponse{
        std::string(wire_name(command)) + " response", message.debug()}));
  }
  // Tested before the code, so a refusal is reported as DeviceRejected even where code "OK" is
  // required.
  if (!response->ok) {
    return std::unexpected(
        GloveControlError(GloveControlError::DeviceRejected{command, response->code, std::nullopt}));
  }
  // An absent code also compares unequal to "OK", so an acceptance without a code fails here; its
  // text then reads code=None, while a code such as "X" reads code=Some("X").
  if (code_ok_required && response->code != "OK") {
    std::string actual = "code=";
    actual += response->code ? "Some(\"" + *response->code + "\")" : "None";
    return std::unexpected(GloveControlError(GloveControlError::UnexpectedResponse{
        std::string(wire_name(command)) + " response with code OK", std::move(actual)}));
  }
  return {};
}

std::expected<void, GloveControlError> FactoryCalibrationSteps::exchange(const DirectBrokerHandle& handle,
                                                                         GloveCommand command,
                                                                         std::string_view line,
                                                                         bool code_ok_required) {
  auto reply = handle.transact(command, line, kExchangeTimeout);
  // A failure of the exchange itself passes through unchanged; only an answer that did arrive is
  // judged by expect_factory_response.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return expect_factory_response(*reply, command, code_ok_required);
}

std::expected<void, GloveControlError> FactoryCalibrationSteps::send_chunked_field(
    const DirectBrokerHandle& handle, std::string_view field, ByteView bytes) {
  // Each chunk waits for its answer before the next goes out. 100 bytes go as offsets 0, 48 and 96
  // with sizes 48, 48 and 4. Empty input sends nothing and succeeds, so a caller that needs data
  // must check for it first.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kFactoryChunkSize) {
    const ByteView chunk = bytes.subspan(offset, std::min(kFactoryChunkSize, bytes.size() - offset));
    if (auto sent =
            exchange(handle, GloveCommand::FactoryData, factory_chunk_line(field, offset, chunk), false);
        !sent) {
      return sent;
    }
  }
  return {};
}

// Runs begin, sizes, ticket chunks, signature chunks and commit in one exclusive frame, so no
// other transaction's lines can come between them. The flag and length checks precede the first
// line, so input refused by them never reaches the glove.
FactoryCalibrationResult DirectBrokerHandle::authorize_factory_calibration(
    const GloveConnectionHandle& record, std::string_view source, ByteView ticket, ByteView signature) {
  return in_exclusive_frame(
      record, source, [&](const DirectBrokerHandle& handle) -> FactoryCalibrationResult {
        if (source != record.source()) {
          return std::unexpected(GloveControlError(GloveControlError::UnsupportedConnection{}));
        }
        // Read with the gate held exclusively, so a second authorization cannot pass this check
        // before the first has set the flag.
        if (record.serial_control()->is_factory_calibration_active()) {
          return std::unexpected(GloveControlError(GloveControlError::FactoryCalibrationActive{}));
        }
        // Lengths 1 to 256 pass; the signature below must have exactly 256 bytes, which makes six
        // data lines, the last with 16 bytes at offset 240.
        if (ticket.empty() || ticket.size() > kFactoryTicketMax) {
          return std::unexpected(GloveControlError(GloveControlError::InvalidTicketLength{ticket.size()}));
        }
        if (signature.size() != kFactorySignatureSize) {
          return std::unexpected(
              GloveControlError(GloveControlError::InvalidSignatureLength{signature.size()}));
        }
        if (auto begun =
                FactoryCalibrationSteps::exchange(handle, GloveCommand::FactoryBegin, "factory begin", false);
            !begun) {
          return std::unexpected(std::move(begun.error()));
        }
        // Announces both raw lengths ahead of the data: a 100-byte ticket gives the arguments "100
        // 256".
        const std::string header =
            glove_command_line(GloveCommand::FactoryTicket,
                               std::to_string(ticket.size()) + " " + std::to_string(signature.size()));
        if (auto sent = FactoryCalibrationSteps::exchange(handle, GloveCommand::FactoryTicket, header, false);
            !sent) {
          return std::unexpected(std::move(sent.error()));
        }
        if (auto sent = FactoryCalibrationSteps::send_chunked_field(handle, "ticket", ticket); !sent)
          return std::unexpected(std::move(sent.error()));
        if (auto sent = FactoryCalibrationSteps::send_chunked_field(handle, "signature", signature); !sent) {
          return std::unexpected(std::move(sent.error()));
        }
        // The one step that demands code "OK"; for the others an accepting answer is enough.
        if (auto committed = FactoryCalibrationSteps::exchange(handle, GloveCommand::FactoryCommit,
                                                               "factory commit", true);
            !committed) {
          return std::unexpected(std::move(committed.error()));
        }
        // Set once the commit is accepted and before the status is asked for. If the status then
        // fails or reports inactive, the flag stays set, and guarded operations on a healthy link
        // keep being refused until it is cleared.
        if (auto set = SerialControlState::set_factory_calibration_active(record, source, true); !set) {
          return std::unexpected(std::move(set.error()));
        }
        auto status = query_factory_status(handle);
        if (!status) return status;
        if (!status->active) {
          return std::unexpected(
              GloveControlError(GloveControlError::FactoryCalibrationStateMismatch{false}));
        }
        return status;
      });
}

FactoryCalibrationResult DirectBrokerHandle::factory_calibration_status(const GloveConnectionHandle& record,
                                                                        std::string_view source) {
  return in_exclusive_frame(
      record, source, [&](const DirectBrokerHandle& handle) -> FactoryCalibrationResult {
        auto status = query_factory_status(handle);
        if (!status) return status;
        if (source != record.source()) {
          return std::unexpected(GloveControlError(GloveControlError::UnsupportedConnection{}));
        }
        // Locked only after the exchange, so nobody waits for this lock while the glove is
        // answering; it is then held until return, which makes the comparison and the write one
        // step.
        auto active = record.serial_control()->factory_calibration_active.lock_ignoring_poison();
        // An active glove sets the flag whatever it was, and two inactive sides agree. An inactive
        // glove with the flag still set is a mismatch, and the flag is left set.
        if (status->active || !*active) {
          *active = status->active;
          return status;
        }
        return std::unexpected(GloveControlError(GloveControlError::FactoryCalibrationStatusMismatch{false}));
      });
}

// Does not look at the flag first, so the exit command also goes out when this side believes
// calibration is inactive.
FactoryCalibrationResult DirectBrokerHandle::exit_factory_calibration(const GloveConnectionHandle& record,
                                                                      std::string_view source) {
  return in_exclusive_frame(
      record, source, [&](const DirectBrokerHandle& handle) -> FactoryCalibrationResult {
        if (auto exited =
                FactoryCalibrationSteps::exchange(handle, GloveCommand::FactoryExit, "factory exit", false);
            !exited) {
          return std::unexpected(std::move(exited.error()));
        }
        auto status = query_factory_status(handle);
        if (!status) return status;
        // The glove accepted the exit but still reports calibration active, so the flag keeps its
        // value.
        if (status->active) {
          return std::unexpected(GloveControlError(GloveControlError::FactoryCalibrationStateMismatch{true}));
        }
        // Cleared last, after the glove itself reported inactive; any earlier failure leaves link
        // operations guarded as before.
        if (auto set = SerialControlState::set_factory_calibration_active(record, source, false); !set) {
          return std::unexpected(std::move(set.error()));
        }
        return status;
      });
}

}  // namespace movra
