#pragma once
// What any process did to a folder tree while a test watched it: for tests
// that something planted in a data home (a link leading out of it) never
// makes the SDK create, write or change anything where the link leads. The
// kernel notes each change as it happens, so once the watched-for work has
// returned (or the process that did it has ended) every change of it can be
// read at once, without waiting.

#include <filesystem>
#include <string>
#include <vector>

namespace movra::platform::testing {

class FolderWatch {
 public:
  // Watches `root` and every folder below it as they are now. Throws
  // std::runtime_error when it cannot.
  explicit FolderWatch(const std::filesystem::path& root);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The changes noted since the watch began (or since the last call), one
  // "<what> <path>" each: "created", "written" (content changed), "closed
  // after writing" (a file opened for writing, even with nothing written),
  // "metadata changed", "removed", "moved away", "moved in". Opening a file
  // for reading only is none of these.
  [[nodiscard]] std::vector<std::string> changes();

 private:
  int fd_ = -1;
  std::vector<std::pair<int, std::filesystem::path>> watched_;
};

}  // namespace movra::platform::testing
