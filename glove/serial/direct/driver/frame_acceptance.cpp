/*
 * Turns one received frame, either a JSON line or a Zorp snapshot, into raw, pose and IMU
 * publications or into a rejection with evidence. Both decode functions prepare a printable form
 * of the frame, run the decoder and meet in accept_decoded_frame, which publishes the raw text
 * before it looks at the result. A decoded frame clears the rejection streak held in the shared
 * processor state, while a rejected one goes through record_rejected_frame, which raises the
 * streak and reports it once at the threshold. Errors outside decoding, such as a failed
 * publication, come back as a failed outcome and do not count as rejections.
 */
#include "glove/serial/direct/driver/frame_acceptance.hpp"

#include <algorithm>
#include <utility>

#include "core/text/utf8.hpp"
#include "glove/zorp/snapshot.hpp"

namespace movra {

namespace {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_text(ByteView bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  // U+FFFD takes three bytes in UTF-8, so replacing a single bad byte grows the text by two; the
  // slack covers a few of those without a reallocation.
  out.reserve(raw.size() + 8);
  std::size_t at = 0;
  while (at < raw.size()) {
    const text::Utf8Scalar scalar = text::decode_utf8(raw, at);
    if (scalar.valid()) {
      out.append(raw.substr(at, scalar.length));
    } else {
      text::append_utf8(out, U'\uFFFD');
    }
    // An invalid scalar may report length zero; stepping at least one byte keeps the loop moving
    // to the end of the input.
    at += std::max<std::size_t>(scalar.length, 1);
  }
  return out;
}

// Copies at most kFrameEvidenceLimit bytes, so a record stays small however long the frame was: a
// 300-byte frame keeps its first 128 bytes, a 40-byte frame all 40.
Bytes evidence_of(ByteView bytes) {
  const std::size_t kept = std::min(kFrameEvidenceLimit, bytes.size());
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
}

// The result only borrows the text, so it must be used before the string is moved or destroyed.
ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

json::Value mask_value(const FingerMask& mask) {
  json::Value out = json::Value::object();
  for (const auto& [finger, flag] : mask) out[finger] = flag;
  return out;
}

FrameOutcome failed(DeviceRuntimeError error) { return FrameOutcome{std::move(error)}; }

using DecodeResult = std::expected<DecodedGloveFrame, GloveDecodeError>;

FrameOutcome accept_decoded_frame(DirectFrameProcessor& state, std::string raw_text, DecodeResult result) {
  // Published before the result is examined, so the raw topic also shows frames that are then
  // rejected. If this fails, the rejection streak is neither raised nor cleared.
  if (auto raw = state.processor.publish_raw_frame(raw_text); !raw) return failed(std::move(raw.error()));

  if (result) {
    // Decoding alone ends the streak, even if a publication below fails. Clearing
    // unavailable_reported lets a later streak be reported again.
    state.consecutive_rejections = 0;
    state.last_rejection_reason.reset();
    state.unavailable_reported = false;
    DecodedGloveFrame& frame = *result;
    // Copied now because the payload is moved away before the IMU sample and the quality record
    // need the time.
    const double timestamp = frame.payload.timestamp_sec;
    // The masks outlive the payload's move into the telemetry only when the
    // frame's quality is reported, which is rare.
    const auto& flags = frame.payload.quality_flags;
    // Evaluated while the flags are still in place; the reference must not be read after the
    // payload has moved.
    const bool invalid_entry = std::find(flags.begin(), flags.end(), "invalid_finger_entry") != flags.end();
    FingerMask raw_valid_mask, held_mask;
    if (invalid_entry) {
      raw_valid_mask = frame.payload.raw_valid_mask;
      held_mask = frame.payload.held_mask;
    }
    // The payload moves into the telemetry: the accepted outcome carries
    // none, so the frame is not copied on its way to the topic.
    auto built = state.processor.build_feature_telemetry(std::move(frame.payload));
    if (!built) return failed(std::move(built.error()));
    if (auto published = state.processor.publish_pose(std::move(built->first), built->second); !published) {
      return failed(std::move(published.error()));
    }
    // With neither a sample nor a rejection nothing is published for the IMU. A rejected IMU part
    // only adds a warning, and the frame still counts as accepted.
    if (const GloveImuPayload* sample = frame.imu.sample()) {
      if (auto imu = state.processor.publish_imu(*sample, timestamp); !imu)
        return failed(std::move(imu.error()));
    } else if (const auto* rejected = frame.imu.rejected()) {
      json::Object fields = rejected->fields;
      fields["reason"] = rejected->reason;
      state.processor.publish_diagnostic(
          DiagnosticLevel::Warning, "glove_imu_rejected",
          "glove pose was accepted but its optional IMU projection was rejected", std::move(fields));
    }
    if (invalid_entry) {
      json::Object fields;
      fields["reason"] = "invalid_finger_entry";
      // The JSON copies of both masks are made first, since the observer's record below takes the
      // masks themselves by move.
      fields["raw_valid_mask"] = mask_value(raw_valid_mask);
      fields["held_mask"] = mask_value(held_mask);
      state.processor.publish_diagnostic(DiagnosticLevel::Warning, "glove_frame_quality",
                                         "glove frame decoded with invalid finger data", std::move(fields));
      if (state.frame_quality_observer) {
        state.frame_quality_observer->observe(std::make_shared<const FrameQualityRecord>(FrameQualityRecord{
            .timestamp = timestamp,
            .raw_valid_mask = std::move(raw_valid_mask),
            .held_mask = std::move(held_mask),
        }));
      }
    }
    return FrameOutcome{FrameOutcome::Accepted{}};
  }

  if (!state.decoder) return failed(DeviceRuntimeError(std::string(kGloveSideUnresolved)));
  // The reason and fields come from the decoder's memory of its last failure, not from the error
  // in the result, so no other decode may run on this decoder between the failed one and here.
  std::string reason = state.decoder->last_failure_reason().value_or("decode_failed");
  json::Object fields = state.decoder->last_failure_fields();
  fields["reason"] = reason;
  // The record is built while raw_text is still whole, and it copies the fields before the raw
  // text joins them.
  if (state.frame_rejected_observer) {
    const ByteView bytes = text_bytes(raw_text);
    state.frame_rejected_observer->observe(std::make_shared<const FrameRejectedRecord>(FrameRejectedRecord{
        .decode_fields = fields,
        .reason = reason,
        .evidence = evidence_of(bytes),
        .byte_count = bytes.size(),
        .error = std::nullopt,
    }));
  }
  fields["raw"] = std::move(raw_text);
  state.processor.publish_diagnostic(DiagnosticLevel::Warning, "glove_frame_rejected",
                                     "glove raw frame was not decoded into telemetry", std::move(fields));
  // Counted last, so an unavailable report follows the diagnostic of the frame that triggered it.
  record_rejected_frame(state, reason);
  return FrameOutcome{FrameOutcome::Rejected{}};
}

}  // namespace

// The high half of each byte comes first: 0x3A gives index 3, then index 10, and so "3a".
std::string encode_evidence_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

json::Value frame_record_detail(const FrameRejectedRecord& record) {
  json::Value out = json::Value::object();
  out["reason"] = record.reason;
  out["byte_count"] = record.byte_count;
  // The evidence is shorter than the frame only when it was cut: 200 bytes with 128 kept gives
  // true, exactly 128 bytes gives false. The optional keys below are left out, not set to null,
  // when they have no value.
  out["evidence_truncated"] = record.byte_count != record.evidence.size();
  out["evidence_hex"] = encode_evidence_hex(record.evidence);
  if (record.error) out["error"] = *record.error;
  if (record.decode_fields) out["decode_fields"] = json::Value(*record.decode_fields);
  return out;
}

json::Value frame_record_detail(const FrameQualityRecord& record) {
  json::Value out = json::Value::object();
  // JSON has no form for NaN or infinity, so such a timestamp becomes null.
  out["timestamp"] = json::finite_or_null(record.timestamp);
  out["reason"] = "invalid_finger_entry";
  out["raw_valid_mask"] = mask_value(record.raw_valid_mask);
  out["held_mask"] = mask_value(record.held_mask);
  return out;
}

FrameOutcome decode_direct_json_frame(DirectFrameProcessor& state, ByteView line) {
  std::string raw_text = lossy_text(line);
  // An unresolved side ends the call before anything is published or counted.
  if (!state.decoder) return failed(DeviceRuntimeError(std::string(kGloveSideUnresolved)));
  // The decoder reads the original bytes, not the repaired text, so a replacement character never
  // hides invalid input from it.
  const std::string_view bytes(reinterpret_cast<const char*>(line.data()), line.size());
  DecodeResult result = state.decoder->decode_frame(bytes);
  return accept_decoded_frame(state, std::move(raw_text), std::move(result));
}

// Only the payload is decoded; the whole frame serves as the raw text, in hexadecimal, and as
// evidence when the conversion fails.
FrameOutcome decode_direct_zorp_snapshot(DirectFrameProcessor& state, ByteView payload, ByteView frame) {
  std::string hex = encode_evidence_hex(frame);
  auto converted = read_high_rate_snapshot(payload);
  if (!converted) {
    // This path never reaches accept_decoded_frame, so it publishes the raw text itself; a
    // converted snapshot has it published there.
    if (auto raw = state.processor.publish_raw_frame(hex); !raw) return failed(std::move(raw.error()));
    json::Object fields;
    fields["reason"] = "zorp_snapshot_decode_error";
    fields["raw"] = hex;
    fields["error"] = converted.error();
    state.processor.publish_diagnostic(DiagnosticLevel::Warning, "glove_frame_rejected",
                                       "glove Zorp snapshot was not decoded into telemetry",
                                       std::move(fields));
    if (state.frame_rejected_observer) {
      state.frame_rejected_observer->observe(std::make_shared<const FrameRejectedRecord>(FrameRejectedRecord{
          .decode_fields = std::nullopt,
          .reason = "zorp_snapshot_decode_error",
          .evidence = evidence_of(frame),
          .byte_count = frame.size(),
          .error = converted.error(),
      }));
    }
    record_rejected_frame(state, "zorp_snapshot_decode_error");
    return FrameOutcome{FrameOutcome::Rejected{}};
  }
  // Checked after the conversion, so an unreadable snapshot is reported and counted even while the
  // side is unresolved.
  if (!state.decoder) return failed(DeviceRuntimeError(std::string(kGloveSideUnresolved)));
  // accept_decoded_frame reads the decoder's last failure, so one left by an earlier frame is
  // cleared before this decode.
  state.decoder->clear_failure();
  DecodeResult result = [&]() -> DecodeResult {
    auto payload_read = state.decoder->decode_raw_frame(converted->frame);
    if (!payload_read) return std::unexpected(std::move(payload_read.error()));
    // A snapshot never carries IMU.
    return DecodedGloveFrame{.payload = std::move(*payload_read), .imu = GloveImuDecode{}};
  }();
  return accept_decoded_frame(state, std::move(hex), std::move(result));
}

void record_rejected_frame(DirectFrameProcessor& state, std::string_view reason) {
  state.consecutive_rejections += 1;
  state.last_rejection_reason = std::string(reason);
  // With a threshold of 30, rejections 1 to 29 return here, the 30th is reported and the 31st
  // returns because of the flag. A threshold of 0 turns the report off while the counting goes on.
  if (state.rejection_threshold == 0 || state.consecutive_rejections < state.rejection_threshold ||
      state.unavailable_reported) {
    return;
  }
  json::Object fields;
  fields["rejected_count"] = state.consecutive_rejections;
  fields["last_reason"] = *state.last_rejection_reason;
  state.processor.publish_diagnostic(DiagnosticLevel::Error, "glove_telemetry_unavailable",
                                     "glove telemetry unavailable after consecutive rejected frames",
                                     std::move(fields));
  state.unavailable_reported = true;
}

void report_receive_loop_exit(platform::Mutex<DirectFrameProcessor>& processor,
                              std::atomic<bool>& receive_running, const GloveControlError& failure) {
  std::string text = std::visit(
      [&](const auto& variant) -> std::string {
        using V = std::decay_t<decltype(variant)>;
        // These three failures carry their own detail text, which is used alone; the others give
        // their full message.
        if constexpr (std::is_same_v<V, GloveControlError::SerialReadFailed> ||
                      std::is_same_v<V, GloveControlError::SerialWriteFailed> ||
                      std::is_same_v<V, GloveControlError::SerialDisconnected>) {
          return variant.detail;
        } else {
          return failure.message();
        }
      },
      failure.value());
  receive_running.store(false, std::memory_order_release);
  auto state = processor.lock(kDirectFrameProcessorLockPoisoned);
  json::Object fields;
  fields["error"] = text;
  state->processor.publish_diagnostic(DiagnosticLevel::Error, "glove_serial_read_failed",
                                      "glove serial receive loop stopped after a read failure",
                                      std::move(fields));
}

}  // namespace movra
