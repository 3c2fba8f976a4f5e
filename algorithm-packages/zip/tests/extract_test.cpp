// Extraction against hostile archives: every refusal with its exact text, and
// after each a walk of the test's folder that finds nothing outside the
// extraction root and no link anywhere.

#include "algorithm-packages/zip/extract.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algorithm-packages/zip/failure_texts.hpp"
#include "algorithm-packages/zip/path_rules.hpp"
#include "algorithm-packages/zip/testing/zip_builder.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages::zip {
namespace {

namespace build = testing;
namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;

using movra::platform::testing::read_file;
using movra::platform::testing::write_file;

// A test's scratch: the archive lives in a folder of its own, the extraction
// root inside `work`, and nothing else may appear in `work`.
struct Scratch {
  platform::testing::TemporaryFolder inputs{"movra-zip-in"};
  platform::testing::TemporaryFolder work{"movra-zip-work"};
  // Members are initialised in declaration order, so `inputs` and `work` must stay above the two
  // paths that are built from them.
  fs::path root = work.path() / "root";
  fs::path zip = inputs.path() / "in.zip";

  Scratch() { fs::create_directory(root); }

  // Writes the archive to the same path on each call and extracts into the same root. One Scratch
  // can therefore run several extractions in a row, and what an earlier one left in the root is
  // still there for the next.
  std::expected<void, AlgorithmPackageError> extract(const std::string& bytes,
                                                     const ExtractionLimits& limits = {}) {
    write_file(zip, bytes);
    return extract_package_zip(zip, root, limits);
  }

  // Every path below `work` lies in the root, and none is a link.
  void expect_contained() const {
    // The iterator does not descend into directory links by default, so a link to a folder is
    // reported as an entry itself and its target is not walked.
    for (auto it = fs::recursive_directory_iterator(work.path()); it != fs::recursive_directory_iterator();
         ++it) {
      const fs::path& path = it->path();
      // The slash added to the root keeps a sibling such as `root2` from passing as a path below
      // `root`.
      EXPECT_TRUE(path == root || path.string().starts_with(root.string() + "/")) << path;
      // Asked separately because is_regular_file() and is_directory() follow links: a link to a
      // plain file would pass the next check.
      EXPECT_FALSE(it->is_symlink()) << path;
      EXPECT_TRUE(it->is_regular_file() || it->is_directory()) << path;
    }
  }

  [[nodiscard]] bool root_is_empty() const { return fs::is_empty(root); }
};

// Works on its own copy of the entry, so calls can be nested around a builder call. The mode holds
// the file type bits as well as the permissions: 0120777 is a symlink, 0100644 a regular file.
build::BuilderEntry with_mode(build::BuilderEntry entry, std::uint32_t mode) {
  entry.external_attributes = build::unix_attributes(mode);
  return entry;
}

build::BuilderEntry utf8_named(build::BuilderEntry entry) {
  // General purpose bit 11 declares the name to be UTF-8. Without it the reader decodes the bytes
  // as CP437, and a two-byte letter would become two other characters.
  entry.flags |= 0x0800;
  return entry;
}

// One row of the refusal table. The entries are written in the order given, which matters for the
// tree conflicts, where swapping the same two names changes the message. `kind` needs naming just
// for rows that fail with something other than InvalidArchive.
struct Hostile {
  const char* what;
  std::vector<build::BuilderEntry> entries;
  std::string message;
  Kind kind = Kind::InvalidArchive;
};

const std::string kEscapes = "ZIP entry escapes the extraction root";
const std::string kNotContained = "ZIP entry is not a contained relative path";
const std::string kSpecial = "ZIP symlink or special entry is forbidden";
const std::string kInconsistentType = "ZIP entry name and Unix file type are inconsistent";
const std::string kDuplicate = "ZIP contains duplicate, case-folded, or Unicode-aliased paths";
const std::string kNonPortable = "ZIP entry contains a non-portable Windows path component";
const std::string kBothKinds = "ZIP path is both a file and directory";
const std::string kSizeLiar = "ZIP entry expanded size is inconsistent";

// The content is fixed so that tests which expect success can compare the extracted file with
// "data".
build::BuilderEntry file(std::string name) { return build::stored(std::move(name), "data"); }

std::vector<Hostile> hostile_archives() {
  std::vector<Hostile> cases;
  auto one = [&](const char* what, build::BuilderEntry entry, const std::string& message,
                 Kind kind = Kind::InvalidArchive) {
    cases.push_back({what, {std::move(entry)}, message, kind});
  };
  auto two = [&](const char* what, build::BuilderEntry first, build::BuilderEntry second,
                 const std::string& message, Kind kind = Kind::InvalidArchive) {
    cases.push_back({what, {std::move(first), std::move(second)}, message, kind});
  };
  // Zip slip.
  one("../x", file("../x"), kEscapes);
  // One step down and two up, so the path ends beside the root although it starts with a harmless
  // component.
  one("a/../../x", file("a/../../x"), kEscapes);
  // Resolved, this would be `b` inside the root. It is refused all the same: a `..` component is
  // not normalised away.
  one("a/../b", file("a/../b"), kEscapes);
  // A leading `.` is refused, while one in the middle of a name is accepted, as
  // `docs/./notes//x.txt` shows in a later test.
  one("./a", file("./a"), kEscapes);
  one("../ as a folder", build::directory("../"), kEscapes);
  // Absolute and odd.
  one("/etc/x", file("/etc/x"), kNotContained);
  one("//srv/x", file("//srv/x"), kNotContained);
  // The colon in the second position gets the containment message; a colon further in, as in
  // `dir/a:b` below, gets the portability message.
  one("C:x", file("C:x"), kNotContained);
  one("a\\b", file("a\\b"), kNotContained);
  // The length is passed because a string built from the bare literal would end at the NUL and
  // hold just "a".
  one("NUL byte", file(std::string("a\0b", 3)), kNotContained);
  one("empty", file(""), kNotContained);
  // Past the bounds on names (levels counted as components).
  std::string levels;
  // 64 folders and the final `x` make 65 components. The test of the bounds uses 63 folders and a
  // file, 64 in all, and passes.
  for (int level = 0; level < 64; ++level) levels += "d/";
  one("65 levels", file(levels + "x"), "ZIP entry is nested too deeply");
  // The trailing slash adds no component, so this name also counts 65 levels.
  one("65 levels as a folder", build::directory(levels + "x/"), "ZIP entry is nested too deeply");
  // One byte more than the 255 that the test of the bounds extracts.
  one("256-byte component", file("a/" + std::string(256, 'c')),
      "ZIP entry has a path component that is too long");
  std::string long_name;  // 1,025 bytes in five short components
  // Four times 201 bytes and a last part of 221 give 1,025. No part is over 255 bytes and there
  // are five levels, so the length of the whole name is what gets refused.
  for (int level = 0; level < 4; ++level) long_name += std::string(200, 'n') + "/";
  one("1,025-byte name", file(long_name + std::string(221, 'n')), "ZIP entry name is too long");
  // Links and specials.
  one("symlink to /etc/passwd", with_mode(build::stored("passwd", "/etc/passwd"), 0120777), kSpecial);
  one("FIFO", with_mode(file("fifo"), 0010644), kSpecial);
  one("character device", with_mode(file("tty"), 0020666), kSpecial);
  one("block device", with_mode(file("disk"), 0060660), kSpecial);
  // The slash says folder and the mode says regular file. The next row is the reverse, and neither
  // side is taken as the right one.
  one("dir/ with a file mode", with_mode(build::directory("dir/"), 0100644), kInconsistentType);
  one("file with a directory mode", with_mode(file("f"), 040755), kInconsistentType);
  // Duplicates.
  two("a.txt twice", file("a.txt"), file("a.txt"), kDuplicate);
  two("README.txt, readme.TXT", file("README.txt"), file("readme.TXT"), kDuplicate);
  // The two files differ, but their parents are one folder where case is ignored. The folders
  // implied by a name are thus compared as well as the name itself.
  two("Dir/a, dir/b", file("Dir/a"), file("dir/b"), kDuplicate);
  // U+00E9 as one code point against `e` followed by the combining accent U+0301: different bytes,
  // equal after normalisation.
  two("precomposed and combining e-acute", utf8_named(file("\xc3\xa9.txt")),
      utf8_named(file("e\xcc\x81.txt")), kDuplicate);
  // U+212A folds to `k`, so comparing ASCII letters without case would miss this pair. The second
  // name is plain ASCII and needs no UTF-8 flag.
  two("Kelvin sign and K", utf8_named(file("\xe2\x84\xaa.txt")), file("K.txt"), kDuplicate);
  // Full case folding turns the one letter into `ss`, so the names match although they differ in
  // their number of characters.
  two("sharp s and SS", utf8_named(file("\xc3\x9f.txt")), file("SS.txt"), kDuplicate);
  // U+FB01 folds to the two letters `fi`, which makes the first name `file`.
  two("fi ligature and FILE", utf8_named(file("\xef\xac\x81le")), file("FILE"), kDuplicate);
  // The folder has an entry of its own here, which makes the pair a duplicate. Where the folder is
  // merely implied by `a/b`, the tree conflict below is reported instead.
  two("a/ beside file a", build::directory("a/"), file("a"), kDuplicate);
  // Not portable.
  for (const char* name :
       {"aux.txt", "Com1", "lpt\xc2\xb3.dat", "name.", "name ", "dir/a:b", "a*b", "dir/con"}) {
    // The flag matters for the `lpt` name: its two bytes must decode to a superscript three, which
    // counts as a device digit. `dir/con` shows that components after the first are checked too.
    one(name, utf8_named(file(name)), kNonPortable);
  }
  // The reader hands over such a name with its bytes unchanged, so it is the rule on components
  // that has to refuse it.
  one("invalid UTF-8 under flag bit 11", utf8_named(file("bad\xff")), kNonPortable);
  // Tree conflicts.
  two("a/b then file a", file("a/b"), file("a"), kBothKinds);
  // The same names as in the row above in the other order: now the file is known first and the
  // second entry needs it as a folder.
  two("file a then a/b", file("a"), file("a/b"), "ZIP path descends through a file entry");
  two("file a then folder a/b/", file("a"), build::directory("a/b/"),
      "ZIP path descends through a file entry");
  // The doubled slash drops out when the path is opened, so both entries lead to one file. The
  // refusal comes from creating that file a second time, hence the system's error text and
  // IoError.
  two("a//b after a/b", file("a/b"), file("a//b"),
      "create extracted file: " + platform::os_error_text(EEXIST), Kind::IoError);
  // Liars.
  auto shorter = build::stored("short", "abc");
  // Three bytes are stored and ten declared. The CRC is that of the three bytes, so comparing the
  // sizes is what exposes the entry.
  shorter.uncompressed_size = 10;
  one("shorter data with its own CRC", shorter, kSizeLiar);
  auto wrong_crc = build::deflated("crc", "some data some data");
  // The size stays right and one bit of the checksum is flipped. The reader's own text appears
  // behind the extraction's prefix, and the kind is IoError.
  wrong_crc.crc32 ^= 0x80;
  one("wrong CRC", wrong_crc, "extract ZIP file: CRC-32 mismatch", Kind::IoError);
  auto one_too_many = build::stored("big", std::string(600, 'x'));
  // 512 MiB is 536,870,912 bytes, so this is one over the default limit. The entry holds 600
  // bytes: the declared size is enough for the refusal.
  one_too_many.uncompressed_size = 536'870'913;
  one("declared 536,870,913 bytes", one_too_many, "ZIP entry exceeds the single-file size limit");
  // Encryption is refused before the name is looked at.
  auto encrypted = file("../../etc/passwd");
  encrypted.flags |= 0x0001;
  one("encrypted with a hostile name", encrypted, "invalid ZIP entry: entry is encrypted");
  auto aes = file("/etc/shadow");
  aes.method = 99;
  one("AES with a hostile name", aes, "invalid ZIP entry: unsupported compression method 99");
  return cases;
}

TEST(ZipExtraction, RefusesHostileArchivesWithTheirMessage) {
  const char* seed_dir = std::getenv("MOVRA_ZIP_EXTRACT_SEED_DIR");  // writes the table as fuzz seeds
  int seed = 0;
  for (const auto& hostile : hostile_archives()) {
    SCOPED_TRACE(hostile.what);
    Scratch scratch;
    const std::string bytes = build::build_zip(hostile.entries);
    if (seed_dir != nullptr) {
      write_file(fs::path(seed_dir) / ("hostile_" + std::to_string(seed++) + ".zip"), bytes);
    }
    auto extracted = scratch.extract(bytes);
    // Fatal on purpose, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), hostile.message);
    EXPECT_TRUE(is_extraction_failure(extracted.error().message()));  // what the fuzzer accepts
    EXPECT_EQ(extracted.error().kind(), hostile.kind);
    EXPECT_FALSE(extracted.error().source_file().has_value());
    // Rows that fail while copying can leave a partial file in the root. That is allowed here; the
    // walk looks for links and for paths elsewhere.
    scratch.expect_contained();
  }
}

TEST(ZipExtraction, NamesAtTheirBoundsExtract) {
  Scratch scratch;
  std::string levels;  // 64 levels, the last a file
  // Counting from 1 adds 63 folders, and the `x` appended below is the 64th level.
  for (int level = 1; level < 64; ++level) levels += "d/";
  const std::string component(255, 'c');
  std::string full;  // 1,024 bytes
  for (int level = 0; level < 4; ++level) full += std::string(200, 'n') + "/";
  full += std::string(220, 'f');
  // Guards the sum of 4 × 201 + 220, so that a later edit of the parts cannot quietly move the
  // name off its bound.
  ASSERT_EQ(full.size(), 1024U);
  auto extracted =
      scratch.extract(build::build_zip({file(levels + "x"), file("w/" + component), file(full)}));
  ASSERT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(read_file(scratch.root / (levels + "x")), "data");
  EXPECT_EQ(read_file(scratch.root / "w" / component), "data");
  EXPECT_EQ(read_file(scratch.root / full), "data");
}

TEST(ZipExtraction, ExtractsFoldersAndFilesWithFixedModes) {
  Scratch scratch;
  const std::string text(20000, 'q');
  auto executable = with_mode(build::deflated("bin/tool", text), 0104755);  // setuid and executable
  auto dos = build::stored("docs/readme.txt", "hello");
  // The high byte of this field names the host system. It is zero here, meaning MS-DOS, so the
  // attributes are read as DOS bits: 0x20 lacks the directory bit 0x10 and the entry is a file.
  dos.version_made_by = 20;
  dos.external_attributes = 0x20;
  // No entry exists for `docs/` or `docs/notes/`, so extraction has to make the parents, and the
  // `.` and the empty component must vanish from the path.
  auto no_mode = build::stored("docs/./notes//x.txt", "x");
  // Zero attributes give no Unix file type, which leaves the name alone to tell a file from a
  // folder.
  no_mode.external_attributes = 0;
  const std::string bytes =
      build::build_zip({build::directory("bin/"), executable, dos, no_mode, file("COM0"), file("console"),
                        file(".hidden"), build::directory("empty/"), utf8_named(file("caf\xc3\xa9.txt"))});
  auto extracted = scratch.extract(bytes);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
  EXPECT_EQ(read_file(scratch.root / "bin/tool"), text);
  EXPECT_EQ(read_file(scratch.root / "docs/readme.txt"), "hello");
  EXPECT_EQ(read_file(scratch.root / "docs/notes/x.txt"), "x");
  EXPECT_EQ(read_file(scratch.root / "caf\xc3\xa9.txt"), "data");
  EXPECT_TRUE(fs::is_directory(scratch.root / "empty"));
  for (const char* name : {"COM0", "console", ".hidden"}) {
    EXPECT_TRUE(fs::is_regular_file(scratch.root / name)) << name;
  }
  const auto permissions = fs::status(scratch.root / "bin/tool").permissions();
  // The entry asked for 04755. Masking out these four bits and expecting none shows that the
  // archive's mode does not reach the file.
  EXPECT_EQ(permissions &
                (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec | fs::perms::set_uid),
            fs::perms::none);
  scratch.expect_contained();

  // An empty archive makes nothing; extracting again over existing files fails.
  Scratch empty;
  ASSERT_TRUE(empty.extract(build::build_zip({})).has_value());
  EXPECT_TRUE(empty.root_is_empty());
  // The first entry, the folder `bin/`, already exists, yet the error is about a file: existing
  // folders are accepted and existing files are not.
  auto again = scratch.extract(bytes);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "create extracted file: " + platform::os_error_text(EEXIST));
}

// Links planted in the extraction folder before or during extraction are
// never followed: folders and files are opened from the root's descriptor
// with O_NOFOLLOW, one component at a time.
TEST(ZipExtraction, NeverWritesThroughALinkInTheTree) {
  Scratch scratch;
  platform::testing::TemporaryFolder outside("movra-zip-outside");
  fs::create_directory_symlink(outside.path(), scratch.root / "lib");
  // The target does not exist. Opening this name for writing through the link would create a file
  // outside the root.
  fs::create_symlink(outside.path() / "target", scratch.root / "dangling");
  auto through_folder = scratch.extract(build::build_zip({file("lib/x.so")}));
  ASSERT_FALSE(through_folder.has_value());
  EXPECT_EQ(through_folder.error().message(), "create ZIP parent: " + platform::os_error_text(ENOTDIR));
  auto as_folder = scratch.extract(build::build_zip({build::directory("lib/sub/")}));
  ASSERT_FALSE(as_folder.has_value());
  EXPECT_EQ(as_folder.error().message(), "create ZIP directory: " + platform::os_error_text(ENOTDIR));
  // EEXIST shows that the link itself counts as an existing name, even with nothing behind it.
  auto onto_link = scratch.extract(build::build_zip({file("dangling")}));
  ASSERT_FALSE(onto_link.has_value());
  EXPECT_EQ(onto_link.error().message(), "create extracted file: " + platform::os_error_text(EEXIST));
  // expect_contained() would not do here, as the links planted above lie in the tree by design.
  // The check is on the folder they point to.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(outside.path() / "target"));
}

TEST(ZipExtraction, BoundsEntriesSizesAndLiars) {
  {
    // 10001 entries: refused before anything is written; 10000 pass.
    std::vector<build::BuilderEntry> entries;
    for (int i = 0; i < 10000; ++i) {
      entries.push_back(build::stored("f" + std::to_string(i), ""));
    }
    Scratch at_limit;
    ASSERT_TRUE(at_limit.extract(build::build_zip(entries)).has_value());
    entries.push_back(build::stored("last", ""));
    Scratch over;
    auto extracted = over.extract(build::build_zip(entries));
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), "ZIP has too many entries");
    // The root is still empty although the first 10,000 entries were acceptable, so the count is
    // checked ahead of the loop over entries.
    EXPECT_TRUE(over.root_is_empty());
  }
  {
    // The running total (2 GiB by default, smaller here, as reaching it
    // takes real data): exactly at the limit passes, one byte over fails,
    // counted over files only and before the file is created.
    const ExtractionLimits limits{.max_entries = 10, .max_file_size = 1000, .max_total_size = 2000};
    // 1000 + 1000 reaches the total of 2000, and the folder between them adds nothing.
    Scratch exact;
    ASSERT_TRUE(
        exact
            .extract(build::build_zip({build::stored("a", std::string(1000, 'a')), build::directory("d/"),
                                       build::stored("b", std::string(1000, 'b'))}),
                     limits)
            .has_value());
    // 1000 + 999 leaves room for one byte and `c` has two, so the total would be 2001.
    Scratch over;
    auto extracted = over.extract(build::build_zip({build::stored("a", std::string(1000, 'a')),
                                                    build::stored("b", std::string(999, 'b')),
                                                    build::stored("c", std::string(2, 'c'))}),
                                  limits);
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), "ZIP exceeds the expanded-size limit");
    EXPECT_FALSE(fs::exists(over.root / "c"));
    // The per-file limit comes first.
    Scratch file_first;
    // 1001 bytes break both the per-file limit of 1000 and the total of 500; the message tells
    // which is tested first.
    auto big =
        file_first.extract(build::build_zip({build::stored("a", std::string(1001, 'a'))}),
                           ExtractionLimits{.max_entries = 10, .max_file_size = 1000, .max_total_size = 500});
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message(), "ZIP entry exceeds the single-file size limit");
    EXPECT_TRUE(file_first.root_is_empty());
  }
  {
    // 1 KiB declared, 64 MiB inside: the copy stops after 1025 bytes.
    auto bomb = build::deflated_zeros("bomb", 64u << 20);
    bomb.uncompressed_size = 1024;
    Scratch scratch;
    auto extracted = scratch.extract(build::build_zip({bomb}));
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), kSizeLiar);
    // The one byte past the declared 1024 is what proves the stream too long. The partial file
    // stays on disk after the failure.
    EXPECT_EQ(fs::file_size(scratch.root / "bomb"), 1025u);
    scratch.expect_contained();
  }
}

TEST(ZipPathRules, PortableComponentsAndContainedPaths) {
  // Near misses of the reserved names: a zero, two digits, or a letter after the superscript digit
  // make the name an ordinary one.
  for (const char* name :
       {"COM0", "COM10", "CONIN", "console", ".hidden", "a.b.c", "\xc3\xa9", "LPT\xc2\xb9x"}) {
    EXPECT_TRUE(is_portable_windows_component(name)) << name;
  }
  // A device name counts up to the first dot, in any case, so `con.txt` and `prn.a.b` are refused
  // along with `CON`.
  for (const char* name : {"", "CON", "con.txt", "Nul", "prn.a.b", "COM9", "lpt\xc2\xb9", "COM\xc2\xb2.x",
                           "a.", "a ", "a:b", "a<b", "a>b", "a?b", "a|b", "a\"b", "a\x1f"}) {
    EXPECT_FALSE(is_portable_windows_component(name)) << name;
  }
  EXPECT_TRUE(check_contained_relative_path("native library", "lib/./x.so").has_value());
  EXPECT_TRUE(check_contained_relative_path("native library", "lib//x.so").has_value());
  // This check also covers portability, as `a/aux` and `a/b.` show. Whatever the reason, the
  // caller gets one message, which starts with the label it passed in.
  for (const char* path : {"", "/a", "//a", "C:a", "a\\b", "./a", "a/../b", "..", "a/aux", "a/b."}) {
    auto checked = check_contained_relative_path("resource root", path);
    ASSERT_FALSE(checked.has_value()) << path;
    EXPECT_EQ(checked.error().message(), "resource root must be a contained relative path");
    EXPECT_EQ(checked.error().kind(), Kind::InvalidManifest);
  }
  PathAliasRegistry registry;
  EXPECT_EQ(register_path_aliases("docs/b.txt", registry), true);
  // `a.txt` is new, but its parent was registered as `docs`. The registry keeps its state between
  // these calls, so their order decides the results.
  EXPECT_EQ(register_path_aliases("Docs/a.txt", registry), false);
  EXPECT_EQ(register_path_aliases("x/\xc3\xa9", registry), true);
  EXPECT_EQ(register_path_aliases("x/e\xcc\x81", registry), true);  // same NFC form
  EXPECT_EQ(register_path_aliases("a/../b", registry), false);
  // Three outcomes are kept apart: true for an accepted path, false for a conflict or a path that
  // is not contained, and an error for bytes that are not UTF-8.
  auto invalid = register_path_aliases("a/\xff", registry);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "package paths must be valid UTF-8");
  EXPECT_EQ(invalid.error().kind(), Kind::InvalidArchive);
}

// At the default limits: a file of exactly 512 MiB passes; one byte more is
// refused before anything is written. Run by the "slow" test entry
// (MOVRA_SLOW_TESTS=1), skipped otherwise.
TEST(SlowZipExtraction, FileOfExactlyTheSingleFileLimit) {
  // The variable's presence is what counts, whatever its value.
  if (std::getenv("MOVRA_SLOW_TESTS") == nullptr) {
    GTEST_SKIP() << "set MOVRA_SLOW_TESTS=1 (ctest -L slow)";
  }
  const ExtractionLimits limits;
  Scratch scratch;
  // Zeros keep the archive small while the extraction still writes the full size to disk. The size
  // is taken from the default limits, so the test follows them if they change.
  ASSERT_TRUE(
      scratch.extract(build::build_zip({build::deflated_zeros("zeros", limits.max_file_size)})).has_value());
  EXPECT_EQ(fs::file_size(scratch.root / "zeros"), limits.max_file_size);
  Scratch over;
  auto extracted = over.extract(build::build_zip({build::deflated_zeros("zeros", limits.max_file_size + 1)}));
  ASSERT_FALSE(extracted.has_value());
  EXPECT_EQ(extracted.error().message(), "ZIP entry exceeds the single-file size limit");
  EXPECT_TRUE(over.root_is_empty());
}

}  // namespace
}  // namespace movra::packages::zip

namespace movra::packages::zip {
namespace {

TEST(StoreToolExtract, ExtractsAndReportsFailuresByKind) {
  Scratch scratch;
  write_file(scratch.zip, build::build_zip({build::stored("a/b.txt", "tool")}));
  // Both report files lie beside the archive, outside the root being extracted into.
  const fs::path err = scratch.inputs.path() / "stderr.txt";
  const fs::path status = scratch.inputs.path() / "status.txt";
  auto run = [&]() {
    // The trailing `echo` stores the tool's exit code in a file and makes the shell itself return
    // zero. The check on std::system() thus tells a shell that could not run from a tool that
    // failed.
    const std::string command = "'" MOVRA_STORE_TOOL "' --home /unused extract '" + scratch.zip.string() +
                                "' '" + scratch.root.string() + "' 2>'" + err.string() + "'; echo $? >'" +
                                status.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return std::make_pair(read_file(status), read_file(err));
  };
  EXPECT_EQ(run(), std::make_pair(std::string("0\n"), std::string()));
  EXPECT_EQ(read_file(scratch.root / "a/b.txt"), "tool");
  // A failure is one line on stderr, the kind, a colon and the message, together with exit code 1.
  EXPECT_EQ(run(), std::make_pair(std::string("1\n"), "IoError: create extracted file: " +
                                                          platform::os_error_text(EEXIST) + "\n"));
  // Replaces the archive but keeps the root from the first run; the name is refused before the
  // file already there can matter.
  write_file(scratch.zip, build::build_zip({build::stored("../x", "")}));
  EXPECT_EQ(run(), std::make_pair(std::string("1\n"),
                                  std::string("InvalidArchive: ZIP entry escapes the extraction root\n")));
}

}  // namespace
}  // namespace movra::packages::zip
