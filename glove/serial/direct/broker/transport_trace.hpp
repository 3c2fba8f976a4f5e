#pragma once
// The debug records of a direct glove link: what crosses its serial port
// (bytes read and written), what the broker refused (rejected stream frames,
// read and write failures) and the identity lines it could not read. Lines
// that carry factory calibration authorization material never put their
// bytes, nor the bytes read while such a line waits for its answer, into a
// record. Recording never changes what the link does: transport records are
// offered without waiting and dropped when the trace is busy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/observability/debug/recorder.hpp"
#include "glove/common/bytes.hpp"

namespace movra {

// Wherever evidence is limited, at most this many bytes are kept or shown.
inline constexpr std::size_t kTransportEvidenceLimit = 128;
inline constexpr std::string_view kTransportDebugModule = "transport";
inline constexpr std::string_view kAuthorizationWriteFailedText = "authorization transport write failed";
inline constexpr std::string_view kMalformedStreamFrameReason = "malformed_stream_frame";

// What the spawner of a broker lends it to record with.
struct DirectTransportDebugContext {
  std::string source;
  DebugTraceRecorder recorder;
};

// Events "read" and "write". No evidence for a line with authorization
// material; otherwise every byte of the read or the line.
struct TransportBytesRecord {
  std::optional<Bytes> evidence;
  std::uint64_t byte_count = 0;
};

// Events "frame_rejected", "read_failed" and "write_failed".
struct TransportFailureRecord {
  std::optional<std::uint64_t> byte_count;
  std::optional<Bytes> evidence;  // at most 128 bytes
  std::optional<std::string> error;
  std::optional<std::string> reason;
  std::optional<bool> authorization_material_omitted;
};

// Event "identity_frame_rejected" of the module "device".
struct RejectedIdentityFrameRecord {
  Bytes evidence;     // the line's first 128 bytes at most
  std::string error;  // the parser's message
  std::uint64_t byte_count = 0;
};

// Two lower-case hex digits a byte, no separators.
[[nodiscard]] std::string hex_evidence(ByteView bytes);

[[nodiscard]] json::Value transport_frame_summary(const TransportBytesRecord& record);
// The summary and, with evidence, "evidence_hex" of its first 128 bytes.
[[nodiscard]] json::Value transport_frame_detail(const TransportBytesRecord& record);
// Both levels; each key only for a field that is present.
[[nodiscard]] json::Value transport_failure_detail(const TransportFailureRecord& record);
[[nodiscard]] json::Value rejected_identity_frame_summary(const RejectedIdentityFrameRecord& record);
[[nodiscard]] json::Value rejected_identity_frame_detail(const RejectedIdentityFrameRecord& record);

// The first 128 bytes of a line, its parse error and its length, through
// the direct sampling path (never sampled, waits for room).
void record_rejected_identity_frame(const DebugTraceRecorder& recorder, std::string_view source,
                                    std::string_view line, std::string_view error);

// The five transport observers of one broker thread; an absent observer
// (inactive recorder, module not recorded) makes its records not at all.
class DirectTransportTrace {
 public:
  explicit DirectTransportTrace(const DirectTransportDebugContext& context);

  void record_read(ByteView chunk) const;
  void record_write(std::string_view line, bool authorization_material) const;
  void record_write_failed(std::string_view line, std::string_view error, bool authorization_material) const;
  // `chunk` is the whole read that produced the malformed marker.
  void record_frame_rejected(ByteView chunk, bool authorization_material) const;
  void record_read_failed(std::string_view error) const;

 private:
  std::optional<DebugObserver<TransportBytesRecord>> read_;
  std::optional<DebugObserver<TransportBytesRecord>> write_;
  std::optional<DebugObserver<TransportFailureRecord>> frame_rejected_;
  std::optional<DebugObserver<TransportFailureRecord>> read_failed_;
  std::optional<DebugObserver<TransportFailureRecord>> write_failed_;
};

}  // namespace movra
