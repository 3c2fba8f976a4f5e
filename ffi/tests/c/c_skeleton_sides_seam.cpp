// The test seam of the skeleton sides program: a temporary data home and a
// built-in skeleton package folder beside it whose calibration declares no
// workflow, so its routes run without a calibration. The instances are made
// through the library only.
#include <filesystem>
#include <optional>
#include <string>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

struct Folders {
  movra::testing::TemporaryDataHome home{"movra-c-skeleton-sides"};
  movra::platform::testing::TemporaryFolder scratch{"movra-c-skeleton-sides-input"};
  std::string package;
};

std::optional<Folders>& folders() {
  static std::optional<Folders> instance;
  return instance;
}

}  // namespace

// A fresh MOVRA_HOME and the package until skeleton_seam_end: the package's
// path, or null when it could not be written.
extern "C" const char* skeleton_seam_begin(void) {
  try {
    Folders& f = folders().emplace();
    auto recipe = movra::hand::testing::builtin_skeleton_spec();
    recipe.calibration_manifest =
        movra::hand::testing::calibration_manifest_text(recipe.package_id + ".calibrate", false);
    f.package = movra::hand::testing::make_stub_package(f.scratch.path() / "skeleton", recipe).root.string();
    return f.package.c_str();
  } catch (...) {
    folders().reset();
    return nullptr;
  }
}

extern "C" void skeleton_seam_end(void) { folders().reset(); }
