#pragma once

// Every text a failure of ZIP extraction can carry, defined once: the checks
// of the reader and of extraction build their errors from these, and a check
// of what extraction may answer (the fuzzer's) takes the same table, so a
// new refusal is in the table as soon as it is in the code.

#include <array>
#include <string_view>

namespace movra::packages::zip {

namespace failure_text {

// Refusals, the whole message (kind InvalidArchive).
inline constexpr std::string_view kTooManyEntries = "ZIP has too many entries";
inline constexpr std::string_view kNotContained = "ZIP entry is not a contained relative path";
inline constexpr std::string_view kEscapesRoot = "ZIP entry escapes the extraction root";
inline constexpr std::string_view kNestedTooDeeply = "ZIP entry is nested too deeply";
inline constexpr std::string_view kComponentTooLong = "ZIP entry has a path component that is too long";
inline constexpr std::string_view kNameTooLong = "ZIP entry name is too long";
inline constexpr std::string_view kNonPortable = "ZIP entry contains a non-portable Windows path component";
inline constexpr std::string_view kDuplicate =
    "ZIP contains duplicate, case-folded, or Unicode-aliased paths";
inline constexpr std::string_view kInvalidUtf8 = "package paths must be valid UTF-8";
inline constexpr std::string_view kThroughFile = "ZIP path descends through a file entry";
inline constexpr std::string_view kSpecialEntry = "ZIP symlink or special entry is forbidden";
inline constexpr std::string_view kTypeMismatch = "ZIP entry name and Unix file type are inconsistent";
inline constexpr std::string_view kBothKinds = "ZIP path is both a file and directory";
inline constexpr std::string_view kFileTooLarge = "ZIP entry exceeds the single-file size limit";
inline constexpr std::string_view kTotalTooLarge = "ZIP exceeds the expanded-size limit";
inline constexpr std::string_view kSizeInconsistent = "ZIP entry expanded size is inconsistent";

// Failures that read "{phrase}: {cause}": the reader's structure and entry
// faults (InvalidArchive) and the file steps of extraction (io_error).
inline constexpr std::string_view kStructure = "invalid ZIP structure";
inline constexpr std::string_view kEntry = "invalid ZIP entry";
inline constexpr std::string_view kOpenZip = "open ZIP";
inline constexpr std::string_view kCreateDirectory = "create ZIP directory";
inline constexpr std::string_view kCreateParent = "create ZIP parent";
inline constexpr std::string_view kCreateFile = "create extracted file";
inline constexpr std::string_view kExtractFile = "extract ZIP file";

}  // namespace failure_text

inline constexpr std::array kExtractionRefusals = {
    failure_text::kTooManyEntries,   failure_text::kNotContained,     failure_text::kEscapesRoot,
    failure_text::kNestedTooDeeply,  failure_text::kComponentTooLong, failure_text::kNameTooLong,
    failure_text::kNonPortable,      failure_text::kDuplicate,        failure_text::kInvalidUtf8,
    failure_text::kThroughFile,      failure_text::kSpecialEntry,     failure_text::kTypeMismatch,
    failure_text::kBothKinds,        failure_text::kFileTooLarge,     failure_text::kTotalTooLarge,
    failure_text::kSizeInconsistent,
};

inline constexpr std::array kExtractionFailurePhrases = {
    failure_text::kStructure,       failure_text::kEntry,        failure_text::kOpenZip,
    failure_text::kCreateDirectory, failure_text::kCreateParent, failure_text::kCreateFile,
    failure_text::kExtractFile,
};

// Whether `message` is one of the texts above: a refusal exactly, or a
// phrase followed by ": " and a cause.
[[nodiscard]] constexpr bool is_extraction_failure(std::string_view message) noexcept {
  for (const std::string_view refusal : kExtractionRefusals) {
    if (message == refusal) return true;
  }
  for (const std::string_view phrase : kExtractionFailurePhrases) {
    if (message.size() > phrase.size() + 2 && message.starts_with(phrase) &&
        message.substr(phrase.size(), 2) == ": ") {
      return true;
    }
  }
  return false;
}

}  // namespace movra::packages::zip
