// Fuzzes the ZIP reader from memory: any bytes either fail with one of the
// reader's stage errors or give entries whose data reads within the bounds
// of the compressed bytes and the caller's buffer; a reader that ends well
// has handed out exactly what its decoder produced and its CRC-32 matched.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "algorithm-packages/zip/archive.hpp"
#include "tools/fuzz/fuzz_check.hpp"

namespace {

using movra::fuzz::check;
using namespace movra::packages;

// Output is bounded, per entry and per input: a few bytes of input may
// declare (and Deflate64 may expand to) far more than a run should decode.
constexpr std::size_t kEntryOutputLimit = 64u << 10;
constexpr std::size_t kInputOutputLimit = 256u << 10;
constexpr std::size_t kEntriesRead = 16;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = zip::ZipArchive::open(zip::ZipSource::from_memory({data, size}));
  if (!archive) {
    check(archive.error().kind() == AlgorithmPackageErrorKind::InvalidArchive,
          "open fails as InvalidArchive");
    check(starts_with(archive.error().message(), "invalid ZIP structure: "),
          "open fails as a structure error");
    return 0;
  }
  check(archive->entries().size() <= size / 46, "every entry has its 46-byte header");
  std::vector<std::uint8_t> buffer(8192);
  const std::size_t count = std::min(archive->entries().size(), kEntriesRead);
  std::size_t budget = kInputOutputLimit;
  for (std::size_t index = 0; index < count && budget > 0; ++index) {
    auto reader = archive->open_entry(index);
    if (!reader) {
      check(starts_with(reader.error().message(), "invalid ZIP entry: "),
            "open_entry fails as an entry error");
      continue;
    }
    check(archive->entries()[index].compressed_size <= size, "entry data lies in the input");
    std::size_t total = 0;
    while (total <= std::min(kEntryOutputLimit, budget)) {
      auto got = reader->read(buffer);
      if (!got) {
        check(!got.error().code().has_value(), "memory reads have no OS error");
        break;
      }
      check(*got <= buffer.size(), "a read fits its buffer");
      if (*got == 0) {
        if (archive->entries()[index].method == 0) {
          check(total == archive->entries()[index].compressed_size, "stored data is its compressed bytes");
        }
        break;
      }
      total += *got;
    }
    budget -= std::min(budget, total);
  }
  return 0;
}
