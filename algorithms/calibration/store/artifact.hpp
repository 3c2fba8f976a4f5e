#pragma once
// Calibration artifacts: the file a calibrator produces for the retargeting
// engine (the hand package's "artifacts/hand_system.yaml"), its metadata as
// a record keeps it, and the check of an artifact on disk against that
// metadata before it is trusted again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "algorithms/calibration/store/error.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace movra::algorithms {

// "calibration artifact path must be a contained file below artifacts/"
inline constexpr std::string_view kArtifactPathRule =
    "calibration artifact path must be a contained file below artifacts/";

// Succeeds when `path`, split Windows' way, is "artifacts" (exactly) followed
// by one or more names: no "..", root, drive or other prefix, no leading ".".
std::expected<void, std::string> check_artifact_relative_path(std::string_view path);

// The path's names joined with "/" ("artifacts\a\.\b.bin" gives
// "artifacts/a/b.bin"), the only form in which it reaches the disk. Only for
// paths that passed check_artifact_relative_path.
std::string artifact_disk_path(std::string_view path);

// Whether an encoding text declares UTF-8: exactly "utf-8" in any ASCII
// letter case ("utf8" and " utf-8" do not).
bool declares_utf8(std::string_view encoding);

// The first UTF-8 fault of `bytes` as the artifact messages describe it:
// "invalid utf-8 sequence of {N} bytes from index {I}" (N the maximal
// subpart) or "incomplete utf-8 byte sequence from index {I}".
std::optional<std::string> describe_utf8_fault(std::string_view bytes);

struct CalibrationArtifactMetadata {
  std::string path;
  std::string media_type;
  std::string encoding;
  std::string sha256;  // 64 lower-case hex digits of the bytes' SHA-256

  bool operator==(const CalibrationArtifactMetadata&) const = default;

  // The object {"encoding", "media_type", "path", "sha256"}.
  [[nodiscard]] json::Value to_json() const;
  // An object with the four string members (others ignored), or an array of
  // the four strings in the order path, media_type, encoding, sha256. The
  // values are not checked here: verify_calibration_artifact does that.
  [[nodiscard]] static json::Read<CalibrationArtifactMetadata> read(const json::Node& node);
};

// An artifact as a calibrator hands it over. Movable; the bytes are moved on
// to the store.
class CalibrationArtifact {
 public:
  // Checks, in order: the path rule; a media type and an encoding that are
  // not blank (kept untrimmed); bytes not empty; valid UTF-8 when the
  // encoding declares it. The first failure's message is the result.
  [[nodiscard]] static std::expected<CalibrationArtifact, std::string> create(std::string path,
                                                                              std::string media_type,
                                                                              std::string encoding,
                                                                              std::string bytes);

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] const std::string& media_type() const noexcept { return media_type_; }
  [[nodiscard]] const std::string& encoding() const noexcept { return encoding_; }
  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }

  // The metadata a record keeps of this artifact: the digest of the bytes.
  [[nodiscard]] CalibrationArtifactMetadata metadata() const;

 private:
  CalibrationArtifact(std::string path, std::string media_type, std::string encoding, std::string bytes)
      : path_(std::move(path)),
        media_type_(std::move(media_type)),
        encoding_(std::move(encoding)),
        bytes_(std::move(bytes)) {}

  std::string path_;
  std::string media_type_;
  std::string encoding_;
  std::string bytes_;
};

// The checks of an artifact's metadata that need no disk: the path rule,
// non-blank media type and encoding, a lower-case digest text. Faults are
// InvalidRecord.
std::expected<void, CalibrationStoreError> check_artifact_metadata(
    const CalibrationArtifactMetadata& metadata);
// The checks of an artifact's bytes against its metadata: valid UTF-8 when
// declared, then the digest. Faults are InvalidRecord.
std::expected<void, CalibrationStoreError> check_artifact_bytes(const CalibrationArtifactMetadata& metadata,
                                                                std::string_view bytes);

// Checks the artifact of the record whose "record.yaml" is `record_file`
// against `metadata`: the text checks first (path rule, non-blank media type
// and encoding, a lower-case digest text) with no disk access, then the file
// resolved with every link followed must lie inside the record's folder and
// be a regular file, hold valid UTF-8 when declared, and hash to the digest.
// Faults are InvalidRecord; file system failures Io. Changes nothing on disk.
std::expected<void, CalibrationStoreError> verify_calibration_artifact(
    const std::filesystem::path& record_file, const CalibrationArtifactMetadata& metadata);

}  // namespace movra::algorithms
