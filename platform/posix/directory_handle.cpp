// Descriptor-relative tree building for the POSIX backend: mkdirat, and
// openat with O_NOFOLLOW for every component.

#include "platform/directory_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/foreign_trees.hpp"
#include "platform/posix/entries.hpp"
#include "platform/posix/file_hooks.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform {

// Stops at the first error without undoing anything, so a failed call may leave the front part of
// the bytes in the file. An empty span succeeds without a write call, unless a test fault is set
// for this step.
std::expected<void, IoError> NewFile::write_all(std::span<const std::byte> bytes) {
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Write); fault != 0) {
    return std::unexpected(IoError{fault, "write file"});
  }
  while (!bytes.empty()) {
    const auto written = posix::retry_eintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
    // Records just the bytes the kernel accepted, taken before the span moves on.
    if (written.ok() && written.value > 0 && posix::recording_every_change()) {
      posix::record_write_at(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::size_t>(written.value)));
    }
    if (!written.ok()) {
      return std::unexpected(IoError{written.error, "write file"});
    }
    if (written.value == 0) {
      return std::unexpected(IoError{EIO, "write file"});  // no progress would loop for ever
    }
    // A short write is normal: if 4 of 10 bytes were taken, the span shrinks to the last 6 and the
    // loop writes those next.
    bytes = bytes.subspan(static_cast<std::size_t>(written.value));
  }
  return {};
}

// Flushes the file itself, not its name in the folder; a new or renamed entry needs an fsync of
// the directory too, as replace_file does at its end.
std::expected<void, IoError> NewFile::sync() {
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Sync); fault != 0) {
    return std::unexpected(IoError{fault, "flush file"});
  }
  const auto synced = posix::retry_eintr([&] { return ::fsync(fd_); });
  if (!synced.ok()) {
    return std::unexpected(IoError{synced.error, "flush file"});
  }
  posix::record_file_flush(fd_);
  return {};
}

// Lets the caller see a close error that the destructor would drop. The member becomes -1 before
// the system call, so a second close() succeeds at once and the destructor finds nothing to close.
std::expected<void, IoError> NewFile::close() {
  if (fd_ < 0) {
    return {};
  }
  // Linux releases the descriptor even when close fails: report, never retry.
  const int fd = std::exchange(fd_, -1);
  // EINTR counts as closed, because the descriptor is already gone by then.
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(IoError{errno, "close file"});
  }
  return {};
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) {
      posix::close_fd(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) {
    posix::close_fd(fd_);
  }
}

// Links are followed here, also in the last component, unlike in the child calls below, which pass
// O_NOFOLLOW.
std::expected<DirectoryHandle, IoError> DirectoryHandle::open(const std::filesystem::path& path) {
  const auto opened =
      posix::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (!opened.ok()) {
    return std::unexpected(IoError{opened.error, "open directory"});
  }
  return DirectoryHandle(opened.value);
}

std::expected<DirectoryHandle, IoError> DirectoryHandle::open_or_create_child(std::string_view name) const {
  // O_NOFOLLOW covers only the last component, and an absolute path makes the *at calls ignore
  // fd_, so a longer path could lead out of this folder.
  if (!posix::is_single_component(name)) {
    return std::unexpected(IoError{EINVAL, "create directory"});
  }
  const std::string child(name);
  const auto made = posix::retry_eintr([&] { return ::mkdirat(fd_, child.c_str(), 0755); });
  // EEXIST does not tell what is there. The openat below decides: it fails for a plain file or a
  // link, and succeeds for a folder made earlier or by another process meanwhile.
  if (!made.ok() && made.error != EEXIST) {
    return std::unexpected(IoError{made.error, "create directory"});
  }
  if (made.ok()) posix::record_disk_change_at(testing::DiskEventKind::MakeDirectory, fd_, child);
  const auto opened = posix::retry_eintr(
      [&] { return ::openat(fd_, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (!opened.ok()) {
    return std::unexpected(IoError{opened.error, "create directory"});
  }
  return DirectoryHandle(opened.value);
}

// Never creates: a missing folder is an error (ENOENT).
std::expected<DirectoryHandle, IoError> DirectoryHandle::open_child(std::string_view name) const {
  if (!posix::is_single_component(name)) {
    return std::unexpected(IoError{EINVAL, "open directory"});
  }
  const std::string child(name);
  const auto opened = posix::retry_eintr(
      [&] { return ::openat(fd_, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (!opened.ok()) {
    return std::unexpected(IoError{opened.error, "open directory"});
  }
  return DirectoryHandle(opened.value);
}

std::expected<NewFile, IoError> DirectoryHandle::create_file(std::string_view name) const {
  if (!posix::is_single_component(name)) {
    return std::unexpected(IoError{EINVAL, "create file"});
  }
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Create); fault != 0) {
    return std::unexpected(IoError{fault, "create file"});
  }
  const std::string child(name);
  const auto opened = posix::retry_eintr([&] {
    // O_EXCL makes an existing name fail with EEXIST, even a dangling link, so no existing content
    // is truncated.
    return ::openat(fd_, child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    0644);
  });
  if (!opened.ok()) {
    return std::unexpected(IoError{opened.error, "create file"});
  }
  posix::record_disk_change_at(testing::DiskEventKind::Create, fd_, child);
  return NewFile(opened.value);
}

std::expected<DirectoryHandle, IoError> DirectoryHandle::of(const TreeCursor& cursor) {
  // Duplicates the descriptor, so this handle and the cursor each close their own. Both still
  // share one open file description, including its directory read position.
  const auto opened =
      posix::retry_eintr([&] { return ::fcntl(static_cast<int>(cursor.handle_), F_DUPFD_CLOEXEC, 0); });
  if (!opened.ok()) return std::unexpected(IoError{opened.error, "open directory"});
  return DirectoryHandle(opened.value);
}

// Carries P14 (docs/stores.md).
std::expected<void, IoError> DirectoryHandle::replace_file(std::string_view name, std::string_view temporary,
                                                           std::span<const std::byte> bytes,
                                                           const std::filesystem::path& shown) const {
  if (!posix::is_single_component(name)) return std::unexpected(IoError{EINVAL, "rename temporary file"});
  // When this fails, nothing is unlinked: an entry already under the temporary name was not made
  // by this call.
  auto file = create_file(temporary);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string from(temporary);
  const std::string to(name);
  // Used only once the temporary file exists and before the rename has succeeded. It removes that
  // file and passes on the first error, ignoring one from unlinkat.
  const auto fail = [&](IoError error) -> std::expected<void, IoError> {
    (void)::unlinkat(fd_, from.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto written = file->write_all(bytes); !written) return fail(std::move(written.error()));
  // The content must be on disk before the rename, or a power loss could leave the final name
  // pointing at missing data.
  if (auto synced = file->sync(); !synced) return fail(std::move(synced.error()));
  if (auto closed = file->close(); !closed) return fail(std::move(closed.error()));
  // A test fault stands in for the rename result, so it takes the same cleanup path as a real
  // failure.
  const int fault = posix::take_file_fault(testing::FileFaultStep::Rename);
  const auto renamed =
      fault != 0 ? posix::SysResult<int>{-1, fault}
                 : posix::retry_eintr([&] { return ::renameat(fd_, from.c_str(), fd_, to.c_str()); });
  if (!renamed.ok()) return fail(IoError{renamed.error, "rename temporary file"});
  // The path in `shown` serves only the records; the file operations themselves go through fd_.
  posix::record_rename(shown / from, shown / to);
  const int sync_fault = posix::take_file_fault(testing::FileFaultStep::Sync);
  const auto synced = sync_fault != 0 ? posix::SysResult<int>{-1, sync_fault}
                                      : posix::retry_eintr([&] { return ::fsync(fd_); });
  // Returns without `fail`, since the temporary name no longer exists. The new content is already
  // visible under the final name, so this error means its durability is unknown, not that the old
  // file is still there.
  if (!synced.ok()) return std::unexpected(IoError{synced.error, "flush directory"});
  posix::record_disk_event(testing::DiskEventKind::DirectoryFlush, shown);
  return {};
}

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      posix::close_fd(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) {
    posix::close_fd(fd_);
  }
}

}  // namespace movra::platform
