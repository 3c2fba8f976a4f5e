#pragma once
// Files that are neither regular files, folders nor links, for tests of tree
// walkers that must refuse them rather than read them; what a test plants
// where a store keeps a file of its own (a lock file, a lease); and a watch
// that sees every change and every open for writing in a folder outside the
// data home, by any process.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace movra::platform::testing {

// Creates a FIFO at `path`; throws std::runtime_error when it cannot.
void make_fifo(const std::filesystem::path& path);
// Creates a Unix domain socket file at `path` (bound, then closed: the file
// stays); throws std::runtime_error when it cannot.
void make_socket(const std::filesystem::path& path);

// Everything other than a regular file that can stand where a store expects
// one of its own files, as the rows of a refusal table.
// A hard link is a regular file, but its other name may be a file outside
// the data home, so it is refused like a symbolic link.
enum class PlantedEntry { DanglingLink, LinkToOutsideFile, HardLinkToOutsideFile, Fifo, Folder, Socket };
inline constexpr PlantedEntry kPlantedEntries[] = {PlantedEntry::DanglingLink,
                                                   PlantedEntry::LinkToOutsideFile,
                                                   PlantedEntry::HardLinkToOutsideFile,
                                                   PlantedEntry::Fifo,
                                                   PlantedEntry::Folder,
                                                   PlantedEntry::Socket};
// "a dangling link", "a link to an outside file", "a hard link to an outside
// file", "a FIFO", "a folder", "a socket".
[[nodiscard]] std::string_view describe(PlantedEntry entry);
// Plants `entry` at `path` (its parent must exist). The links point into
// `outside` (a folder outside the data home, on the same file system for the
// hard link): a dangling one at the missing "<path's name>.target" there,
// the others at that file, created holding "outside\n". Throws
// std::runtime_error when it cannot.
void plant(PlantedEntry entry, const std::filesystem::path& path, const std::filesystem::path& outside);

// Watches the folder `folder` (not its subfolders) from construction on
// (inotify): every entry created, removed or moved, every change of a file's
// content or metadata, and every file opened for writing and closed again,
// by any process. Throws std::runtime_error when it cannot watch.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // What was seen since the last call (or construction), one "<event>
  // <name>" each ("create x", "write x", ...), in order.
  [[nodiscard]] std::vector<std::string> take();

 private:
  int fd_ = -1;
};

}  // namespace movra::platform::testing
