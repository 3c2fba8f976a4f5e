// The lock protocol of a shared store folder, over single-byte file locks.
#include "platform/folder_lock.hpp"

#include <cerrno>
#include <utility>

namespace movra::platform {
namespace {

constexpr std::uint64_t kGate = 0;
constexpr std::uint64_t kContent = 1;
constexpr std::uint64_t kSaves = 2;

}  // namespace

FolderLock::Hold::Hold(Hold&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), offset_(other.offset_) {}

FolderLock::Hold& FolderLock::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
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
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal.parent_path() / ("." + normal.filename().string() + ".lock");
}

std::expected<FolderLock, IoError> FolderLock::open(const std::filesystem::path& folder) {
  auto file = FileLock::open(lock_file_of(folder));
  if (!file) return std::unexpected(std::move(file.error()));
  return FolderLock(std::make_unique<FileLock>(std::move(*file)));
}

std::expected<FolderLock::Hold, IoError> FolderLock::read() {
  // Through the gate, so a writer waiting there goes first.
  if (auto gate = file_->wait_lock_byte(LockMode::Shared, kGate); !gate) return std::unexpected(gate.error());
  auto content = file_->wait_lock_byte(LockMode::Shared, kContent);
  file_->unlock_byte(kGate);
  if (!content) return std::unexpected(content.error());
  return Hold(file_.get(), kContent);
}

std::expected<FolderLock::Hold, IoError> FolderLock::write() {
  if (auto gate = file_->wait_lock_byte(LockMode::Exclusive, kGate); !gate)
    return std::unexpected(gate.error());
  auto content = file_->wait_lock_byte(LockMode::Exclusive, kContent);
  file_->unlock_byte(kGate);
  if (!content) return std::unexpected(content.error());
  return Hold(file_.get(), kContent);
}

std::expected<void, IoError> FolderLock::keep_reading(const Hold& held) {
  // Converting a lock this handle holds never waits.
  if (held.file_ != file_.get() || held.offset_ != kContent)
    return std::unexpected(IoError{EINVAL, "lock file"});
  return file_->wait_lock_byte(LockMode::Shared, kContent);
}

std::expected<FolderLock::Hold, IoError> FolderLock::save() {
  if (auto locked = file_->wait_lock_byte(LockMode::Shared, kSaves); !locked)
    return std::unexpected(locked.error());
  return Hold(file_.get(), kSaves);
}

std::expected<std::optional<FolderLock::Hold>, IoError> FolderLock::try_no_saves() {
  auto locked = file_->try_lock_byte(LockMode::Exclusive, kSaves);
  if (locked) return std::optional<Hold>(Hold(file_.get(), kSaves));
  if (locked.error().busy) return std::optional<Hold>();
  return std::unexpected(std::move(locked.error().error));
}

}  // namespace movra::platform
