#pragma once

// Builds ZIP archives byte by byte for tests, benchmarks and fuzz seeds: any
// name, flag, method, size, CRC, mode or disk number, so the reader and the
// extraction can be shown hostile and broken archives as well as good ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::packages::zip::testing {

struct BuilderEntry {
  std::string name;  // the raw name bytes
  std::string data;  // the member's bytes as stored (already compressed)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint16_t version_made_by = (3 << 8) | 20;  // Unix
  std::uint32_t external_attributes = 0;
  // Sizes and offset in a ZIP64 extra field (all-ones in the headers).
  bool zip64 = false;
  std::string extra;  // more extra-field bytes, in both headers
  std::uint32_t local_signature = 0x04034b50;
  // Flag bit 3 in both headers: the local header's CRC and sizes are 0 and a
  // data descriptor (with its signature) follows the data, as streaming
  // writers do.
  bool data_descriptor = false;
  // Local header fields in place of the central directory's, for archives
  // whose two headers disagree (the local sizes stay 32-bit).
  std::optional<std::string> local_name;
  std::optional<std::uint16_t> local_method;
  std::optional<std::uint16_t> local_flags;
  std::optional<std::uint32_t> local_crc32;
  std::optional<std::uint64_t> local_compressed_size;
  std::optional<std::uint64_t> local_uncompressed_size;
};

// An entry of `plain` as stored, deflated (zlib, raw), bzip2, XZ, Zstandard
// (`frames` frames one after another) or LZMA (with the 9-byte ZIP header;
// `end_marker` sets flag bit 1 and writes the marker), with its true CRC and
// sizes and a regular-file mode.
BuilderEntry stored(std::string name, std::string_view plain);
BuilderEntry deflated(std::string name, std::string_view plain);
// `block` is bzip2's block size in 100 kB and `preset` XZ's level: small
// values keep the decoders' buffers small (the fuzz seeds).
BuilderEntry bzip2(std::string name, std::string_view plain, int block = 9);
BuilderEntry xz(std::string name, std::string_view plain, std::uint32_t preset = 6);
BuilderEntry zstd(std::string name, std::string_view plain, int frames = 1);
BuilderEntry lzma(std::string name, std::string_view plain, bool end_marker);
// A deflated entry of `size` zero bytes, compressed in pieces (no buffer of
// that size), with its true CRC-32 and sizes.
BuilderEntry deflated_zeros(std::string name, std::uint64_t size);
// A directory entry "name" (give it its trailing '/') with a directory mode.
BuilderEntry directory(std::string name);

// A Unix mode in the external attributes' high 16 bits (e.g. 0100644).
std::uint32_t unix_attributes(std::uint32_t mode);

std::string deflate_raw(std::string_view plain, int level = 6);
std::uint32_t crc32_of(std::string_view bytes);

struct ArchiveOptions {
  // Write the ZIP64 end record and its locator (all-ones in the end record).
  bool zip64_end = false;
  std::uint16_t disk = 0;  // the end record's disk numbers
  std::uint16_t directory_disk = 0;
  std::optional<std::uint64_t> entry_count;       // in place of the true count
  std::optional<std::uint64_t> directory_offset;  // in place of the true offset
  std::optional<std::uint64_t> directory_size;    // in place of the true size
  std::string comment;
};

std::string build_zip(const std::vector<BuilderEntry>& entries, const ArchiveOptions& options = {});

}  // namespace movra::packages::zip::testing
