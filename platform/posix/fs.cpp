// Durable file writes for the POSIX backend.

#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/posix/syscall.hpp"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;

// Distinguishes temporary files of concurrent replacements in one process;
// the pid in the name separates processes.
std::atomic<std::uint64_t> g_temporary_counter{0};

// Bounded, so a folder full of stale names cannot keep us looping.
constexpr int kTemporaryNameAttempts = 64;

// The contexts of one exclusive write, named for what the file is to the caller.
struct WriteSteps {
  const char* create;
  const char* write;
  const char* flush;
};

constexpr WriteSteps kPlainFileSteps{"create file", "write file", "flush file"};
constexpr WriteSteps kTemporaryFileSteps{"create temporary file", "write temporary file",
                                         "flush temporary file"};

std::unexpected<IoError> fail(int code, const char* context) {
  return std::unexpected(IoError{code, context});
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

std::expected<void, IoError> write_all(int fd, std::string_view bytes, const char* context) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const auto written = posix::retry_eintr([&] { return ::write(fd, data, left); });
    if (!written.ok()) {
      return fail(written.error, context);
    }
    if (written.value == 0) {
      return fail(EIO, context);  // no progress would loop for ever
    }
    data += written.value;
    left -= static_cast<std::size_t>(written.value);
  }
  return {};
}

// create-new + write + fsync; the descriptor is closed on every path and the
// file removed on a failure after it was created. EEXIST is returned as is,
// so a caller can pick another name.
std::expected<void, IoError> write_exclusive(const fs::path& path, std::string_view bytes,
                                             const WriteSteps& steps) {
  const auto opened =
      posix::retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  if (!opened.ok()) {
    return fail(opened.error, steps.create);
  }
  const int fd = opened.value;
  auto outcome = write_all(fd, bytes, steps.write);
  if (outcome) {
    const auto synced = posix::retry_eintr([&] { return ::fsync(fd); });
    if (!synced.ok()) {
      outcome = fail(synced.error, steps.flush);
    }
  }
  // After a successful fsync a close error cannot lose data any more.
  posix::close_fd(fd);
  if (!outcome) {
    remove_quietly(path);
  }
  return outcome;
}

fs::path parent_folder(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path fresh_temporary_path(const fs::path& target) {
  const std::uint64_t counter = g_temporary_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = ".";
  name += target.filename().native();
  name += ".tmp-";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter);
  return parent_folder(target) / name;
}

}  // namespace

std::expected<void, IoError> write_new_file_exclusive(const fs::path& path, std::string_view bytes) {
  return write_exclusive(path, bytes, kPlainFileSteps);
}

std::expected<void, IoError> sync_directory(const fs::path& path) {
  const auto opened =
      posix::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (!opened.ok()) {
    return fail(opened.error, "open directory");
  }
  const auto synced = posix::retry_eintr([&] { return ::fsync(opened.value); });
  posix::close_fd(opened.value);
  if (!synced.ok()) {
    return fail(synced.error, "flush directory");
  }
  return {};
}

std::expected<AtomicReplaceResult, IoError> atomic_replace_file(const fs::path& target,
                                                                std::string_view bytes) {
  return atomic_replace_file(target, bytes, AtomicReplaceOptions{});
}

std::expected<AtomicReplaceResult, IoError> atomic_replace_file(const fs::path& target,
                                                                std::string_view bytes,
                                                                const AtomicReplaceOptions& options) {
  if (target.filename().empty()) {
    // "dir/" or "": there is no file name to replace.
    return fail(EISDIR, kTemporaryFileSteps.create);
  }

  fs::path temporary;
  if (options.temporary_path) {
    temporary = *options.temporary_path;
    if (auto written = write_exclusive(temporary, bytes, kTemporaryFileSteps); !written) {
      return std::unexpected(std::move(written.error()));
    }
  } else {
    for (int attempt = 0;; ++attempt) {
      temporary = fresh_temporary_path(target);
      auto written = write_exclusive(temporary, bytes, kTemporaryFileSteps);
      if (written) {
        break;
      }
      // A leftover of an earlier process with our pid: try the next name.
      if (written.error().code != EEXIST || attempt + 1 == kTemporaryNameAttempts) {
        return std::unexpected(std::move(written.error()));
      }
    }
  }

  const auto renamed = posix::retry_eintr([&] { return ::rename(temporary.c_str(), target.c_str()); });
  if (!renamed.ok()) {
    remove_quietly(temporary);
    return fail(renamed.error, "rename temporary file");
  }

  AtomicReplaceResult result;
  if (options.flush_directory) {
    if (auto synced = sync_directory(parent_folder(target)); !synced) {
      result.warning = std::move(synced.error());
    }
  }
  return result;
}

}  // namespace movra::platform
