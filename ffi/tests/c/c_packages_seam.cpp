// The test seam of the C programs that install algorithm packages: a
// temporary data home, the stand-in hand package written as a ZIP archive
// (whole, or cut short), paths below the home, and a lease on an installed
// package held by another process (the store tool), as a running instance
// elsewhere would hold it, or the store's catalog lock held by one that is
// then stopped. The package functions themselves are called
// through the library only.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/module/package_resolution/testing/fake_store.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "platform/testing/spawned_process.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

std::optional<movra::testing::TemporaryDataHome>& seam_home() {
  static std::optional<movra::testing::TemporaryDataHome> instance;
  return instance;
}

std::optional<movra::platform::testing::TemporaryFolder>& seam_scratch() {
  static std::optional<movra::platform::testing::TemporaryFolder> instance;
  return instance;
}

std::unique_ptr<movra::platform::testing::SpawnedProcess>& seam_holder() {
  static std::unique_ptr<movra::platform::testing::SpawnedProcess> instance;
  return instance;
}

std::unique_ptr<movra::platform::testing::SpawnedProcess>& seam_catalog_holder() {
  static std::unique_ptr<movra::platform::testing::SpawnedProcess> instance;
  return instance;
}

std::unique_ptr<movra::platform::testing::SpawnedProcess>& seam_program(int index) {
  static std::unique_ptr<movra::platform::testing::SpawnedProcess> instances[8];
  return instances[index];
}

std::string& seam_path_text() {
  static std::string text;
  return text;
}

bool write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The stand-in hand package ("stub.hand" 1.0.0) packed as a ZIP, its
// library steered by the extra mh_stub.conf lines.
std::string stub_archive_bytes(std::vector<std::string> conf = {}, bool nocal = false) {
  const auto folder = seam_scratch()->path() / "stub-package";
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  auto recipe = nocal ? movra::hand::testing::stub_nocal_spec() : movra::hand::testing::stub_hand_spec();
  recipe.conf.insert(recipe.conf.end(), conf.begin(), conf.end());
  movra::hand::testing::make_stub_package(folder, recipe);
  return movra::algorithms::testing::zip_package(folder);
}

}  // namespace

// A fresh MOVRA_HOME and a scratch folder beside it until pkg_seam_end; the
// home's path, or null when none could be made.
extern "C" const char* pkg_seam_begin(void) {
  seam_home().emplace("movra-c-packages");
  seam_scratch().emplace("movra-c-packages-input");
  if (seam_home()->path().empty()) return nullptr;
  seam_path_text() = seam_home()->path().string();
  return seam_path_text().c_str();
}

extern "C" void pkg_seam_end(void) {
  seam_catalog_holder().reset();
  seam_holder().reset();
  seam_scratch().reset();
  seam_home().reset();
}

// <scratch>/<relative>, valid until the next call of a pkg_seam function.
extern "C" const char* pkg_seam_scratch_path(const char* relative) {
  seam_path_text() = (seam_scratch()->path() / relative).string();
  return seam_path_text().c_str();
}

// Writes the stand-in package's ZIP to <scratch>/<relative>; with `keep`
// below its size, only its first `keep` bytes. 1 on success.
extern "C" int pkg_seam_write_stub_zip(const char* relative, std::size_t keep) {
  try {
    std::string bytes = stub_archive_bytes();
    if (keep < bytes.size()) bytes.resize(keep);
    return write_bytes(seam_scratch()->path() / relative, bytes) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Writes a stand-in package's ZIP to <scratch>/<relative>: "stub.hand"
// (calibrated from a capture), or with `nocal` "stub.nocal" (no calibration
// workflow), its library told `key`=`value` (see tools/mh_stub/mh_stub.c:
// "fit" "fail" makes every calibration fail, "delay_ms.mh_engine_step"
// "3000" makes each step sleep 3 s). 1 on success.
extern "C" int pkg_seam_write_stub_zip_with(const char* relative, int nocal, const char* key,
                                            const char* value) {
  try {
    const std::string bytes = stub_archive_bytes({movra::hand::testing::conf_line(key, value)}, nocal != 0);
    return write_bytes(seam_scratch()->path() / relative, bytes) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Writes to <scratch>/<relative> the ZIP of a stand-in package `package_id`
// 1.0.0 that needs no calibration, whose library reports an error text of
// `error_length` bytes for every failure and takes `conf` ("key=value") as
// one more line of its mh_stub.conf. 1 on success.
extern "C" int pkg_seam_write_named_stub_zip(const char* relative, const char* package_id,
                                             std::size_t error_length, const char* conf) {
  try {
    movra::hand::testing::StubPackageSpec recipe = movra::hand::testing::stub_nocal_spec();
    recipe.package_id = package_id;
    recipe.retargeting_manifest =
        movra::hand::testing::retargeting_manifest_text(recipe.package_id + ".retarget", "stub");
    recipe.calibration_manifest =
        movra::hand::testing::calibration_manifest_text(recipe.package_id + ".calibrate", false);
    recipe.conf.push_back(movra::hand::testing::conf_line("error_text", std::string(error_length, 'e')));
    recipe.conf.emplace_back(conf);
    const auto folder = seam_scratch()->path() / (std::string("package-") + package_id);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    movra::hand::testing::make_stub_package(folder, recipe);
    return write_bytes(seam_scratch()->path() / relative, movra::algorithms::testing::zip_package(folder))
               ? 1
               : 0;
  } catch (...) {
    return 0;
  }
}

// Whether <home>/<relative> exists.
extern "C" int pkg_seam_home_has(const char* relative) {
  std::error_code error;
  return std::filesystem::exists(seam_home()->path() / relative, error) ? 1 : 0;
}

// Files below <home>/<relative>.
extern "C" int pkg_seam_home_file_count(const char* relative) {
  int count = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(seam_home()->path() / relative, error)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

// Another process acquires the installed package of the "glove" domain and
// holds its lease until pkg_seam_release_package. 1 once it holds it.
extern "C" int pkg_seam_hold_package(const char* package_id) {
  try {
    seam_holder() = std::make_unique<movra::platform::testing::SpawnedProcess>(std::vector<std::string>{
        MOVRA_STORE_TOOL, "--home", seam_home()->path().string(), "--domain", "glove", "hold", package_id});
    const auto line = seam_holder()->read_line();
    return line && !line->empty() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Lets the holder go and waits for it; its exit code.
extern "C" int pkg_seam_release_package(void) {
  if (!seam_holder()) return -1;
  seam_holder()->close_stdin();
  const int code = seam_holder()->wait();
  seam_holder().reset();
  return code;
}

// Another process (the store tool) takes the "glove" store's catalog lock
// exclusively and is then stopped (SIGSTOP) holding it: 1 once it is.
extern "C" int pkg_seam_stop_catalog_holder(void) {
  try {
    seam_catalog_holder() =
        std::make_unique<movra::platform::testing::SpawnedProcess>(std::vector<std::string>{
            MOVRA_STORE_TOOL, "--home", seam_home()->path().string(), "--domain", "glove", "lock-catalog"});
    if (seam_catalog_holder()->read_line() != "locked") return 0;
    seam_catalog_holder()->stop();
    return 1;
  } catch (...) {
    return 0;
  }
}

// The stopped holder goes on and is let go.
extern "C" void pkg_seam_end_catalog_holder(void) {
  if (!seam_catalog_holder()) return;
  seam_catalog_holder()->resume();
  seam_catalog_holder()->close_stdin();
  (void)seam_catalog_holder()->wait();
  seam_catalog_holder().reset();
}

// Starts `program` with the arguments `index` and `argument` as the
// program number `index` (0 to 7), in a process of its own on the home in
// MOVRA_HOME; its output goes to this one's standard error when it ends.
// 1 once started.
extern "C" int pkg_seam_start_program(int index, const char* program, const char* argument) {
  if (index < 0 || index >= 8) return 0;
  try {
    seam_program(index) = std::make_unique<movra::platform::testing::SpawnedProcess>(
        std::vector<std::string>{program, std::to_string(index), argument}, true);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Waits (with a generous deadline for each line) for the program number
// `index` to end: its exit code, -1 when a signal ended it.
extern "C" int pkg_seam_wait_program(int index) {
  if (index < 0 || index >= 8 || !seam_program(index)) return -1;
  seam_program(index)->close_stdin();
  while (auto line = seam_program(index)->read_line(std::chrono::minutes(5)))
    std::fprintf(stderr, "%s\n", line->c_str());
  const int code = seam_program(index)->wait();
  seam_program(index).reset();
  return code;
}
