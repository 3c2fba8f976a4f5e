// The ZIP reader against archives of other writers (Info-ZIP's zip, Python's
// zipfile, 7-Zip's Deflate64) and of the test builder, good and broken.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algorithm-packages/zip/archive.hpp"
#include "algorithm-packages/zip/testing/zip_builder.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

// Archive options are written with designated initializers naming only what
// a case changes; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace movra::packages::zip {
namespace {

namespace build = testing;

// The archives in the fixtures folder hold exactly this text, so a change here must go with new
// fixtures.
std::string fixture_text() {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text += "line " + std::to_string(i) + " of the fixture, some words repeated repeated\n";
  }
  return text;
}

using movra::platform::testing::read_file;

using movra::platform::testing::write_file;

// Pass a named string: a temporary would bind to the parameter and be gone before the archive is
// read.
ZipSource memory(const std::string& bytes) {  // the bytes must outlive the source
  return ZipSource::from_memory({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Every byte of the entry, pulled `chunk` bytes at a time, with at most
// `limit` bytes in all.
std::expected<std::string, IoFailure> read_entry(const ZipArchive& archive, std::size_t index,
                                                 std::size_t chunk = 8192, std::size_t limit = 1u << 28) {
  // Each call opens a reader of its own, so an entry can be read again with another chunk size and
  // starts at its first byte.
  auto reader = archive.open_entry(index);
  if (!reader) {
    // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
    // here, and the returned error makes the caller's own check stop the test.
    ADD_FAILURE() << reader.error().message();
    return std::unexpected(IoFailure::without_code("open failed"));
  }
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    auto got = reader->read(buffer);
    if (!got) {
      return std::unexpected(got.error());
    }
    // Zero marks the end of the entry. Reading on until then matters because a wrong CRC can be
    // known only after the last byte, and it is reported as a failed read.
    if (*got == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
    // Passing the limit ends the loop with what has been read so far, as a success; the caller's
    // comparison then fails instead of the test running on.
    if (out.size() > limit) {
      return out;
    }
  }
}

// The standard fixes the output of mt19937 for a given seed, so the bytes are the same on each run
// and platform. They hardly compress, which lets a test decide where the repetitions lie.
std::string pseudo_random(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) {
    c = static_cast<char>(engine() & 0xFF);
  }
  return out;
}

TEST(ZipReader, ReadsTheArchivesOfOtherWriters) {
  const std::string expected = fixture_text();
  for (const char* name : {"zip_stored.zip", "zip_deflate.zip", "python_bzip2.zip", "python_lzma.zip"}) {
    SCOPED_TRACE(name);
    auto source = ZipSource::open_file(std::filesystem::path(MOVRA_ZIP_FIXTURES) / name);
    ASSERT_TRUE(source.has_value());
    auto archive = ZipArchive::open(std::move(*source));
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
    const auto& entries = archive->entries();
    ASSERT_FALSE(entries.empty());
    // Some writers add an entry for the folder and others do not. The file comes last in both
    // cases, so the index is taken from the end.
    const std::size_t file = entries.size() - 1;
    EXPECT_EQ(entries[file].name, "data/fixture.txt");
    // 0x8000 is the Unix type of a regular file and 0x4000 that of a directory, the top four bits
    // of the mode.
    EXPECT_EQ(entries[file].unix_file_type(), 0x8000u);
    if (entries.size() == 2) {
      EXPECT_EQ(entries[0].name, "data/");
      EXPECT_EQ(entries[0].unix_file_type(), 0x4000u);
    }
    auto data = read_entry(*archive, file);
    ASSERT_TRUE(data.has_value()) << data.error().text();
    EXPECT_EQ(*data, expected);
  }
}

TEST(ZipReader, ReadsSevenZipDeflate64OfRepetitiveDataOverTheOldWindow) {
  // A 40,000-byte random block repeated: its matches lie beyond Deflate's
  // 32 KiB and need distance code 30.
  const std::string block = pseudo_random(40000, 7);
  std::string plain;
  for (int i = 0; i < 6; ++i) {
    plain += block;
  }
  plain += std::string(70000, 'a') + fixture_text();
  platform::testing::TemporaryFolder folder("movra-zip-test");
  write_file(folder.path() / "plain.bin", plain);
  const auto archive_path = folder.path() / "deflate64.zip";
  // Changing into the folder first makes the entry's name plain `plain.bin`, without a path.
  const std::string command = "cd '" + folder.path().string() + "' && 7zz a -tzip -mm=Deflate64 -mx=9 '" +
                              archive_path.string() + "' plain.bin >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "7zz (Debian package 7zip) is needed";
  // The source refers to this string without owning it, so it has to stay alive until the last
  // read below. It is also cut apart by hand further down.
  const std::string bytes = read_file(archive_path);
  auto archive = ZipArchive::open(memory(bytes));
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  ASSERT_EQ(archive->entries().size(), 1u);
  // Copied because the truncated archive built below reuses its CRC and sizes.
  const ZipEntry entry = archive->entries()[0];
  EXPECT_EQ(entry.method, 9);
  // The six blocks are 240,000 random bytes out of roughly 337,000. A window of 32 KiB could not
  // match one block against the one before it and would stay far above a quarter, so passing shows
  // that the far distances were really used.
  EXPECT_LT(entry.compressed_size, plain.size() / 4);
  // 1 MiB can take the whole entry in one read, while 7 bytes stop the decoder in the middle of
  // long matches, which it must resume on the next call.
  for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{8192}, std::size_t{7}}) {
    auto data = read_entry(*archive, 0, chunk);
    ASSERT_TRUE(data.has_value()) << data.error().text();
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
    // binary data.
    EXPECT_TRUE(*data == plain) << "chunk " << chunk;
  }
  // Cut short, the same stream is truncated data.
  auto cut = build::BuilderEntry{};
  cut.name = "plain.bin";
  cut.method = 9;
  // The CRC and the size remain those of the whole entry, as they would be in an archive whose
  // data was cut.
  cut.crc32 = entry.crc32;
  cut.uncompressed_size = entry.uncompressed_size;
  // Reads two bytes in little-endian order. The casts to unsigned char keep a byte of 0x80 or more
  // from being extended as a negative number.
  auto le16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  // A local header has 30 fixed bytes, with the lengths of the name and of the extra field at
  // offsets 26 and 28. The data follows both: with a 9-byte name and no extra field it starts at
  // 39.
  cut.data = bytes.substr(30 + le16(26) + le16(28), entry.compressed_size / 2);
  // The smaller size keeps the headers consistent, so the archive opens and the decoder is the one
  // to run out of input.
  cut.compressed_size = cut.data.size();
  const std::string truncated = build::build_zip({cut});
  auto broken = ZipArchive::open(memory(truncated));
  ASSERT_TRUE(broken.has_value());
  auto data = read_entry(*broken, 0);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().text(), "Deflate64 data is truncated");
  // An error in the data carries no system error code; that is how it differs from a failed read
  // of the file.
  EXPECT_FALSE(data.error().code().has_value());
}

// Writes a Deflate64 stream by hand: what 7-Zip never emits (length code 285
// with its 16 extra bits, distance code 31) is shown here.
class BitWriter {
 public:
  // Plain numbers go least significant bit first, the opposite of code(): the value 1 in two bits
  // is written as 1, then 0.
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      put((value >> i) & 1);
    }
  }
  // A Huffman code goes most significant bit first.
  void code(std::uint32_t value, unsigned length) {
    // Testing before the decrement lets the unsigned counter reach bit 0 without wrapping; a
    // length of zero writes nothing.
    for (unsigned i = length; i-- > 0;) {
      put((value >> i) & 1);
    }
  }
  // Fills the last byte with zero bits. On a byte boundary it adds nothing, so calling it twice is
  // harmless.
  void align() {
    while (used_ != 0) {
      put(0);
    }
  }
  // Whole bytes may be appended through this reference only on a byte boundary. Otherwise the next
  // bit would be put into the last appended byte instead of the one left unfinished.
  std::string& bytes() { return out_; }

 private:
  // Fills each byte from its lowest bit upwards and starts a new one when the last is full.
  void put(unsigned bit) {
    if (used_ == 0) {
      out_.push_back('\0');
    }
    out_.back() = static_cast<char>(out_.back() | (bit << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string out_;
  // Bits already used in the last byte, from 0 to 7. Zero means that the next bit opens a new
  // byte.
  unsigned used_ = 0;
};

TEST(ZipReader, Deflate64HasItsOwnLongLengthAndFarDistances) {
  // 60,000 bytes fit the 16-bit length of a single stored block. Being random, they also make a
  // match copied from a wrong distance show up as wrong bytes.
  const std::string history = pseudo_random(60000, 5);
  BitWriter writer;
  // A stored block of the history, then a fixed-code block of matches.
  writer.bits(0, 1);
  // Block type 0, stored, after a first bit that says more blocks follow.
  writer.bits(0, 2);
  // A stored block's length starts on a byte boundary, so the five bits left after the block
  // header are padded.
  writer.align();
  writer.bits(static_cast<std::uint32_t>(history.size()), 16);
  // The length is repeated as its complement, which the format demands: 60,000 is 0xEA60, so
  // 0x159F follows.
  writer.bits(static_cast<std::uint32_t>(history.size()) ^ 0xFFFF, 16);
  // The two 16-bit fields leave the writer on a byte boundary, which is what makes appending
  // directly valid.
  writer.bytes() += history;
  // This bit marks the last block, and the type written next, 1, selects the fixed Huffman codes.
  writer.bits(1, 1);
  writer.bits(1, 2);
  std::string expected = history;
  // Writes one match and applies the same copy to `expected`. The caller passes both the encoded
  // symbols and the length and distance they stand for, so a mistake in either shows as a
  // difference after decoding.
  auto match = [&](unsigned length_symbol, std::uint32_t length_extra, unsigned extra_bits,
                   std::size_t length, unsigned distance_code, std::uint32_t distance_extra,
                   unsigned distance_bits, std::size_t distance) {
    // In the fixed code, symbols 256 to 279 take 7 bits counted from 0, and 280 upwards take 8
    // bits counted from 0xC0. Symbol 265 becomes 9 and symbol 285 becomes 0xC5.
    if (length_symbol < 280) {
      writer.code(length_symbol - 256, 7);
    } else {
      writer.code(0xC0 + (length_symbol - 280), 8);
    }
    writer.bits(length_extra, extra_bits);
    writer.code(distance_code, 5);
    writer.bits(distance_extra, distance_bits);
    // Copied byte by byte because a match may reach into its own output: at distance 1 each new
    // byte repeats the one just written.
    for (std::size_t i = 0; i < length; ++i) {
      expected.push_back(expected[expected.size() - distance]);
    }
  };
  match(285, 1000, 16, 1003, 30, 0, 14, 32769);  // length 3 + 1000, distance 32769
  // Distance code 31 starts at 49153, so an extra value of 5 gives 49158.
  match(284, 31, 5, 258, 31, 5, 14, 49158);      // 227 + 31: a length Deflate spells 285
  match(285, 65535, 16, 65538, 0, 0, 0, 1);      // the longest match
  // 49153 + 16383 is 65536, the full window. It has to come after the long match: before that,
  // 61,261 bytes had been produced and the distance would have pointed ahead of the start.
  match(265, 1, 1, 12, 31, 16383, 14, 65536);    // the farthest distance
  // Symbol 256, whose fixed code is seven zero bits.
  writer.code(0, 7);                             // end of block
  auto entry = build::BuilderEntry{};
  entry.name = "hand";
  entry.method = 9;
  entry.data = writer.bytes();
  entry.compressed_size = entry.data.size();
  entry.uncompressed_size = expected.size();
  entry.crc32 = build::crc32_of(expected);
  const std::string bytes = build::build_zip({entry});
  auto archive = ZipArchive::open(memory(bytes));
  ASSERT_TRUE(archive.has_value());
  // With 4096 bytes per read, the match of 65,538 bytes is spread over many calls.
  auto data = read_entry(*archive, 0, 4096);
  ASSERT_TRUE(data.has_value()) << data.error().text();
  EXPECT_TRUE(*data == expected);
}

TEST(ZipReader, ReadsBuilderArchivesOfEveryMethod) {
  // Compressible text on both sides of 70,000 random bytes, so each decoder meets both sorts of
  // data in one entry of more than 64 KiB.
  const std::string plain = fixture_text() + pseudo_random(70000, 3) + fixture_text();
  std::vector<build::BuilderEntry> entries{
      build::stored("stored", plain),
      build::deflated("deflate", plain),
      build::bzip2("bzip2", plain),
      build::xz("xz", plain),
      build::zstd("zstd", plain, 3),
      build::lzma("lzma-marker", plain, true),
      build::lzma("lzma-sized", plain, false),
      build::stored("empty", ""),
  };
  auto zip64 = build::deflated("zip64", plain);
  zip64.zip64 = true;
  entries.push_back(zip64);
  // Streaming writers leave the local CRC and sizes to a data descriptor.
  auto described = build::deflated("described", plain);
  described.data_descriptor = true;
  entries.push_back(described);
  auto described_zip64 = build::stored("described-zip64", plain);
  // Descriptor and ZIP64 are combined here, since the descriptor's size fields are wider in that
  // case.
  described_zip64.data_descriptor = true;
  described_zip64.zip64 = true;
  entries.push_back(described_zip64);
  // The same entries are read once behind an ordinary end record and once with the ZIP64 one
  // added, so the way the directory is located cannot affect the contents.
  for (const bool zip64_end : {false, true}) {
    SCOPED_TRACE(zip64_end);
    const std::string bytes = build::build_zip(entries, {.zip64_end = zip64_end});
    auto archive = ZipArchive::open(memory(bytes));
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
    ASSERT_EQ(archive->entries().size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(entries[i].name);
      EXPECT_EQ(archive->entries()[i].name, entries[i].name);
      for (const std::size_t chunk : {std::size_t{8192}, std::size_t{13}}) {
        auto data = read_entry(*archive, i, chunk);
        ASSERT_TRUE(data.has_value()) << data.error().text();
        // The builder was given no data for `empty`, so the first read must already report the
        // end.
        EXPECT_TRUE(*data == (entries[i].name == "empty" ? "" : plain));
      }
    }
    // The last entry leaves its local sizes to the descriptor, so the value has to come from the
    // central directory.
    EXPECT_EQ(archive->entries().back().compressed_size, entries.back().compressed_size);
  }
}

TEST(ZipReader, DecodesNamesAndFileTypes) {
  // No flag is set, so the bytes are CP437: 0x82 is é and 0xE1 is ß. The expectations below spell
  // both in UTF-8.
  auto cp437 = build::stored(std::string("caf\x82/\xe1", 6), "x");
  auto utf8 = build::stored("caf\xc3\xa9", "x");
  utf8.flags = 0x0800;
  auto invalid_utf8 = build::stored("bad\xff", "x");
  // The flag promises UTF-8 and the name breaks the promise. The reader keeps the bytes as they
  // are and leaves the refusal to extraction.
  invalid_utf8.flags = 0x0800;
  auto dos_dir = build::stored("d/", "");
  dos_dir.version_made_by = 20;
  // For an MS-DOS host, bit 0x10 of the attributes marks a directory, which the reader reports as
  // the Unix type 0x4000.
  dos_dir.external_attributes = 0x10;
  auto dos_file = build::stored("f", "");
  dos_file.version_made_by = 20;
  dos_file.external_attributes = 0x20;
  auto no_attributes = build::stored("n", "");
  no_attributes.external_attributes = 0;
  auto other_host = build::stored("o", "");
  // The host system is in the high byte. For host 19 the reader reports no Unix type, whatever the
  // attributes say.
  other_host.version_made_by = 19 << 8;
  auto link = build::stored("l", "/etc/passwd");
  link.external_attributes = build::unix_attributes(0120777);
  // The Info-ZIP Unicode path field does not replace the name.
  auto unicode_path = build::stored("plain", "x");
  // The field's id is stored as 0x75 0x70, followed by a length of 10: one version byte, four CRC
  // bytes and the five letters of "other". The explicit 14 is needed because the literal contains
  // NUL bytes.
  unicode_path.extra = std::string("\x75\x70\x0a\x00\x01\x00\x00\x00\x00\x6f\x74\x68\x65\x72", 14);
  const std::string bytes = build::build_zip(
      {cp437, utf8, invalid_utf8, dos_dir, dos_file, no_attributes, other_host, link, unicode_path});
  auto archive = ZipArchive::open(memory(bytes));
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  const auto& e = archive->entries();
  EXPECT_EQ(e[0].name, "caf\xc3\xa9/\xc3\x9f");
  // The undecoded bytes stay available beside the decoded name.
  EXPECT_EQ(e[0].raw_name, std::string("caf\x82/\xe1", 6));
  EXPECT_EQ(e[1].name, "caf\xc3\xa9");
  EXPECT_EQ(e[2].name, "bad\xff");
  EXPECT_EQ(e[3].unix_file_type(), 0x4000u);
  EXPECT_EQ(e[4].unix_file_type(), 0x8000u);
  EXPECT_EQ(e[5].unix_file_type(), std::nullopt);
  EXPECT_EQ(e[6].unix_file_type(), std::nullopt);
  EXPECT_EQ(e[7].unix_file_type(), 0xA000u);
  // The full mode keeps the permissions, while the type above is the same value cut down to its
  // top bits.
  EXPECT_EQ(e[7].unix_mode(), 0120777u);
  EXPECT_EQ(e[8].name, "plain");
}

// The steps in the order in which a caller meets them. A case names the one that must fail, and
// the test requires those before it to succeed.
enum class Stage { Open, OpenEntry, Read };

// `bytes` owns the archive, so the source made from it stays valid while the test works on the
// row.
struct Broken {
  const char* what;
  std::string bytes;
  Stage stage;
  std::string message;  // the error's message (open stages) or text (read)
};

// The damaged entry is alone in its archive, so the test can find it at index 0.
std::string with_entry(build::BuilderEntry entry) { return build::build_zip({std::move(entry)}); }

std::vector<Broken> broken_archives() {
  const std::string plain = fixture_text();
  std::vector<Broken> cases;
  cases.push_back({"two disks", build::build_zip({build::stored("a", "x")}, {.disk = 1, .directory_disk = 1}),
                   Stage::Open, "invalid ZIP structure: archive spans several disks"});
  // Here just the directory's disk number is wrong, and the ZIP64 end record is present, so the
  // check has to hold for that record too.
  cases.push_back({"ZIP64 on two disks",
                   build::build_zip({build::stored("a", "x")}, {.zip64_end = true, .directory_disk = 1}),
                   Stage::Open, "invalid ZIP structure: archive spans several disks"});
  cases.push_back({"directory past the end",
                   build::build_zip({build::stored("a", "x")}, {.directory_offset = 1u << 20}), Stage::Open,
                   "invalid ZIP structure: central directory lies outside the file"});
  // A central record takes at least 46 bytes, so two need 92, more than the single short record
  // here provides.
  cases.push_back({"count larger than the directory holds",
                   build::build_zip({build::stored("a", "x")}, {.entry_count = 2}), Stage::Open,
                   "invalid ZIP structure: entry count is larger than the central directory can hold"});
  // A count of 2^40 has to be refused from the directory's size alone, before memory is set aside
  // for that many entries.
  cases.push_back(
      {"ZIP64 count larger than the directory holds",
       build::build_zip({build::stored("a", "x")}, {.zip64_end = true, .entry_count = 1ull << 40}),
       Stage::Open, "invalid ZIP structure: entry count is larger than the central directory can hold"});
  cases.push_back({"no end record", std::string(100, 'x'), Stage::Open,
                   "invalid ZIP structure: end of central directory record not found"});
  auto no_zip64_field = build::stored("a", "x");
  // This value says that the real size is in a ZIP64 extra field, and the entry has none. Central
  // records are parsed while opening, so the archive as a whole is refused.
  no_zip64_field.compressed_size = 0xFFFFFFFF;
  cases.push_back({"ZIP64 marker without its field", with_entry(no_zip64_field), Stage::Open,
                   "invalid ZIP structure: ZIP64 extra field is missing or too short"});

  // Encryption does not stop the archive from opening; the error belongs to the entry and appears
  // when that entry is opened.
  auto encrypted = build::stored("a", "x");
  encrypted.flags = 0x0001;
  cases.push_back(
      {"encrypted", with_entry(encrypted), Stage::OpenEntry, "invalid ZIP entry: entry is encrypted"});
  auto strong = build::stored("a", "x");
  // Bit 6 is set without bit 0, so testing the ordinary encryption bit alone would let the entry
  // pass.
  strong.flags = 0x0040;
  cases.push_back(
      {"strong encryption", with_entry(strong), Stage::OpenEntry, "invalid ZIP entry: entry is encrypted"});
  auto aes = build::stored("a", "x");
  aes.method = 99;
  cases.push_back(
      {"AES", with_entry(aes), Stage::OpenEntry, "invalid ZIP entry: unsupported compression method 99"});
  auto implode = build::stored("a", "x");
  implode.method = 6;
  cases.push_back({"Implode", with_entry(implode), Stage::OpenEntry,
                   "invalid ZIP entry: unsupported compression method 6"});
  auto bad_local = build::stored("a", "x");
  // One bit away from the real signature, 0x04034b50.
  bad_local.local_signature = 0x04034b51;
  cases.push_back({"bad local signature", with_entry(bad_local), Stage::OpenEntry,
                   "invalid ZIP entry: bad local header signature"});
  // A local header that says otherwise than its central entry: a reader
  // walking the local headers would see another name, decoder, cipher or
  // length than the central directory shows.
  const std::string disagree = " differs from the central directory";
  auto local_name = build::stored("pkg/x.txt", "x");
  local_name.local_name = "pkg/../x.txt";
  cases.push_back({"local name", with_entry(local_name), Stage::OpenEntry,
                   "invalid ZIP entry: local header name" + disagree});
  auto local_method = build::deflated("a", plain);
  // Zero means stored: a reader trusting the local header would return the compressed bytes as the
  // content.
  local_method.local_method = 0;
  cases.push_back({"local method", with_entry(local_method), Stage::OpenEntry,
                   "invalid ZIP entry: local header compression method" + disagree});
  auto local_encrypted = build::stored("a", "x");
  local_encrypted.local_flags = 0x0001;
  cases.push_back({"encrypted only locally", with_entry(local_encrypted), Stage::OpenEntry,
                   "invalid ZIP entry: local header encryption flag" + disagree});
  auto local_crc = build::stored("a", "x");
  local_crc.local_crc32 = local_crc.crc32 ^ 1;
  cases.push_back({"local CRC-32", with_entry(local_crc), Stage::OpenEntry,
                   "invalid ZIP entry: local header CRC-32" + disagree});
  auto local_compressed = build::deflated("a", plain);
  // Off by one byte, so an approximate comparison would not do.
  local_compressed.local_compressed_size = local_compressed.compressed_size - 1;
  cases.push_back({"local compressed size", with_entry(local_compressed), Stage::OpenEntry,
                   "invalid ZIP entry: local header compressed size" + disagree});
  auto local_uncompressed = build::deflated("a", plain);
  local_uncompressed.local_uncompressed_size = local_uncompressed.uncompressed_size + 1;
  cases.push_back({"local uncompressed size", with_entry(local_uncompressed), Stage::OpenEntry,
                   "invalid ZIP entry: local header uncompressed size" + disagree});
  auto local_zip64 = build::stored("a", "x");
  // The central record is sound, so the archive opens and the missing field is noticed when the
  // local header is read.
  local_zip64.local_uncompressed_size = 0xFFFFFFFF;
  cases.push_back({"local ZIP64 marker without its field", with_entry(local_zip64), Stage::OpenEntry,
                   "invalid ZIP entry: local ZIP64 extra field is missing or too short"});
  // A data descriptor excuses the local CRC and sizes, nothing else.
  auto described_name = build::deflated("a", plain);
  described_name.data_descriptor = true;
  described_name.local_name = "b";
  cases.push_back({"local name beside a data descriptor", with_entry(described_name), Stage::OpenEntry,
                   "invalid ZIP entry: local header name" + disagree});
  // Records the end record leaves out of its count.
  const std::string fewer = "invalid ZIP structure: central directory records do not fill its size";
  // The one counted record parses well. The error comes from the bytes left over in the directory,
  // which would otherwise hide the second entry.
  cases.push_back({"count smaller than the directory holds",
                   build::build_zip({build::stored("a", "x"), build::stored("b", "y")}, {.entry_count = 1}),
                   Stage::Open, fewer});
  cases.push_back({"ZIP64 count smaller than the directory holds",
                   build::build_zip({build::stored("a", "x"), build::stored("b", "y")},
                                    {.zip64_end = true, .entry_count = 1}),
                   Stage::Open, fewer});
  cases.push_back({"no entries counted over a record",
                   build::build_zip({build::stored("a", "x")}, {.entry_count = 0}), Stage::Open, fewer});
  auto too_long = build::stored("a", "x");
  too_long.compressed_size = 1u << 20;
  cases.push_back({"data past the end", with_entry(too_long), Stage::OpenEntry,
                   "invalid ZIP entry: entry data lies outside the file"});

  auto bad_crc = build::deflated("a", plain);
  bad_crc.crc32 ^= 1;
  cases.push_back({"bad CRC", with_entry(bad_crc), Stage::Read, "CRC-32 mismatch"});
  auto truncated = build::deflated("a", plain);
  truncated.data.resize(truncated.data.size() / 2);
  // The size is lowered along with the data, here and in the truncated cases below. Otherwise the
  // headers would no longer fit the file, and the decoder would not be reached.
  truncated.compressed_size = truncated.data.size();
  cases.push_back({"truncated deflate", with_entry(truncated), Stage::Read, "deflate data is truncated"});
  auto corrupt = build::deflated("a", plain);
  // The lowest three bits of a deflate stream are the final-block bit and the block type. All ones
  // give type 3, which the format reserves.
  corrupt.data[0] = static_cast<char>(0xFF);
  cases.push_back(
      {"corrupt deflate", with_entry(corrupt), Stage::Read, "corrupt deflate data: invalid block type"});
  auto truncated_zstd = build::zstd("a", plain, 2);
  truncated_zstd.data.resize(truncated_zstd.data.size() - 3);
  truncated_zstd.compressed_size = truncated_zstd.data.size();
  cases.push_back(
      {"truncated Zstandard", with_entry(truncated_zstd), Stage::Read, "Zstandard data is truncated"});
  auto truncated_xz = build::xz("a", plain);
  truncated_xz.data.resize(truncated_xz.data.size() - 10);
  truncated_xz.compressed_size = truncated_xz.data.size();
  cases.push_back({"truncated XZ", with_entry(truncated_xz), Stage::Read, "XZ data is truncated"});
  auto truncated_bzip2 = build::bzip2("a", plain);
  truncated_bzip2.data.resize(truncated_bzip2.data.size() - 10);
  truncated_bzip2.compressed_size = truncated_bzip2.data.size();
  cases.push_back({"truncated bzip2", with_entry(truncated_bzip2), Stage::Read, "bzip2 data is truncated"});
  auto truncated_stored = build::stored("a", plain);
  // The end record is at the tail of the file, so cutting the file there fails the search for it,
  // and the entry's own data is not looked at.
  cases.push_back({"stored cut by the file's end", with_entry(truncated_stored).substr(0, 100), Stage::Open,
                   "invalid ZIP structure: end of central directory record not found"});
  auto empty_lzma = build::lzma("a", plain, true);
  empty_lzma.data.clear();
  empty_lzma.compressed_size = 0;
  cases.push_back({"LZMA without its header", with_entry(empty_lzma), Stage::Read, "LZMA data is truncated"});
  // A dictionary of 4 GiB - 1 in the LZMA header: refused before liblzma is
  // asked to allocate it.
  auto huge_dictionary = build::lzma("a", plain, true);
  // ZIP puts four bytes of version and length before the LZMA properties. Byte 4 holds the coding
  // parameters and bytes 5 to 8 the dictionary size in little-endian order.
  huge_dictionary.data[5] = huge_dictionary.data[6] = huge_dictionary.data[7] = huge_dictionary.data[8] =
      static_cast<char>(0xFF);
  cases.push_back({"4 GiB LZMA dictionary", with_entry(huge_dictionary), Stage::Read,
                   "LZMA dictionary needs more than the 256 MiB memory limit"});
  return cases;
}

TEST(ZipReader, RefusesBrokenArchivesAtTheirStage) {
  for (const auto& broken : broken_archives()) {
    SCOPED_TRACE(broken.what);
    auto archive = ZipArchive::open(memory(broken.bytes));
    if (broken.stage == Stage::Open) {
      ASSERT_FALSE(archive.has_value());
      EXPECT_EQ(archive.error().message(), broken.message);
      EXPECT_EQ(archive.error().kind(), AlgorithmPackageErrorKind::InvalidArchive);
      continue;
    }
    // A case meant for a later stage must not fail sooner, even with the right text.
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
    auto reader = archive->open_entry(0);
    if (broken.stage == Stage::OpenEntry) {
      ASSERT_FALSE(reader.has_value());
      EXPECT_EQ(reader.error().message(), broken.message);
      EXPECT_EQ(reader.error().kind(), AlgorithmPackageErrorKind::InvalidArchive);
      continue;
    }
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    // read_entry() opens the entry again for itself; the reader above just shows that opening
    // works.
    auto data = read_entry(*archive, 0);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().text(), broken.message);
    EXPECT_FALSE(data.error().code().has_value());
  }
}

TEST(ZipReader, ReadsFromAFileAndKeepsItsSourceAfterTheArchiveGoes) {
  platform::testing::TemporaryFolder folder("movra-zip-test");
  const std::string plain = pseudo_random(300000, 11);
  write_file(folder.path() / "a.zip",
             build::build_zip({build::deflated("a", plain), build::stored("b", plain)}));
  auto source = ZipSource::open_file(folder.path() / "a.zip");
  ASSERT_TRUE(source.has_value());
  // Declared outside the block, and optional because the reader cannot be made until the archive
  // is open inside it.
  std::optional<ZipEntryReader> reader;
  {
    auto archive = ZipArchive::open(std::move(*source));
    ASSERT_TRUE(archive.has_value());
    // The second entry is chosen so that reading starts well inside the file; it is stored, so its
    // bytes come through unchanged.
    auto opened = archive->open_entry(1);
    ASSERT_TRUE(opened.has_value());
    reader.emplace(std::move(*opened));
  }
  // The archive is gone by now and the source was moved into it, so these reads work only if the
  // reader itself keeps the file open.
  std::string data;
  std::vector<std::uint8_t> buffer(8192);
  for (;;) {
    auto got = reader->read(buffer);
    ASSERT_TRUE(got.has_value());
    if (*got == 0) {
      break;
    }
    data.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  EXPECT_TRUE(data == plain);
  // Not a regular file: refused when opened, never read.
  auto folder_source = ZipSource::open_file(folder.path());
  EXPECT_FALSE(folder_source.has_value());
}

}  // namespace
}  // namespace movra::packages::zip
