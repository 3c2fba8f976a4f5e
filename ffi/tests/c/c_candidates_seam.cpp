// The test seam of the C program over refusals with many candidates: a
// folder of package archives, each a small package of the store's own
// form (not loadable as a hand package, which the listing does not need).
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "algorithm-packages/package/testing/package_builder.hpp"

// Writes `count` archives into `folder` (created), of the packages
// `prefix` followed by a dot and four digits, 0000 on, each 1.0.0. 1 on
// success.
extern "C" int candidates_seam_write_packages(const char* folder, const char* prefix, int count) {
  try {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%04d", i);
      const std::string id = std::string(prefix) + suffix;
      movra::packages::testing::PackageBuilder::standard(id, "1.0.0")
          .write_zip(std::filesystem::path(folder) / (id + ".zip"));
    }
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}
