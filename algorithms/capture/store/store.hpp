#pragma once
// Completed capture sets on disk: one JSON file per (operator, source, side,
// plan identity) whose envelope carries the SHA-256 of its own payload text,
// written atomically and verified by reading it back before it replaces the
// earlier file; found again to reuse stages in later captures.
//
// Every store handle on one root (compared lexically) shares one mutex, held
// for the whole of each save, find and contains_payload: within the process
// they never overlap on a root. Readers of any process never see a
// half-written or missing file, since files appear and are replaced only by
// rename. Saves of all processes hold the shared saves lock of the root's
// lock file (platform/folder_lock.hpp) for their whole run, so that opening
// can remove the temporary files of interrupted saves, and only those. A
// save that cannot have it within FolderLock::kDeadline (a process stopped
// while it removes leftovers) is refused with a text that names the lock
// file; where the file system keeps no locks, saves go on, leftovers stay,
// and the store warns once per process. A lock file that is a link or no
// regular file (or one with a second hard link) is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/capture/plan/plan.hpp"
#include "algorithms/capture/sample/sample.hpp"
#include "platform/folder_lock.hpp"
#include "platform/mutex.hpp"

namespace movra::algorithms {

struct CaptureSetRequirement {
  std::string stage_id;
  std::uint64_t required_sample_count = 0;
  bool optional = false;
  bool operator==(const CaptureSetRequirement&) const = default;
};

struct CaptureSet {
  std::string operator_id;
  std::string source_id;
  std::string side;
  double created_at = 0;  // seconds since the Unix epoch
  std::vector<CaptureSetRequirement> requirements;
  std::vector<CaptureStageSample> stage_samples;
  // Filled by CaptureStore::save; never part of the payload.
  std::optional<std::string> payload_sha256;

  // The first broken rule's message, in the fixed order of the rules.
  [[nodiscard]] std::optional<std::string> validate() const;
  // validate(), then the requirements must equal the plan's stages.
  [[nodiscard]] std::optional<std::string> validate_against_plan(
      const std::vector<CaptureStagePlan>& stages) const;

  // The compact payload text: members in declaration order.
  [[nodiscard]] std::string payload_text() const;
};

class CaptureStoreError {
 public:
  enum class Kind : std::uint8_t { Io, Json, Invalid };

  static CaptureStoreError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static CaptureStoreError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
  static CaptureStoreError invalid(std::string detail) { return {Kind::Invalid, std::move(detail)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // "capture store I/O failed: {}", "capture store JSON failed: {}",
  // "invalid capture set: {}".
  [[nodiscard]] std::string message() const;

  bool operator==(const CaptureStoreError&) const = default;

 private:
  CaptureStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// What a capture file holds once its digest was checked.
struct RawEnvelope {
  CaptureSet set;  // without payload_sha256
  std::string payload_sha256;
};

// root / "capture-" + SHA-256 over the four texts, each as its byte length
// (u64, big-endian) then its bytes, + ".json".
[[nodiscard]] std::filesystem::path capture_file_path(const std::filesystem::path& root,
                                                      std::string_view operator_id,
                                                      std::string_view source_id, std::string_view side,
                                                      std::string_view plan_identity);

// The envelope (format 1 only), the digest of the raw payload text with the
// white space outside strings removed (never of a re-serialisation), then
// the set. CaptureSet::validate is the caller's.
[[nodiscard]] std::expected<RawEnvelope, CaptureStoreError> read_capture_envelope(std::string_view bytes);

// The process-wide mutex of a root, shared while any handle holds it.
[[nodiscard]] std::shared_ptr<platform::PoisonMutex> capture_store_root_lock(
    const std::filesystem::path& root);

class CaptureStore {
 public:
  // Told when a saved file is in place but its folder could not be flushed
  // (the set is stored, only its durability across a power loss is
  // uncertain), and once when saves cannot be coordinated with other
  // processes because the file system keeps no locks.
  using WarningSink = std::function<void(const std::string& text)>;

  // Creates the root and its parents, opens its lock file (creating it; a
  // link or anything but a regular file there is refused by name), and
  // removes the temporary files that interrupted saves left there once no
  // save runs in any process.
  [[nodiscard]] static std::expected<CaptureStore, CaptureStoreError> open(std::filesystem::path root,
                                                                           WarningSink warnings = {});

  // Validates against the plan, writes the file atomically (temporary file
  // flushed, read back and verified, renamed, folder flushed) and returns the
  // set with payload_sha256 set. A refusal keeps the earlier file.
  [[nodiscard]] std::expected<std::shared_ptr<const CaptureSet>, CaptureStoreError> save(
      const CapturePlan& plan, CaptureSet set) const;
  // The reusable samples per plan stage (stage id order); an absent root
  // gives none. Damaged, foreign and mismatched files are skipped; listing
  // and read errors other than a vanished file fail.
  [[nodiscard]] std::expected<std::map<std::string, CaptureStageSample>, CaptureStoreError> find(
      std::string_view operator_id, std::string_view source_id, std::string_view side,
      const CapturePlan& plan) const;
  // Whether a valid stored file carries exactly this payload digest;
  // unreadable files are skipped.
  [[nodiscard]] std::expected<bool, CaptureStoreError> contains_payload(
      std::string_view payload_sha256) const;

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

 private:
  CaptureStore(std::filesystem::path root, std::shared_ptr<platform::PoisonMutex> lock, WarningSink warnings)
      : root_(std::move(root)), lock_(std::move(lock)), warnings_(std::move(warnings)) {}

  std::filesystem::path root_;
  std::shared_ptr<platform::PoisonMutex> lock_;
  WarningSink warnings_;
  // Told once per process, whatever number of stores and copies meet it.
  platform::UncoordinatedWarning uncoordinated_{"capture store"};
};

}  // namespace movra::algorithms
