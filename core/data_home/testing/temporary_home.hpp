#pragma once
// A fresh temporary folder set as MOVRA_HOME for the life of the object, so a
// test reaches a real data home: the previous value is restored and the
// folder removed with everything in it afterwards. Not for tests that run in
// parallel threads of one process (the environment is process-wide).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/testing/temporary_folder.hpp"

namespace movra::testing {

class TemporaryDataHome {
 public:
  // `prefix` names the folder below the system's temporary directory.
  explicit TemporaryDataHome(const std::string& prefix = "movra-home");
  ~TemporaryDataHome();
  TemporaryDataHome(const TemporaryDataHome&) = delete;
  TemporaryDataHome& operator=(const TemporaryDataHome&) = delete;

  // Empty when no folder could be made (MOVRA_HOME is then left as it was).
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::optional<platform::testing::TemporaryFolder> folder_;
  std::filesystem::path path_;
  std::optional<std::string> saved_;
};

}  // namespace movra::testing
