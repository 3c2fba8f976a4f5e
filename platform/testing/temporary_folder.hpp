#pragma once
// One fresh folder below the system's temporary directory for a test, removed
// with everything in it when the object goes, so tests never share or leak
// scratch files.

#include <filesystem>
#include <string>

namespace movra::platform::testing {

class TemporaryFolder {
 public:
  // `prefix` starts the folder's name; throws std::runtime_error when no
  // folder can be made.
  explicit TemporaryFolder(const std::string& prefix = "movra-test");
  // The same below the existing folder `parent`.
  TemporaryFolder(const std::string& prefix, const std::filesystem::path& parent);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace movra::platform::testing
