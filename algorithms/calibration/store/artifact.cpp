// Artifact construction, the artifact path rule and the artifact check.
#include "algorithms/calibration/store/artifact.hpp"

#include <algorithm>
#include <array>

#include "algorithms/calibration/store/path_components.hpp"
#include "core/digest/sha256.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "platform/own_folders.hpp"

namespace movra::algorithms {

namespace {

namespace fs = std::filesystem;

// Blank covers the empty text and text made of whitespace alone. The trimmed view is used just for
// the test, so callers keep the text as given.
bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// Whether `path` lies at or below `folder`, component by component (both
// canonical).
bool is_within(const fs::path& path, const fs::path& folder) {
  // Comparing whole components avoids the false match of a text prefix: "/r/record-10" starts with
  // the characters of "/r/record-1" but its last component differs. A path equal to the folder
  // also counts as within.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // The end check must come first, since a path shorter than the folder has no component left to
    // read.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_artifact_relative_path(std::string_view path) {
  // The size test guards the access to components[0] and also refuses "artifacts" alone. For
  // example "artifacts\a.yaml" gives two Normal components and passes, "./artifacts/a" starts with
  // CurDir and "artifacts/../a" contains ParentDir, so both fail.
  const auto components = windows_path_components(path);
  const bool holds = components.size() >= 2 && components[0].kind == PathComponentKind::Normal &&
                     components[0].text == "artifacts" &&
                     std::all_of(components.begin() + 1, components.end(),
                                 [](const PathComponent& c) { return c.kind == PathComponentKind::Normal; });
  if (!holds) return std::unexpected(std::string(kArtifactPathRule));
  return {};
}

std::string artifact_disk_path(std::string_view path) {
  std::string out;
  for (const PathComponent& c : windows_path_components(path)) {
    // The separator goes between names and never in front, which keeps the result relative. A
    // leading "/" would make the path join in verify_calibration_artifact drop the record's
    // folder.
    if (!out.empty()) out.push_back('/');
    out += c.text;
  }
  return out;
}

bool declares_utf8(std::string_view encoding) { return text::equal_ignoring_ascii_case(encoding, "utf-8"); }

std::optional<std::string> describe_utf8_fault(std::string_view bytes) {
  const auto fault = text::first_utf8_error(bytes);
  if (!fault) return std::nullopt;
  // A missing length means the bytes end in the middle of a sequence. For "a" followed by the lone
  // byte 0xE2, the fault is at index 1 and is reported as incomplete.
  if (!fault->error_length)
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
  return "invalid utf-8 sequence of " + std::to_string(*fault->error_length) + " bytes from index " +
         std::to_string(fault->index);
}

json::Value CalibrationArtifactMetadata::to_json() const {
  return json::Value::object(
      {{"path", path}, {"media_type", media_type}, {"encoding", encoding}, {"sha256", sha256}});
}

json::Read<CalibrationArtifactMetadata> CalibrationArtifactMetadata::read(const json::Node& node) {
  // The order matters twice: it is the order of the array form, and the index passed to the
  // callback below selects the target by it.
  static constexpr std::array<json::FieldRule, 4> fields = {
      json::FieldRule{"path", true}, {"media_type", true}, {"encoding", true}, {"sha256", true}};
  static constexpr json::RecordShape shape{"struct CalibrationArtifactMetadata", fields,
                                           json::UnknownMembers::Skip, true,
                                           "struct CalibrationArtifactMetadata with 4 elements"};
  CalibrationArtifactMetadata out;
  // Must stay in the same order as `fields`; swapping two entries in one list alone would store
  // texts in the wrong members without an error.
  std::string* targets[] = {&out.path, &out.media_type, &out.encoding, &out.sha256};
  auto r =
      json::read_record(node, shape, [&](std::size_t index, const json::Node& field) -> json::Read<void> {
        auto text = json::read_string(field);
        if (!text) return std::unexpected(std::move(text.error()));
        *targets[index] = std::move(*text);
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<CalibrationArtifact, std::string> CalibrationArtifact::create(std::string path,
                                                                            std::string media_type,
                                                                            std::string encoding,
                                                                            std::string bytes) {
  // Every check reads the parameters in place, and they are moved only in the final return, after
  // all checks have passed.
  if (auto rule = check_artifact_relative_path(path); !rule) return std::unexpected(std::move(rule.error()));
  if (is_blank(media_type))
    return std::unexpected(std::string("calibration artifact media type must not be empty"));
  if (is_blank(encoding))
    return std::unexpected(std::string("calibration artifact encoding must not be empty"));
  if (bytes.empty()) return std::unexpected(std::string("calibration artifact bytes must not be empty"));
  // Bytes under any other encoding text are accepted unchecked, so "utf8" without the hyphen skips
  // this test.
  if (declares_utf8(encoding)) {
    if (auto fault = describe_utf8_fault(bytes)) {
      return std::unexpected("calibration artifact declares UTF-8 but contains invalid bytes: " + *fault);
    }
  }
  return CalibrationArtifact(std::move(path), std::move(media_type), std::move(encoding), std::move(bytes));
}

CalibrationArtifactMetadata CalibrationArtifact::metadata() const {
  // The digest is computed anew on each call over all the bytes, so callers that need it
  // repeatedly should keep the result.
  return {path_, media_type_, encoding_, digest::sha256_hex(bytes_)};
}

std::expected<void, CalibrationStoreError> check_artifact_metadata(
    const CalibrationArtifactMetadata& metadata) {
  using Error = CalibrationStoreError;
  if (!check_artifact_relative_path(metadata.path))
    return std::unexpected(Error::invalid_record(std::string(kArtifactPathRule)));
  if (is_blank(metadata.media_type) || is_blank(metadata.encoding)) {
    return std::unexpected(Error::invalid_record("artifact media_type and encoding must not be empty"));
  }
  // The case matters because check_artifact_bytes compares digests as plain text, where an
  // upper-case digest would never equal the computed one.
  if (!digest::is_sha256_hex(metadata.sha256, true)) {
    return std::unexpected(
        Error::invalid_record("artifact sha256 must be 64 lowercase hexadecimal characters"));
  }
  return {};
}

std::expected<void, CalibrationStoreError> check_artifact_bytes(const CalibrationArtifactMetadata& metadata,
                                                                std::string_view bytes) {
  using Error = CalibrationStoreError;
  // The encoding is tested before the digest, so bytes that fail both are reported as invalid
  // UTF-8 and are not hashed.
  if (declares_utf8(metadata.encoding)) {
    if (auto fault = describe_utf8_fault(bytes)) {
      return std::unexpected(
          Error::invalid_record("artifact declares UTF-8 but contains invalid bytes: " + *fault));
    }
  }
  const std::string actual = digest::sha256_hex(bytes);
  if (actual != metadata.sha256) {
    // The recorded digest is escaped and bounded because it is text taken from the metadata, while
    // the actual one was just computed here.
    return std::unexpected(Error::invalid_record("artifact digest mismatch: expected " +
                                                 bounded_escaped(metadata.sha256) + ", got " + actual));
  }
  return {};
}

std::expected<void, CalibrationStoreError> verify_calibration_artifact(
    const fs::path& record_file, const CalibrationArtifactMetadata& metadata) {
  using Error = CalibrationStoreError;
  // Has to come first: artifact_disk_path accepts only paths that passed the path rule, and a
  // faulty record is refused without touching the disk.
  if (auto checked = check_artifact_metadata(metadata); !checked) return checked;
  const fs::path folder = record_file.parent_path();
  const fs::path file = folder / artifact_disk_path(metadata.path);
  // A record file given as a bare "record.yaml" has an empty parent. "." names the same directory
  // in a form that can be resolved, and `file` is then relative to it as well.
  const fs::path shown_folder = folder.empty() ? fs::path(".") : folder;
  auto canonical_folder = platform::canonical_path(shown_folder);
  if (!canonical_folder) return std::unexpected(Error::io(canonical_folder.error(), shown_folder));
  // Both sides are resolved before they are compared, so a link below "artifacts" that points
  // elsewhere shows its real location and fails the containment test.
  auto canonical_file = platform::canonical_path(file);
  if (!canonical_file) return std::unexpected(Error::io(canonical_file.error(), file));
  // A failed lookup and an absent entry both collapse to "no kind" in the test below, so they end
  // as InvalidRecord and not as Io.
  const auto kind = platform::entry_kind_if_present(*canonical_file, platform::LinkRule::Follow);
  if (!is_within(*canonical_file, *canonical_folder) ||
      kind.value_or(std::nullopt) != platform::EntryKind::File) {
    return std::unexpected(Error::invalid_record("artifact path escapes its calibration record directory"));
  }
  // Reads the resolved path, the same one the containment and kind tests were made on.
  auto bytes = platform::read_whole_file_following_links(*canonical_file);
  if (!bytes) return std::unexpected(Error::io(bytes.error(), *canonical_file));
  return check_artifact_bytes(metadata, *bytes);
}

}  // namespace movra::algorithms
