// Linux's own file calls: renameat2 (a rename that never replaces),
// getdents64 (a folder's records read through the handle itself, kinds
// included), syncfs (one flush of a whole file system) and /proc/self/fd
// (a path that reopens an open descriptor's file, and the path it has now).

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

#include "platform/posix/file_steps.hpp"
#include "platform/posix/io_failure.hpp"
#include "platform/posix/syscall.hpp"
#include "platform/posix/system_calls.hpp"

namespace movra::platform::posix {

int flush_file_system(int fd) noexcept {
  return retry_eintr([&] { return ::syncfs(fd); }).error;
}

int rename_no_replace_at(int from, const char* from_name, int to, const char* to_name) noexcept {
  return retry_eintr([&] { return ::renameat2(from, from_name, to, to_name, RENAME_NOREPLACE); }).error;
}

std::expected<std::vector<DirectoryEntry>, IoError> list_folder_records(int fd) {
  // From the start every time: an earlier listing left the handle's read
  // position at the end.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(errno, "read directory");
  std::vector<DirectoryEntry> out;
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    const auto got = retry_eintr([&] { return ::getdents64(fd, buffer, sizeof buffer); });
    if (!got.ok()) return fail(got.error, "read directory");
    if (got.value == 0) return out;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got.value);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      EntryKind kind = EntryKind::Other;
      switch (entry->d_type) {
        case DT_REG:
          kind = EntryKind::File;
          break;
        case DT_DIR:
          kind = EntryKind::Directory;
          break;
        case DT_LNK:
          kind = EntryKind::Symlink;
          break;
        case DT_UNKNOWN: {
          // A file system that keeps no kinds in its folders.
          auto read = kind_at(fd, entry->d_name, LinkRule::NoFollow, "read metadata");
          if (!read) return std::unexpected(std::move(read.error()));
          if (!*read) continue;
          kind = **read;
          break;
        }
        default:
          break;  // a FIFO, socket or device
      }
      out.push_back({std::string(name), kind});
    }
  }
}

std::optional<std::filesystem::path> reopening_path_of(int fd) {
  // Opening "/proc/self/fd/<n>" opens the file of descriptor n itself, not
  // whatever has its name now (unless /proc is not mounted).
  const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd, &open_file) != 0 || status_at(AT_FDCWD, path.c_str(), LinkRule::Follow, named) != 0)
    return std::nullopt;
  if (open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino) return std::nullopt;
  return path;
}

std::filesystem::path path_of_descriptor(int fd) {
  char target[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
  return length < 0 ? std::filesystem::path()
                    : std::filesystem::path(std::string(target, static_cast<std::size_t>(length)));
}

}  // namespace movra::platform::posix
