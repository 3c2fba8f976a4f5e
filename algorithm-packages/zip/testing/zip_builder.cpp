// The test archive builder.

#include "algorithm-packages/zip/testing/zip_builder.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace movra::packages::zip::testing {
namespace {

// Builds ZIP archives in a string. The entry helpers compress their plain bytes and record the
// true CRC and sizes; a caller may then change any field before passing the entries to build_zip.
// That function writes local headers and data to one string and collects the central directory in
// a second, which it appends once the offsets are known. It copies the fields without checking
// that they agree. Numbers go out in little-endian order, and bits beyond the field's width are
// dropped.
void put16(std::string& out, std::uint64_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
// The low half goes first: 0x04034b50 comes out as the bytes 50 4b 03 04, "PK" followed by 3 and
// 4.
void put32(std::string& out, std::uint64_t value) {
  put16(out, value & 0xFFFF);
  put16(out, (value >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, value & 0xFFFFFFFF);
  put32(out, value >> 32);
}

BuilderEntry with_plain(std::string name, std::string_view plain, std::string data, std::uint16_t method) {
  BuilderEntry entry;
  entry.name = std::move(name);
  entry.method = method;
  entry.crc32 = crc32_of(plain);
  // The size has to be read before data is moved into the entry below.
  entry.compressed_size = data.size();
  entry.uncompressed_size = plain.size();
  entry.data = std::move(data);
  entry.external_attributes = unix_attributes(0100644);
  return entry;
}

std::string zip64_extra(const BuilderEntry& entry, std::uint64_t offset) {
  std::string extra;
  put16(extra, 0x0001);
  // 24 is the length of the three 8-byte values that follow. The format puts the uncompressed size
  // first here, the reverse of the data descriptor.
  put16(extra, 24);
  put64(extra, entry.uncompressed_size);
  put64(extra, entry.compressed_size);
  put64(extra, offset);
  return extra;
}

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::uint32_t unix_attributes(std::uint32_t mode) { return mode << 16; }

std::string deflate_raw(std::string_view plain, int level) {
  z_stream stream{};
  // Negative window bits make zlib write a raw stream, without its own header and checksum, which
  // is the form ZIP method 8 holds.
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, plain.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // The buffer has deflateBound's size, so one call with Z_FINISH must reach the end of the
  // stream; any other result is a failure.
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
    throw std::runtime_error("deflate");
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

BuilderEntry stored(std::string name, std::string_view plain) {
  return with_plain(std::move(name), plain, std::string(plain), 0);
}

BuilderEntry deflated(std::string name, std::string_view plain) {
  return with_plain(std::move(name), plain, deflate_raw(plain), 8);
}

BuilderEntry bzip2(std::string name, std::string_view plain, int block) {
  // This is the room bzip2 asks for in the worst case: 1% more than the input plus 600 bytes, so
  // 1000 bytes get 1610. The call takes length as the capacity and leaves the used size in it.
  auto length = static_cast<unsigned>(plain.size() + plain.size() / 100 + 600);
  std::string out(length, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(plain.data()),
                               static_cast<unsigned>(plain.size()), block, 0, 0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  }
  out.resize(length);
  return with_plain(std::move(name), plain, std::move(out), 12);
}

BuilderEntry xz(std::string name, std::string_view plain, std::uint32_t preset) {
  std::string out(lzma_stream_buffer_bound(plain.size()), '\0');
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_easy_buffer_encode");
  }
  out.resize(used);
  return with_plain(std::move(name), plain, std::move(out), 95);
}

BuilderEntry zstd(std::string name, std::string_view plain, int frames) {
  std::string out;
  // Rounded up so that the frames together cover all of plain: 10 bytes in 4 frames give a step of
  // 3 and parts of 3, 3, 3 and 1.
  const std::size_t step =
      frames > 0 ? (plain.size() + static_cast<std::size_t>(frames) - 1) / static_cast<std::size_t>(frames)
                 : 0;
  for (int frame = 0; frame < frames; ++frame) {
    // Rounding up can use up the input early. 5 bytes in 4 frames have a step of 2, and the last
    // start would be 6; substr throws beyond the end, so it is held at 5 and the last frame is
    // empty.
    const std::size_t start = std::min(plain.size(), step * static_cast<std::size_t>(frame));
    const std::string_view part = plain.substr(start, step);
    std::string chunk(ZSTD_compressBound(part.size()), '\0');
    const std::size_t size = ZSTD_compress(chunk.data(), chunk.size(), part.data(), part.size(), 3);
    if (ZSTD_isError(size) != 0) {
      throw std::runtime_error("ZSTD_compress");
    }
    out.append(chunk.data(), size);
  }
  return with_plain(std::move(name), plain, std::move(out), 93);
}

BuilderEntry lzma(std::string name, std::string_view plain, bool end_marker) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  options.dict_size = 1u << 16;  // small: the decoder allocates it
  lzma_filter filters[2]{};
  // LZMA1 always writes the end marker; LZMA1EXT writes none.
  filters[0].id = end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT;
  filters[0].options = &options;
  filters[1].id = LZMA_VLI_UNKNOWN;
  std::string out(plain.size() + plain.size() / 2 + 1024, '\0');
  std::size_t used = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(plain.data()),
                             plain.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used,
                             out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_raw_buffer_encode");
  }
  out.resize(used);
  std::uint32_t properties_size = 0;
  lzma_properties_size(&properties_size, &filters[0]);
  std::string properties(properties_size, '\0');
  // The header describes the data as LZMA1 whichever of the two encoders wrote it.
  filters[0].id = LZMA_FILTER_LZMA1;
  if (lzma_properties_encode(&filters[0], reinterpret_cast<std::uint8_t*>(properties.data())) != LZMA_OK) {
    throw std::runtime_error("lzma_properties_encode");
  }
  // The ZIP header for LZMA is two version bytes, a 16-bit properties length and the 5 properties
  // bytes, 9 in all, ahead of the raw stream.
  std::string member;
  member.push_back(static_cast<char>(LZMA_VERSION_MAJOR));
  member.push_back(static_cast<char>(LZMA_VERSION_MINOR));
  put16(member, properties.size());
  member += properties;
  member += out;
  auto entry = with_plain(std::move(name), plain, std::move(member), 14);
  // The flag tells a reader that a marker ends the stream; without it the end has to come from the
  // uncompressed size.
  if (end_marker) {
    entry.flags |= 0x0002;
  }
  return entry;
}

BuilderEntry directory(std::string name) {
  auto entry = with_plain(std::move(name), "", "", 0);
  // 0x10 is the DOS directory attribute in the low byte, beside the Unix mode in the high half, so
  // both conventions say directory.
  entry.external_attributes = unix_attributes(040755) | 0x10;
  return entry;
}

std::string build_zip(const std::vector<BuilderEntry>& entries, const ArchiveOptions& options) {
  std::string out;
  std::string central;
  for (const auto& entry : entries) {
    // Taken before the header is written, as the central directory must point to the header's
    // first byte.
    const std::uint64_t offset = out.size();
    const std::string extra = (entry.zip64 ? zip64_extra(entry, offset) : std::string()) + entry.extra;
    // All-ones in a 32-bit field sends the reader to the ZIP64 extra field for the real value.
    const std::uint64_t compressed = entry.zip64 ? 0xFFFFFFFF : entry.compressed_size;
    const std::uint64_t uncompressed = entry.zip64 ? 0xFFFFFFFF : entry.uncompressed_size;
    const std::uint16_t flags = entry.data_descriptor ? entry.flags | 0x0008 : entry.flags;
    // value_or returns a temporary; binding it to a const reference keeps it alive to the end of
    // this round.
    const std::string& local_name = entry.local_name.value_or(entry.name);
    put32(out, entry.local_signature);
    put16(out, entry.zip64 ? 45 : 20);
    put16(out, entry.local_flags.value_or(flags));
    put16(out, entry.local_method.value_or(entry.method));
    put32(out, 0);  // time and date
    // An explicit local value wins even over the zero that a data descriptor calls for.
    put32(out, entry.local_crc32.value_or(entry.data_descriptor ? 0 : entry.crc32));
    put32(out, entry.local_compressed_size.value_or(entry.data_descriptor ? 0 : compressed));
    put32(out, entry.local_uncompressed_size.value_or(entry.data_descriptor ? 0 : uncompressed));
    put16(out, local_name.size());
    put16(out, extra.size());
    out += local_name;
    out += extra;
    out += entry.data;
    if (entry.data_descriptor) {
      put32(out, 0x08074b50);
      put32(out, entry.crc32);
      // A ZIP64 entry's descriptor has 8-byte sizes, so it takes 24 bytes with its signature
      // instead of 16.
      if (entry.zip64) {
        put64(out, entry.compressed_size);
        put64(out, entry.uncompressed_size);
      } else {
        put32(out, entry.compressed_size);
        put32(out, entry.uncompressed_size);
      }
    }

    put32(central, 0x02014b50);
    put16(central, entry.version_made_by);
    put16(central, entry.zip64 ? 45 : 20);
    // The local_ overrides are left out of the central header, which is how the two can be made to
    // disagree.
    put16(central, flags);
    put16(central, entry.method);
    put32(central, 0);
    put32(central, entry.crc32);
    put32(central, compressed);
    put32(central, uncompressed);
    put16(central, entry.name.size());
    put16(central, extra.size());
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, entry.external_attributes);
    put32(central, entry.zip64 ? 0xFFFFFFFF : offset);
    central += entry.name;
    central += extra;
  }
  // Must be read before central is appended: at this point the end of out is where the directory
  // starts.
  const std::uint64_t directory_offset = options.directory_offset.value_or(out.size());
  const std::uint64_t directory_size = options.directory_size.value_or(central.size());
  const std::uint64_t count = options.entry_count.value_or(entries.size());
  out += central;
  if (options.zip64_end) {
    const std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    // The record's length without its signature and this field: 2 + 2 + 4 + 4 and four 8-byte
    // values make 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, options.disk);
    put32(out, options.directory_disk);
    // The count is written twice, for the entries on this disk and for those in the whole archive.
    put64(out, count);
    put64(out, count);
    put64(out, directory_size);
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, options.directory_disk);
    // The locator points back to the start of the ZIP64 record, so that offset was saved before
    // writing it.
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, options.zip64_end ? 0xFFFF : options.disk);
  put16(out, options.zip64_end ? 0xFFFF : options.directory_disk);
  // A count above 65535 needs zip64_end, since 16 bits would turn 65536 into 0.
  put16(out, options.zip64_end ? 0xFFFF : count);
  put16(out, options.zip64_end ? 0xFFFF : count);
  put32(out, options.zip64_end ? 0xFFFFFFFF : directory_size);
  put32(out, options.zip64_end ? 0xFFFFFFFF : directory_offset);
  put16(out, options.comment.size());
  out += options.comment;
  return out;
}

BuilderEntry deflated_zeros(std::string name, std::uint64_t size) {
  const std::string zeros(1 << 20, '\0');
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out;
  std::string chunk(1 << 16, '\0');
  uLong crc = ::crc32(0, nullptr, 0);
  std::uint64_t left = size;
  int flush = Z_NO_FLUSH;
  // The loop tests flush, not left, so a size of 0 still runs once and gives a complete empty
  // stream. 2.5 MiB goes in as 1, 1 and 0.5 MiB, the last with Z_FINISH.
  while (flush != Z_FINISH) {
    // The minimum is taken in 64 bits, so a size over 4 GiB is not cut before it is limited to one
    // piece.
    const auto piece = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    left -= piece;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), piece);
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = piece;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      deflate(&stream, flush);
      // A completely filled chunk may mean that more output is waiting, so deflate is called again
      // until it leaves room.
      out.append(chunk.data(), chunk.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  // Filled in by hand because with_plain would need the whole plain text in memory. The compressed
  // size is read from entry.data, as out has been moved from.
  BuilderEntry entry;
  entry.name = std::move(name);
  entry.method = 8;
  entry.crc32 = static_cast<std::uint32_t>(crc);
  entry.data = std::move(out);
  entry.compressed_size = entry.data.size();
  entry.uncompressed_size = size;
  entry.external_attributes = unix_attributes(0100644);
  return entry;
}

}  // namespace movra::packages::zip::testing
