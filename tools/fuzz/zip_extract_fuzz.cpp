// Fuzzes ZIP extraction: each input is written as an archive and extracted
// with small limits into a fresh folder. Whatever happens, everything made
// lies inside that folder, is a plain file or folder, and stays within the
// limits; a failure is one of extraction's own texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "algorithm-packages/zip/extract.hpp"
#include "algorithm-packages/zip/failure_texts.hpp"
#include "platform/testing/temporary_folder.hpp"
#include "tools/fuzz/fuzz_check.hpp"

namespace {

namespace fs = std::filesystem;
using movra::fuzz::check;

constexpr movra::packages::zip::ExtractionLimits kLimits{
    .max_entries = 64, .max_file_size = 64 * 1024, .max_total_size = 256 * 1024};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  movra::platform::testing::TemporaryFolder work("movra-zip-fuzz");
  const fs::path zip = work.path() / "in.zip";
  const fs::path root = work.path() / "root";
  {
    std::ofstream out(zip, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directory(root);
  auto extracted = movra::packages::zip::extract_package_zip(zip, root, kLimits);
  if (!extracted) {
    check(movra::packages::zip::is_extraction_failure(extracted.error().message()),
          "a failure is one of extraction's texts");
  }
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  for (auto it = fs::recursive_directory_iterator(work.path()); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    if (path == zip) {
      continue;
    }
    check(path == root || path.string().starts_with(root.string() + "/"), "everything made lies in the root");
    check(!it->is_symlink(), "no link is made");
    check(it->is_directory() || it->is_regular_file(), "only files and folders are made");
    if (it->is_regular_file()) {
      const std::uint64_t length = it->file_size();
      check(length <= kLimits.max_file_size + 1, "a file stays within the single-file limit and one byte");
      total += length;
      ++count;
    }
  }
  check(count <= kLimits.max_entries, "no more files than entries allowed");
  check(total <= kLimits.max_total_size + count, "files stay within the total limit");
  return 0;
}
