#pragma once

// Our own ZIP reader, for archives that arrive from outside and are treated
// as hostile: every offset and length is checked against the file's size
// before it is used, nothing is allocated from a size the archive declares,
// and an entry's data is decoded as a stream the caller pulls, bounded by the
// entry's compressed size and checked against its CRC-32 at the end.
//
// Archives spanning several disks are refused, and so is one that reads
// differently to a reader walking its local headers: a central directory
// holding records its end record does not count, or a local header whose
// name, method, encryption flag, CRC or sizes differ from its central entry.
// ZIP64 end records and the ZIP64 extra field are read; data descriptors are
// not, as sizes and CRCs come from the central directory (a local header
// with flag bit 3 holds placeholders there).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/zip/source.hpp"

namespace movra::packages::zip {

// The compression methods an entry may use; every other code (AES is 99,
// Implode 6) is refused when the entry is opened.
enum class ZipMethod : std::uint16_t {
  Stored = 0,
  Deflate = 8,
  Deflate64 = 9,
  Bzip2 = 12,
  Lzma = 14,
  Zstd = 93,
  Xz = 95,
};

[[nodiscard]] bool is_accepted_method(std::uint16_t method) noexcept;

// The memory one LZMA or XZ member may take to decode: a dictionary size is
// the archive's to declare, so without a bound a header of a few bytes could
// ask for gigabytes.
inline constexpr std::uint64_t kLzmaMemoryLimit = 256ull << 20;

// One central directory record.
struct ZipEntry {
  std::string raw_name;  // the bytes as stored
  // UTF-8 when flag bit 11 is set (kept raw, invalid bytes and all), else
  // decoded from code page 437 into UTF-8.
  std::string name;
  std::uint16_t version_made_by = 0;  // host system in the high byte
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  [[nodiscard]] bool name_is_utf8() const noexcept { return (flags & 0x0800) != 0; }
  // Flag bit 0 (encrypted) or bit 6 (strong encryption).
  [[nodiscard]] bool is_encrypted() const noexcept { return (flags & 0x0041) != 0; }
  [[nodiscard]] std::uint8_t host_system() const noexcept {
    return static_cast<std::uint8_t>(version_made_by >> 8);
  }

  // The Unix mode: none when the external attributes are 0; for a Unix host
  // (3) their high 16 bits; for a DOS host (0) a directory (0x4000) when the
  // DOS directory attribute (0x10) is set, else a regular file (0x8000);
  // none for any other host.
  [[nodiscard]] std::optional<std::uint32_t> unix_mode() const noexcept;
  // The mode masked with 0xF000: 0x4000 directory, 0x8000 regular file, 0
  // no type; none when there is no mode.
  [[nodiscard]] std::optional<std::uint32_t> unix_file_type() const noexcept;
};

// The decompressed data of one entry, pulled by the caller. Movable, not
// copyable; not for two threads at once.
class ZipEntryReader {
 public:
  // Up to out.size() bytes of data. 0 once the data ended and its CRC-32
  // matched. Truncated or corrupt compressed data, a CRC-32 mismatch and a
  // failed read of the source are errors (an operating-system code only for
  // the last); after an error the reader is spent.
  [[nodiscard]] std::expected<std::size_t, IoFailure> read(std::span<std::uint8_t> out);

  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  class State;

 private:
  friend class ZipArchive;
  explicit ZipEntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ZipArchive {
 public:
  // Reads the end record (within the last 65,557 bytes) and the central
  // directory. Faults: InvalidArchive "invalid ZIP structure: {text}".
  [[nodiscard]] static std::expected<ZipArchive, AlgorithmPackageError> open(ZipSource source);

  // In central directory order.
  [[nodiscard]] const std::vector<ZipEntry>& entries() const noexcept { return entries_; }

  // Checks the entry's flags and method and its local header against the
  // central entry, and returns a reader of its data. Faults: InvalidArchive
  // "invalid ZIP entry: {text}".
  // The reader keeps the source alive; the archive may go first.
  [[nodiscard]] std::expected<ZipEntryReader, AlgorithmPackageError> open_entry(std::size_t index) const;

 private:
  ZipArchive(std::shared_ptr<const ZipSource> source, std::vector<ZipEntry> entries)
      : source_(std::move(source)), entries_(std::move(entries)) {}

  std::shared_ptr<const ZipSource> source_;
  std::vector<ZipEntry> entries_;
};

}  // namespace movra::packages::zip
