// The test seam of the instance creation C program: a temporary data home and
// the built-in skeleton package written as a package folder beside it. The
// instances themselves are made through the library only.
#include <filesystem>
#include <optional>
#include <string>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

std::optional<movra::testing::TemporaryDataHome>& instance_home() {
  static std::optional<movra::testing::TemporaryDataHome> home;
  return home;
}

std::optional<movra::platform::testing::TemporaryFolder>& instance_scratch() {
  static std::optional<movra::platform::testing::TemporaryFolder> folder;
  return folder;
}

std::string& skeleton_path_text() {
  static std::string text;
  return text;
}

}  // namespace

// A fresh MOVRA_HOME and a scratch folder until inst_seam_end; 1 on success.
extern "C" int inst_seam_begin(void) {
  instance_home().emplace("movra-c-instance");
  instance_scratch().emplace("movra-c-instance-input");
  return instance_home()->path().empty() || instance_scratch()->path().empty() ? 0 : 1;
}

extern "C" void inst_seam_end(void) {
  instance_scratch().reset();
  instance_home().reset();
}

// The built-in skeleton package as a package folder in the scratch folder:
// its path, or null when it could not be written.
extern "C" const char* inst_seam_skeleton_package(void) {
  try {
    const auto made = movra::hand::testing::make_stub_package(instance_scratch()->path() / "skeleton",
                                                              movra::hand::testing::builtin_skeleton_spec());
    skeleton_path_text() = made.root.string();
    return skeleton_path_text().c_str();
  } catch (...) {
    return nullptr;
  }
}
