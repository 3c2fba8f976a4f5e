// The ZIP container: end records, the central directory, local headers, and
// the entry reader that runs a decoder and checks the CRC-32.

#include "algorithm-packages/zip/archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "algorithm-packages/zip/decoder.hpp"
#include "algorithm-packages/zip/failure_texts.hpp"
#include "core/text/utf8.hpp"

namespace movra::packages::zip {
namespace {

// Signatures are stored low byte first, as le32 reads them: kEndSignature lies in the file as the
// bytes 50 4b 05 06.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// These sizes cover the fixed part of each record; names, extra fields and comments follow it and
// have their lengths inside it.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The end record and the longest comment it can have.
constexpr std::size_t kEndSearch = kEndSize + 0xFFFF;

// Code page 437's upper half; its lower half is ASCII.
constexpr std::array<char16_t, 128> kCp437High{
    0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,   0xef,   0xee,
    0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,   0xfb,   0xf9,   0xff,   0xd6,
    0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,   0xed,   0xf3,   0xfa,   0xf1,   0xd1,   0xaa,
    0xba,   0xbf,   0x2310, 0xac,   0xbd,   0xbc,   0xa1,   0xab,   0xbb,   0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x3b1,  0xdf,   0x393,  0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,
    0x3a6,  0x398,  0x3a9,  0x3b4,  0x221e, 0x3c6,  0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320,
    0x2321, 0xf7,   0x2248, 0xb0,   0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0};

// Every byte has a mapping, so this cannot fail. Byte 0x81 takes kCp437High[1], 0xfc, which is two
// bytes in UTF-8; the output can therefore outgrow the reserved size.
std::string from_cp437(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      text::append_utf8(out, kCp437High[byte - 0x80]);
    }
  }
  return out;
}

// Built from single bytes, so neither the host's byte order nor the alignment of `at` matters. The
// caller makes sure the bytes are there.
std::uint16_t le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* at) {
  return static_cast<std::uint64_t>(le32(at)) | (static_cast<std::uint64_t>(le32(at + 4)) << 32);
}

// For faults that condemn the whole archive; entry_fault is for those met on opening one entry.
// Both have the same signature so that read_exact can take either.
std::unexpected<AlgorithmPackageError> structure_fault(std::string_view text) {
  return std::unexpected(
      AlgorithmPackageError(AlgorithmPackageErrorKind::InvalidArchive,
                            std::string(failure_text::kStructure) + ": " + std::string(text)));
}

std::unexpected<AlgorithmPackageError> entry_fault(std::string_view text) {
  return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::InvalidArchive,
                                               std::string(failure_text::kEntry) + ": " + std::string(text)));
}

// Exactly `count` bytes at `offset`, which the caller checked lie in the source.
std::expected<void, AlgorithmPackageError> read_exact(
    const ZipSource& source, std::uint64_t offset, std::span<std::uint8_t> out,
    std::unexpected<AlgorithmPackageError> (*fault)(std::string_view)) {
  auto got = source.read_at(offset, out);
  if (!got) {
    return fault(got.error().text());
  }
  // A short read counts as a fault, so callers may parse the whole buffer after success.
  if (*got != out.size()) {
    return fault("the file ended early");
  }
  return {};
}

// Where the central directory lies, in absolute file offsets. Once find_directory returns it,
// offset + size does not reach past the end records and count fits in size.
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// Reads the tail of the file, picks the end record in it, lets a ZIP64 record replace its numbers
// where a locator stands in front, and checks the result against the file before anyone uses it.
std::expected<Directory, AlgorithmPackageError> find_directory(const ZipSource& source) {
  const std::uint64_t file_size = source.size();
  if (file_size < kEndSize) {
    return structure_fault("end of central directory record not found");
  }
  // The comment length has 16 bits, so the record starts within the last 22 + 65535 = 65557 bytes.
  const auto tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSearch));
  const std::uint64_t tail_offset = file_size - tail_size;
  std::vector<std::uint8_t> tail(tail_size);
  if (auto read = read_exact(source, tail_offset, tail, structure_fault); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // The last record whose comment ends the file; failing that, the last one
  // whose comment fits in it (some writers leave bytes after the comment).
  std::optional<std::size_t> found;
  std::optional<std::size_t> fitting;
  // Walks backwards from the last place where a whole record fits, so the fixed fields can be read
  // without a further check. at-- > 0 tests before it decrements, so position 0 is visited and the
  // unsigned index does not wrap.
  for (std::size_t at = tail_size - kEndSize + 1; at-- > 0;) {
    if (le32(&tail[at]) != kEndSignature) {
      continue;
    }
    // In a tail of 100 bytes, a record at 70 with comment length 8 ends at 100 and is taken at
    // once. With length 5 it ends at 97 and is just remembered, in case an earlier record ends
    // exactly.
    const std::size_t end = at + kEndSize + le16(&tail[at + 20]);
    if (end == tail_size) {
      found = at;
      break;
    }
    // The first hit of a backward walk is the last in the file, so later hits do not replace it.
    if (end < tail_size && !fitting) {
      fitting = at;
    }
  }
  if (!found) {
    found = fitting;
  }
  if (!found) {
    return structure_fault("end of central directory record not found");
  }
  const std::uint8_t* end = &tail[*found];
  const std::uint64_t end_offset = tail_offset + *found;
  const std::uint16_t disk = le16(end + 4);
  const std::uint16_t directory_disk = le16(end + 6);
  const std::uint16_t disk_entries = le16(end + 8);
  Directory directory{le16(end + 10), le32(end + 12), le32(end + 16)};
  const bool wants_zip64 = disk == 0xFFFF || directory_disk == 0xFFFF || disk_entries == 0xFFFF ||
                           directory.count == 0xFFFF || directory.size == 0xFFFFFFFF ||
                           directory.offset == 0xFFFFFFFF;
  // The point by which the directory must end: the end record, or the ZIP64 record once one is
  // used.
  std::uint64_t directory_end = end_offset;
  // A locator has its place directly before the end record. It is looked for whether or not the
  // end record holds markers, and a file with no room for one skips the step.
  if (end_offset >= kZip64LocatorSize) {
    std::array<std::uint8_t, kZip64LocatorSize> locator{};
    if (auto read = read_exact(source, end_offset - kZip64LocatorSize, locator, structure_fault); !read) {
      return std::unexpected(std::move(read.error()));
    }
    if (le32(locator.data()) == kZip64LocatorSignature) {
      // The disk holding the ZIP64 record must be 0 and the total number of disks 1.
      if (le32(&locator[4]) != 0 || le32(&locator[16]) != 1) {
        return structure_fault("archive spans several disks");
      }
      const std::uint64_t record_offset = le64(&locator[8]);
      // The record must end at or before the locator. With the end record at 1000 the locator is
      // at 980, so the record may start at 924 at the latest. The first test keeps the subtraction
      // in the second from wrapping.
      if (record_offset > end_offset - kZip64LocatorSize ||
          end_offset - kZip64LocatorSize - record_offset < kZip64EndSize) {
        return structure_fault("ZIP64 end of central directory record lies outside the file");
      }
      std::array<std::uint8_t, kZip64EndSize> record{};
      if (auto read = read_exact(source, record_offset, record, structure_fault); !read) {
        return std::unexpected(std::move(read.error()));
      }
      if (le32(record.data()) != kZip64EndSignature) {
        return structure_fault("bad ZIP64 end of central directory signature");
      }
      if (le32(&record[16]) != 0 || le32(&record[20]) != 0 || le64(&record[24]) != le64(&record[32])) {
        return structure_fault("archive spans several disks");
      }
      // The three values are taken together from the ZIP64 record, also where the end record held
      // a plain number.
      directory = Directory{le64(&record[32]), le64(&record[40]), le64(&record[48])};
      directory_end = record_offset;
    } else if (wants_zip64) {
      // 0xFFFF and 0xFFFFFFFF are also plain values; with no locator they
      // are taken as they stand.
    }
  }
  // Equality means no ZIP64 record was used, since one lies before the end record. With one in
  // use, these 16-bit fields may be mere markers and are not checked.
  if (directory_end == end_offset && (disk != 0 || directory_disk != 0 || disk_entries != directory.count)) {
    return structure_fault("archive spans several disks");
  }
  // Subtracts instead of adding, because offset + size from the file could wrap. With the end at
  // 920, offset 900 and size 50, the test is 50 > 20 and the archive is refused.
  if (directory.offset > directory_end || directory.size > directory_end - directory.offset) {
    return structure_fault("central directory lies outside the file");
  }
  // A header takes at least 46 bytes, so a directory of 460 bytes can hold 10 entries at most.
  // This also bounds the loop in ZipArchive::open.
  if (directory.count > directory.size / kCentralSize) {
    return structure_fault("entry count is larger than the central directory can hold");
  }
  return directory;
}

// Reads the central directory in chunks, so its size is never allocated
// from what the end record claims.
class DirectoryCursor {
 public:
  DirectoryCursor(const ZipSource& source, std::uint64_t offset, std::uint64_t size)
      : source_(source), offset_(offset), left_(size) {}

  // Hands out the next `count` bytes as a view into buffer_. The view lasts until the next take,
  // which may shift or reallocate the buffer, so a caller must copy what it needs first.
  std::expected<std::span<const std::uint8_t>, AlgorithmPackageError> take(std::size_t count) {
    if (count > left_ + (buffer_.size() - used_)) {
      return structure_fault("central directory header runs past the directory");
    }
    // Refills when the buffered rest is too short. With 10 bytes left and 46 wanted, the 10 move
    // to the front and up to 64 KiB is read behind them, or less if the directory ends sooner. The
    // check above guarantees that at least the missing 36 are still to be read.
    if (buffer_.size() - used_ < count) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
      used_ = 0;
      const std::size_t have = buffer_.size();
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(left_, std::max<std::size_t>(count - have, std::size_t{64} * 1024)));
      buffer_.resize(have + want);
      if (auto read = read_exact(source_, offset_, std::span(buffer_).subspan(have), structure_fault);
          !read) {
        return std::unexpected(std::move(read.error()));
      }
      offset_ += want;
      left_ -= want;
    }
    const auto out = std::span<const std::uint8_t>(buffer_).subspan(used_, count);
    used_ += count;
    return out;
  }

  // Bytes of the directory not taken yet.
  [[nodiscard]] std::uint64_t left() const noexcept { return left_ + (buffer_.size() - used_); }

 private:
  // A reference, so the source must outlive the cursor.
  const ZipSource& source_;
  std::uint64_t offset_;
  // Bytes not read from the source yet; those waiting in buffer_ are not included.
  std::uint64_t left_;
  std::vector<std::uint8_t> buffer_;
  // Bytes of buffer_ already handed out. It does not exceed the buffer's size, which keeps the
  // subtractions above from wrapping.
  std::size_t used_ = 0;
};

// Fields of the ZIP64 extra field (0x0001), each present only when the
// header holds its all-ones marker, in this order.
bool apply_zip64(std::span<const std::uint8_t> extra, ZipEntry& entry, bool size_marked,
                 bool compressed_marked, bool offset_marked) {
  std::size_t at = 0;
  // Each block is a two-byte id, a two-byte length and that many bytes of data. One to three bytes
  // left at the end cannot be a block and are ignored.
  while (extra.size() - at >= 4) {
    const std::uint16_t id = le16(&extra[at]);
    const std::uint16_t length = le16(&extra[at + 2]);
    // An overlong block ends the walk without an error of its own; the final return then fails if
    // a marked field still waits for its value.
    if (length > extra.size() - at - 4) {
      break;
    }
    if (id == 0x0001) {
      const auto field = extra.subspan(at + 4, length);
      std::size_t used = 0;
      // Takes the next eight bytes. Unmarked fields use up nothing, so when the offset alone is
      // marked its value is the first one in the block.
      auto next = [&](std::uint64_t& value) {
        if (field.size() - used < 8) {
          return false;
        }
        value = le64(&field[used]);
        used += 8;
        return true;
      };
      // && runs left to right, which keeps the values in their order. The first block with this id
      // decides, and on false some fields may already be overwritten, so callers drop the entry.
      return (!size_marked || next(entry.uncompressed_size)) &&
             (!compressed_marked || next(entry.compressed_size)) &&
             (!offset_marked || next(entry.local_header_offset));
    }
    at += 4 + length;
  }
  // Without a ZIP64 block the 32-bit values stand, unless one of them was a marker that points to
  // it.
  return !size_marked && !compressed_marked && !offset_marked;
}

// A reader that walks the local headers (a streaming one) takes the name,
// method, flags, sizes and CRC from there, and we take them from the central
// directory: where the two disagree, the archive means one thing to it and
// another to us, so it is refused whole. With a data descriptor (local flag
// bit 3) the local CRC and sizes are placeholders and are not compared.
//
// `local` is the fixed part of the local header; its name and extra field
// end at `data_offset`, which the caller checked lies in the source.
std::expected<void, AlgorithmPackageError> check_local_header(const ZipSource& source, const ZipEntry& entry,
                                                              std::span<const std::uint8_t> local,
                                                              std::uint64_t data_offset) {
  const std::uint16_t flags = le16(&local[6]);
  std::vector<std::uint8_t> variable(le16(&local[26]) + std::size_t{le16(&local[28])});
  // data_offset less both lengths is where the name starts, directly after the fixed part.
  if (auto read = read_exact(source, data_offset - variable.size(), variable, entry_fault); !read) {
    return read;
  }
  const std::string_view name(reinterpret_cast<const char*>(variable.data()), le16(&local[26]));
  // Compares the stored bytes, not the converted name, so the character set plays no part.
  if (name != entry.raw_name) {
    return entry_fault("local header name differs from the central directory");
  }
  if (le16(&local[8]) != entry.method) {
    return entry_fault("local header compression method differs from the central directory");
  }
  // Bits 0 and 6, the ZIP flags for encryption and strong encryption. Other flag bits may differ
  // without a refusal.
  if ((flags & 0x0041) != (entry.flags & 0x0041)) {
    return entry_fault("local header encryption flag differs from the central directory");
  }
  if ((flags & 0x0008) != 0) {
    return {};
  }
  // A scratch entry, so that apply_zip64 can resolve the local sizes without touching the ones
  // from the central directory.
  ZipEntry sized;
  sized.crc32 = le32(&local[14]);
  sized.compressed_size = le32(&local[18]);
  sized.uncompressed_size = le32(&local[22]);
  const bool size_marked = sized.uncompressed_size == 0xFFFFFFFF;
  const bool compressed_marked = sized.compressed_size == 0xFFFFFFFF;
  // The last argument is false because a local header has no offset field that could be marked.
  if (!apply_zip64(std::span<const std::uint8_t>(variable).subspan(name.size()), sized, size_marked,
                   compressed_marked, false)) {
    return entry_fault("local ZIP64 extra field is missing or too short");
  }
  if (sized.crc32 != entry.crc32) {
    return entry_fault("local header CRC-32 differs from the central directory");
  }
  if (sized.compressed_size != entry.compressed_size) {
    return entry_fault("local header compressed size differs from the central directory");
  }
  if (sized.uncompressed_size != entry.uncompressed_size) {
    return entry_fault("local header uncompressed size differs from the central directory");
  }
  return {};
}

}  // namespace

// Has to stay in step with detail::make_decoder: open_entry admits a method on this answer, and
// State passes each one but 0 on to make_decoder.
bool is_accepted_method(std::uint16_t method) noexcept {
  switch (method) {
    case 0:
    case 8:
    case 9:
    case 12:
    case 14:
    case 93:
    case 95:
      return true;
    default:
      return false;
  }
}

std::optional<std::uint32_t> ZipEntry::unix_mode() const noexcept {
  // Zero is taken as nothing recorded, so callers get no mode instead of a mode without type or
  // permissions.
  if (external_attributes == 0) {
    return std::nullopt;
  }
  switch (host_system()) {
    // On Unix the mode is in the upper half: 0x81A40000 gives 0x81A4, a regular file with
    // permissions 0644.
    case 3:
      return external_attributes >> 16;
    // DOS attributes have a directory bit, 0x10, and no Unix permissions, so the result is a bare
    // type: 0x4000 for a directory, 0x8000 for a regular file.
    case 0:
      return (external_attributes & 0x10) != 0 ? 0x4000u : 0x8000u;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint32_t> ZipEntry::unix_file_type() const noexcept {
  const auto mode = unix_mode();
  if (!mode) {
    return std::nullopt;
  }
  // Keeps the type bits: 0x81A4 becomes 0x8000. The result can be 0 when the mode holds no type,
  // which is not the same as nullopt.
  return *mode & 0xF000;
}

// Locates the directory, then turns each of its records into a ZipEntry. Local headers are not
// read here; open_entry checks them when an entry is opened.
std::expected<ZipArchive, AlgorithmPackageError> ZipArchive::open(ZipSource source) {
  // Shared because each reader holds the source as well and so may outlive the archive it came
  // from.
  auto shared = std::make_shared<const ZipSource>(std::move(source));
  auto directory = find_directory(*shared);
  if (!directory) {
    return std::unexpected(std::move(directory.error()));
  }
  // Nothing is reserved from the claimed count; memory grows with the records actually read.
  std::vector<ZipEntry> entries;
  DirectoryCursor cursor(*shared, directory->offset, directory->size);
  for (std::uint64_t index = 0; index < directory->count; ++index) {
    auto fixed = cursor.take(kCentralSize);
    if (!fixed) {
      return std::unexpected(std::move(fixed.error()));
    }
    const std::uint8_t* header = fixed->data();
    if (le32(header) != kCentralSignature) {
      return structure_fault("bad central directory header signature");
    }
    ZipEntry entry;
    entry.version_made_by = le16(header + 4);
    entry.flags = le16(header + 8);
    entry.method = le16(header + 10);
    entry.crc32 = le32(header + 16);
    entry.compressed_size = le32(header + 20);
    entry.uncompressed_size = le32(header + 24);
    const std::uint16_t name_length = le16(header + 28);
    const std::uint16_t extra_length = le16(header + 30);
    const std::uint16_t comment_length = le16(header + 32);
    const std::uint16_t start_disk = le16(header + 34);
    entry.external_attributes = le32(header + 38);
    entry.local_header_offset = le32(header + 42);
    // The markers are noted now because apply_zip64 overwrites these fields.
    const bool size_marked = entry.uncompressed_size == 0xFFFFFFFF;
    const bool compressed_marked = entry.compressed_size == 0xFFFFFFFF;
    const bool offset_marked = entry.local_header_offset == 0xFFFFFFFF;
    // Ends the life of `header`, whose fields have been copied out by now. The comment is taken
    // along unused so that the next take starts at the next record.
    auto variable = cursor.take(std::size_t{name_length} + extra_length + comment_length);
    if (!variable) {
      return std::unexpected(std::move(variable.error()));
    }
    entry.raw_name.assign(reinterpret_cast<const char*>(variable->data()), name_length);
    if (!apply_zip64(variable->subspan(name_length, extra_length), entry, size_marked, compressed_marked,
                     offset_marked)) {
      return structure_fault("ZIP64 extra field is missing or too short");
    }
    // 0xFFFF is the marker for a disk number moved to the ZIP64 field, so it is let through.
    if (start_disk != 0 && start_disk != 0xFFFF) {
      return structure_fault("archive spans several disks");
    }
    // raw_name stays beside the converted name, since check_local_header compares the stored
    // bytes.
    entry.name = entry.name_is_utf8() ? entry.raw_name : from_cp437(entry.raw_name);
    entries.push_back(std::move(entry));
  }
  // Records the end record does not count would be read by a reader that
  // walks the directory by its size, and not by us.
  if (cursor.left() != 0) {
    return structure_fault("central directory records do not fill its size");
  }
  return ZipArchive(std::move(shared), std::move(entries));
}

// Decodes one entry piece by piece and keeps a running CRC-32 over the output. It copies the sizes
// and the CRC it needs, so it does not depend on the ZipEntry afterwards.
class ZipEntryReader::State {
 public:
  State(std::shared_ptr<const ZipSource> source, const ZipEntry& entry, std::uint64_t data_offset)
      : input_(source, data_offset, entry.compressed_size),
        source_(std::move(source)),
        data_offset_(data_offset),
        stored_left_(entry.compressed_size),
        expected_crc_(entry.crc32),
        decoder_(entry.method == 0
                     ? nullptr
                     : detail::make_decoder({entry.method, entry.flags, entry.uncompressed_size})) {}

  // The CRC is compared when the last piece is done, so bytes from earlier calls are unverified
  // until the entry has been read to its end without an error.
  std::expected<std::size_t, IoFailure> read(std::span<std::uint8_t> out) {
    // Tested before done_: a CRC mismatch sets both, and later calls must repeat the failure
    // instead of returning 0 like a normal end.
    if (failed_) {
      return std::unexpected(IoFailure::without_code("ZIP entry reader failed earlier"));
    }
    if (done_ || out.empty()) {
      return 0;
    }
    auto step = decoder_ ? decoder_->decode(input_, out) : read_stored(out);
    if (!step) {
      failed_ = true;
      return std::unexpected(std::move(step.error()));
    }
    // Comes before the finished check so that the last piece counts too, and covers just the bytes
    // produced, not the rest of `out`.
    crc_ = update_crc(crc_, out.first(step->produced));
    if (step->finished) {
      done_ = true;
      if (crc_ != expected_crc_) {
        failed_ = true;
        return std::unexpected(detail::data_fault("CRC-32 mismatch"));
      }
    }
    return step->produced;
  }

 private:
  static std::uint32_t update_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      // zlib takes the length as uInt, which can be narrower than size_t, so a span of 2.5 GiB
      // goes in as 1, 1 and 0.5 GiB.
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
      crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), chunk));
      bytes = bytes.subspan(chunk);
    }
    return crc;
  }

  std::expected<detail::DecodeStep, IoFailure> read_stored(std::span<std::uint8_t> out) {
    // An empty entry wants 0 bytes and finishes in its first step, so its CRC is still compared,
    // against 0.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stored_left_));
    auto got = source_->read_at(data_offset_, out.first(want));
    if (!got) {
      return std::unexpected(std::move(got.error()));
    }
    if (*got != want) {
      return std::unexpected(detail::data_fault("stored data is truncated"));
    }
    data_offset_ += want;
    stored_left_ -= want;
    return detail::DecodeStep{want, stored_left_ == 0};
  }

  // Members are built in this order, so input_ gets `source` before source_ moves it away.
  // Swapping the two declarations would give input_ an empty pointer.
  detail::InputWindow input_;
  std::shared_ptr<const ZipSource> source_;
  std::uint64_t data_offset_;
  std::uint64_t stored_left_;
  std::uint32_t expected_crc_;
  std::uint32_t crc_ = 0;
  // Null for method 0, which is how read knows to use read_stored.
  std::unique_ptr<detail::Decoder> decoder_;
  bool done_ = false;
  bool failed_ = false;
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
// Defined here, where State is complete, because destroying the unique_ptr needs the full type.
ZipEntryReader::~ZipEntryReader() = default;

// A reader that was moved from has no state, so this must not be called on it.
std::expected<std::size_t, IoFailure> ZipEntryReader::read(std::span<std::uint8_t> out) {
  return state_->read(out);
}

std::expected<ZipEntryReader, AlgorithmPackageError> ZipArchive::open_entry(std::size_t index) const {
  // An index past the end throws from at() and does not come back as an error value.
  const ZipEntry& entry = entries_.at(index);
  if (entry.is_encrypted()) {
    return entry_fault("entry is encrypted");
  }
  if (!is_accepted_method(entry.method)) {
    return entry_fault("unsupported compression method " + std::to_string(entry.method));
  }
  const std::uint64_t file_size = source_->size();
  if (entry.local_header_offset > file_size || file_size - entry.local_header_offset < kLocalSize) {
    return entry_fault("local header lies outside the file");
  }
  std::array<std::uint8_t, kLocalSize> local{};
  if (auto read = read_exact(*source_, entry.local_header_offset, local, entry_fault); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (le32(local.data()) != kLocalSignature) {
    return entry_fault("bad local header signature");
  }
  // Uses the lengths in the local header, because its extra field may differ in size from the
  // central one. A header at 100 with an 8-byte name and 20 extra bytes puts the data at 158.
  const std::uint64_t data_offset =
      entry.local_header_offset + kLocalSize + le16(&local[26]) + le16(&local[28]);
  if (data_offset > file_size || entry.compressed_size > file_size - data_offset) {
    return entry_fault("entry data lies outside the file");
  }
  // Runs after the range test because it reads the name and extra field that end at data_offset.
  if (auto agreed = check_local_header(*source_, entry, local, data_offset); !agreed) {
    return std::unexpected(std::move(agreed.error()));
  }
  return ZipEntryReader(std::make_unique<ZipEntryReader::State>(source_, entry, data_offset));
}

}  // namespace movra::packages::zip
