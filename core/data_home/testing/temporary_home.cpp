// The temporary data home of the tests.
#include "core/data_home/testing/temporary_home.hpp"

#include <stdlib.h>

#include <system_error>

#include "platform/env.hpp"

namespace movra::testing {

TemporaryDataHome::TemporaryDataHome(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  saved_ = platform::env_var("MOVRA_HOME");
  ::setenv("MOVRA_HOME", path_.c_str(), 1);
}

TemporaryDataHome::~TemporaryDataHome() {
  if (path_.empty()) return;
  if (saved_) {
    ::setenv("MOVRA_HOME", saved_->c_str(), 1);
  } else {
    ::unsetenv("MOVRA_HOME");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace movra::testing
