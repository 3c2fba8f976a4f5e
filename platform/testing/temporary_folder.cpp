// The tests' temporary folder: a unique name from mkdtemp, so concurrent test
// programs never collide.
#include "platform/testing/temporary_folder.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "platform/fs_tree.hpp"

namespace movra::platform::testing {

TemporaryFolder::TemporaryFolder(const std::string& prefix)
    : TemporaryFolder(prefix, std::filesystem::temp_directory_path()) {}

TemporaryFolder::TemporaryFolder(const std::string& prefix, const std::filesystem::path& parent) {
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  // A tree whose whole paths grow too long for remove_all goes from handles.
  if (std::filesystem::exists(path_, ignored)) remove_tree_quietly(path_);
}

}  // namespace movra::platform::testing
