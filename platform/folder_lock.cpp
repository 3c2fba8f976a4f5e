// The lock protocol of a shared store folder, over single-byte file locks.
#include "platform/folder_lock.hpp"

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "platform/mutex.hpp"
#include "platform/own_folders.hpp"
#include "platform/testing/file_faults.hpp"

namespace movra::platform {
namespace {

// Requests become byte locks on one lock file, and a successful one comes back as a Hold that
// unlocks its byte on release or destruction. Content requests pass the gate byte first and drop
// it as soon as the content attempt ends, granted or not; saves requests touch only their own
// byte. Clearing what dead saves left relies on an exclusive saves Hold kept alive through the
// removals. The warning at the end takes no byte lock and shares one process-wide set of store
// names.
constexpr std::uint64_t kGate = 0;
constexpr std::uint64_t kContent = 1;
constexpr std::uint64_t kSaves = 2;

}  // namespace

// The moved-from Hold is left with a null file, so its destructor unlocks nothing and the byte is
// released once.
FolderLock::Hold::Hold(Hold&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), offset_(other.offset_) {}

FolderLock::Hold& FolderLock::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Frees the byte held so far; overwriting the fields first would leave it locked with no Hold
    // to release it.
    release();
    file_ = std::exchange(other.file_, nullptr);
    offset_ = other.offset_;
  }
  return *this;
}

FolderLock::Hold::~Hold() { release(); }

void FolderLock::Hold::release() noexcept {
  if (file_ != nullptr) file_->unlock_byte(offset_);
  file_ = nullptr;
}

std::filesystem::path FolderLock::lock_file_of(const std::filesystem::path& folder) {
  std::filesystem::path normal = folder.lexically_normal();
  // A trailing slash leaves no filename after normalizing: "/data/store/" becomes "/data/store",
  // giving "/data/.store.lock". A bare root has no relative path and stays as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal.parent_path() / ("." + normal.filename().string() + ".lock");
}

std::expected<FolderLock, LockError> FolderLock::open(const std::filesystem::path& folder) {
  auto file = FileLock::open(lock_file_of(folder));
  if (!file) return std::unexpected(std::move(file.error()));
  return FolderLock(folder, std::make_unique<FileLock>(std::move(*file)));
}

// Carries F1 and F2 (docs/stores.md).
std::expected<FolderLock::Hold, LockError> FolderLock::lock_content_shared() {
  // One deadline covers both stages: if the gate takes 1500 ms, 500 ms remain for the content
  // byte.
  const LockDeadline deadline = LockDeadline::after(kDeadline);
  // Through the gate, so a writer waiting there goes first.
  if (auto gate = file_->lock_byte(LockMode::Shared, kGate, deadline); !gate)
    return std::unexpected(std::move(gate.error()));
  auto content = file_->lock_byte(LockMode::Shared, kContent, deadline);
  // Unlocked before the result is checked, so a failed content request does not keep the gate.
  file_->unlock_byte(kGate);
  if (!content) return std::unexpected(std::move(content.error()));
  return Hold(file_.get(), kContent);
}

// Carries L5, F1 and F2 (docs/stores.md).
std::expected<FolderLock::Hold, LockError> FolderLock::lock_content_exclusive() {
  const LockDeadline deadline = LockDeadline::after(kDeadline);
  if (auto gate = file_->lock_byte(LockMode::Exclusive, kGate, deadline); !gate)
    return std::unexpected(std::move(gate.error()));
  auto content = file_->lock_byte(LockMode::Exclusive, kContent, deadline);
  file_->unlock_byte(kGate);
  if (!content) return std::unexpected(std::move(content.error()));
  return Hold(file_.get(), kContent);
}

// Carries F1 (docs/stores.md).
std::expected<void, LockError> FolderLock::share_content(const Hold& held) {
  // Refuses a saves Hold, a moved-from one and one from another FolderLock, since the conversion
  // below acts on this file's content byte.
  if (held.file_ != file_.get() || held.offset_ != kContent)
    return std::unexpected(LockError{LockError::Kind::Failed, path(), IoError{EINVAL, "lock file"}});
  // Converting a lock this handle holds exclusively is never busy.
  return file_->try_lock_byte(LockMode::Shared, kContent);
}

// Carries F1 and F2 (docs/stores.md).
std::expected<FolderLock::Hold, LockError> FolderLock::lock_saves_shared() {
  const LockDeadline deadline = LockDeadline::after(kDeadline);
  if (auto locked = file_->lock_byte(LockMode::Shared, kSaves, deadline); !locked)
    return std::unexpected(std::move(locked.error()));
  return Hold(file_.get(), kSaves);
}

std::expected<std::optional<FolderLock::Hold>, LockError> FolderLock::try_lock_saves_exclusive() {
  auto locked = file_->try_lock_byte(LockMode::Exclusive, kSaves);
  if (locked) return std::optional<Hold>(Hold(file_.get(), kSaves));
  // Busy means a save is running, an expected answer, so it yields an empty optional instead of an
  // error.
  if (locked.error().busy()) return std::optional<Hold>();
  return std::unexpected(std::move(locked.error()));
}

// Carries F3, F4 and F8 (docs/stores.md).
bool FolderLock::remove_what_dead_saves_left(std::span<const std::string> names) {
  if (names.empty()) return true;
  if (made_anew()) return false;
  // Stays in scope until the return, so no new save can take the shared lock while entries are
  // being removed.
  auto no_saves = try_lock_saves_exclusive();
  if (!no_saves || !*no_saves) return false;
  for (const std::string& name : names) remove_tree_quietly(folder_ / name);
  return true;
}

namespace {

// The stores that warned in this process.
Mutex<std::set<std::string>>& told_stores() {
  static auto* const told = new Mutex<std::set<std::string>>();  // never destroyed
  return *told;
}

}  // namespace

// Carries F6 (docs/stores.md).
void UncoordinatedWarning::tell(const LockError& refusal,
                                const std::function<void(const std::string&)>& sink) const {
  // The set's lock is dropped when this condition ends, so the sink runs without it.
  if (!sink || !told_stores().lock_ignoring_poison()->insert(store_).second) return;
  sink(store_ + ": " + refusal.message() + "; processes that share this data home are not coordinated");
}

void testing::forget_uncoordinated_warnings() noexcept { told_stores().lock_ignoring_poison()->clear(); }

}  // namespace movra::platform
