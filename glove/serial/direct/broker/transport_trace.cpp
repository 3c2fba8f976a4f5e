/*
 * Turns what happens on the glove's transport into debug samples. The trace's constructor asks the
 * recorder for one observer per event; each record method returns early without its observer, and
 * otherwise copies the data into a record that the projection functions render as JSON. Writes and
 * rejected frames marked as authorization material keep their length but not their bytes. Refused
 * identity frames take a separate path, with a probe built for each call and no trace object
 * needed.
 */
#include "glove/serial/direct/broker/transport_trace.hpp"

#include <algorithm>
#include <memory>

#include "core/observability/debug/samples.hpp"
#include "platform/invariant.hpp"

namespace movra {

namespace {

// Returns an owned copy, so a record can outlive the buffer it was taken from; shorter input is
// kept whole.
Bytes first_bytes(ByteView bytes) {
  const std::size_t kept = std::min(bytes.size(), kTransportEvidenceLimit);
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
}

// Borrows the text without copying, so the view must not outlive it.
ByteView view_of(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

template <class P>
DebugProbe<P> transport_probe(std::string_view event, const std::string& source, bool always_record,
                              DebugProjection<P> full, DebugProjection<P> summary) {
  DebugContext context;
  context.sample_source = source;
  context.source = source;
  context.always_record = always_record;
  return DebugProbe<P>::create(kTransportDebugModule, event, /*lossy=*/true, std::move(context),
                               std::move(full), std::move(summary));
}

template <class P>
void observe(const std::optional<DebugObserver<P>>& observer, P record) {
  // The record is moved into a shared const object, so whoever keeps it sees the same unchanging
  // data.
  if (observer) observer->observe(std::make_shared<const P>(std::move(record)));
}

}  // namespace

std::string hex_evidence(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // High nibble first, so 0x3f becomes "3f" and every byte takes exactly two characters.
  for (std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

json::Value transport_frame_summary(const TransportBytesRecord& record) {
  json::Value out = json::Object{};
  out["byte_count"] = record.byte_count;
  // These records hold all the bytes, and the cut to the limit comes only in the detail, so
  // truncation is judged against the limit; evidence of exactly that size is not truncated.
  out["evidence_truncated"] = record.evidence && record.evidence->size() > kTransportEvidenceLimit;
  if (!record.evidence) out["authorization_material_omitted"] = true;
  return out;
}

json::Value transport_frame_detail(const TransportBytesRecord& record) {
  // Starts from the summary, so both forms agree on the count and the flags.
  json::Value out = transport_frame_summary(record);
  if (!out.is_object()) throw InvariantFailure("transport summary is an object");
  if (record.evidence) out["evidence_hex"] = hex_evidence(first_bytes(*record.evidence));
  return out;
}

// A field that was not set leaves its key out, so the keys present tell which kind of failure was
// recorded.
json::Value transport_failure_detail(const TransportFailureRecord& record) {
  json::Value out = json::Object{};
  if (record.byte_count) out["byte_count"] = *record.byte_count;
  if (record.authorization_material_omitted) {
    out["authorization_material_omitted"] = *record.authorization_material_omitted;
  }
  if (record.reason) out["reason"] = *record.reason;
  if (record.error) out["error"] = *record.error;
  if (record.evidence) {
    // Evidence here was already cut when recorded, so it is compared with the full length; without
    // a known length it is reported as truncated.
    out["evidence_truncated"] = !record.byte_count || *record.byte_count != record.evidence->size();
    out["evidence_hex"] = hex_evidence(*record.evidence);
  }
  return out;
}

json::Value rejected_identity_frame_summary(const RejectedIdentityFrameRecord& record) {
  json::Value out = json::Object{};
  out["message_type"] = "id";
  out["reason"] = "invalid_identity_frame";
  out["byte_count"] = record.byte_count;
  out["evidence_truncated"] = record.byte_count != record.evidence.size();
  return out;
}

json::Value rejected_identity_frame_detail(const RejectedIdentityFrameRecord& record) {
  json::Value out = rejected_identity_frame_summary(record);
  out["evidence_hex"] = hex_evidence(record.evidence);
  out["error"] = record.error;
  return out;
}

void record_rejected_identity_frame(const DebugTraceRecorder& recorder, std::string_view source,
                                    std::string_view line, std::string_view error) {
  // Checked first, so an inactive recorder costs no copies and no probe.
  if (!recorder.is_active()) return;
  DebugContext context;
  context.sample_source = std::string(source);
  context.source = std::string(source);
  context.always_record = true;
  auto probe = DebugProbe<RejectedIdentityFrameRecord>::create(
      "device", "identity_frame_rejected", /*lossy=*/false, std::move(context),
      DebugProjection<RejectedIdentityFrameRecord>(
          [](const RejectedIdentityFrameRecord& r) -> DebugProjectionResult {
            return rejected_identity_frame_detail(r);
          }),
      DebugProjection<RejectedIdentityFrameRecord>(
          [](const RejectedIdentityFrameRecord& r) -> DebugProjectionResult {
            return rejected_identity_frame_summary(r);
          }));
  // The evidence is cut but the line's full length goes along, which is how the summary can tell
  // that bytes are missing.
  emit_debug_sample(recorder, std::move(probe),
                    RejectedIdentityFrameRecord{first_bytes(view_of(line)), std::string(error), line.size()});
}

DirectTransportTrace::DirectTransportTrace(const DirectTransportDebugContext& context) {
  const DebugProjection<TransportBytesRecord> bytes_full =
      [](const TransportBytesRecord& r) -> DebugProjectionResult { return transport_frame_detail(r); };
  const DebugProjection<TransportBytesRecord> bytes_summary =
      [](const TransportBytesRecord& r) -> DebugProjectionResult { return transport_frame_summary(r); };
  // Serves as both the full and the summary projection of the three failure events, so even their
  // summaries carry the evidence and error text.
  const DebugProjection<TransportFailureRecord> failure =
      [](const TransportFailureRecord& r) -> DebugProjectionResult { return transport_failure_detail(r); };
  const DebugTraceRecorder& recorder = context.recorder;
  read_ = recorder.observer(transport_probe("read", context.source, false, bytes_full, bytes_summary));
  write_ = recorder.observer(transport_probe("write", context.source, false, bytes_full, bytes_summary));
  frame_rejected_ =
      recorder.observer(transport_probe("frame_rejected", context.source, true, failure, failure));
  read_failed_ = recorder.observer(transport_probe("read_failed", context.source, true, failure, failure));
  write_failed_ = recorder.observer(transport_probe("write_failed", context.source, true, failure, failure));
}

void DirectTransportTrace::record_read(ByteView chunk) const {
  if (!read_) return;
  // Copies the whole chunk, since the record may be read after the caller has reused its buffer.
  observe(read_, TransportBytesRecord{Bytes(chunk.begin(), chunk.end()), chunk.size()});
}

void DirectTransportTrace::record_write(std::string_view line, bool authorization_material) const {
  if (!write_) return;
  std::optional<Bytes> evidence;
  // For authorization material the evidence stays empty, which the summary reports as omitted;
  // only the length is passed on.
  if (!authorization_material) evidence = Bytes(line.begin(), line.end());
  observe(write_, TransportBytesRecord{std::move(evidence), line.size()});
}

void DirectTransportTrace::record_write_failed(std::string_view line, std::string_view error,
                                               bool authorization_material) const {
  if (!write_failed_) return;
  TransportFailureRecord record;
  record.byte_count = line.size();
  // The caller's error text is replaced by a fixed one too, so nothing it might quote from the
  // line reaches the record.
  if (authorization_material) {
    record.error = std::string(kAuthorizationWriteFailedText);
  } else {
    record.evidence = first_bytes(view_of(line));
    record.error = std::string(error);
  }
  // Set in both cases, so the key appears as true or false, unlike in a read failure, where it is
  // absent.
  record.authorization_material_omitted = authorization_material;
  observe(write_failed_, std::move(record));
}

void DirectTransportTrace::record_frame_rejected(ByteView chunk, bool authorization_material) const {
  if (!frame_rejected_) return;
  TransportFailureRecord record;
  record.byte_count = chunk.size();
  // Without evidence the detail leaves out both evidence keys, while the byte count still shows
  // how much was rejected.
  if (!authorization_material) record.evidence = first_bytes(chunk);
  record.reason = std::string(kMalformedStreamFrameReason);
  record.authorization_material_omitted = authorization_material;
  observe(frame_rejected_, std::move(record));
}

void DirectTransportTrace::record_read_failed(std::string_view error) const {
  if (!read_failed_) return;
  // There are no bytes to show for a failed read, so the sample holds the error alone.
  TransportFailureRecord record;
  record.error = std::string(error);
  observe(read_failed_, std::move(record));
}

}  // namespace movra
