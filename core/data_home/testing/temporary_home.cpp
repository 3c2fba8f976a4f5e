// The temporary data home of the tests.
#include "core/data_home/testing/temporary_home.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "platform/env.hpp"

namespace movra::testing {

TemporaryDataHome::TemporaryDataHome(const std::string& prefix) {
  try {
    folder_.emplace(prefix);
  } catch (const std::runtime_error&) {
    return;
  }
  path_ = folder_->path();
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
  // The folder goes with its member, after the variable is restored.
}

}  // namespace movra::testing
