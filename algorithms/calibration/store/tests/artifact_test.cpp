/*
 * Checks how a calibration artifact's path, contents and metadata are accepted or refused, down to
 * the exact error texts. The first tests work on strings alone: path splitting and containment,
 * then building an artifact from bytes, then reading its metadata from JSON. The fixture tests at
 * the end write a record folder to disk and run the verification against it, changing one thing at
 * a time. Most cases are tables whose rows pair an input with its expected outcome, so a change to
 * an error text or to the order of checks shows up here.
 */
#include "algorithms/calibration/store/artifact.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "algorithms/calibration/store/path_components.hpp"
#include "core/digest/sha256.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

using movra::platform::testing::write_file;

// The rule reads paths the Windows way on any platform: both slashes separate, and drive, share
// and device prefixes are recognised. A stored path therefore gets the same verdict wherever the
// store is opened.
TEST(ArtifactPathRule, AcceptsOnlyNamesBelowArtifacts) {
  struct Case {
    std::string path;
    bool accepted;
    std::string disk_path;  // for accepted paths
  };
  // Refusal goes by components, not by where the path would end up: "artifacts/x/../y" stays below
  // artifacts/ once resolved, yet its ".." refuses it, while "..x" is an ordinary name. "C:"
  // counts as a prefix only at the start, so "artifacts/C:x" passes. At least one name must follow
  // "artifacts", which is why "artifacts/." fails.
  const std::vector<Case> cases = {
      {"artifacts/hand_system.yaml", true, "artifacts/hand_system.yaml"},
      {"artifacts\\a\\b.bin", true, "artifacts/a/b.bin"},
      {"artifacts//x/./y", true, "artifacts/x/y"},
      {"artifacts/x/", true, "artifacts/x"},
      {"artifacts/x/.", true, "artifacts/x"},
      {"artifacts/..x", true, "artifacts/..x"},
      {"artifacts", false, ""},
      {"artifacts/", false, ""},
      {"artifacts/.", false, ""},
      {"hand_system.yaml", false, ""},
      {"Artifacts/x", false, ""},
      {"/artifacts/x", false, ""},
      {"\\artifacts\\x", false, ""},
      {"C:artifacts/x", false, ""},
      {"C:/artifacts/x", false, ""},
      {"\\\\server\\share\\artifacts\\x", false, ""},
      {"//server/share/artifacts/x", false, ""},
      {"\\\\?\\C:\\artifacts\\x", false, ""},
      {"\\\\.\\pipe\\artifacts\\x", false, ""},
      {"./artifacts/x", false, ""},
      {".\\artifacts\\x", false, ""},
      {"artifacts/../x", false, ""},
      {"artifacts/..", false, ""},
      {"artifacts/x/../y", false, ""},
      {"artifacts\\..\\..\\etc\\passwd", false, ""},
      {"artifacts/C:x", true, "artifacts/C:x"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const auto r = check_artifact_relative_path(c.path);
    EXPECT_EQ(r.has_value(), c.accepted) << c.path;
    if (!r) {
      EXPECT_EQ(r.error(), "calibration artifact path must be a contained file below artifacts/");
    } else {
      // Asked only for accepted paths. The disk form joins the components with forward slashes, so
      // "artifacts//x/./y" becomes "artifacts/x/y".
      EXPECT_EQ(artifact_disk_path(c.path), c.disk_path) << c.path;
    }
  }
}

TEST(ArtifactPathRule, SplitsPrefixesRootsAndALeadingDotByKind) {
  using K = PathComponentKind;
  // The drive and the root after it are separate components, and ".." is kept rather than resolved
  // against "x". The containment rule needs to see it.
  EXPECT_EQ(
      windows_path_components("C:\\x\\..\\y"),
      (std::vector<PathComponent>{
          {K::Prefix, "C:"}, {K::RootDir, "/"}, {K::Normal, "x"}, {K::ParentDir, ".."}, {K::Normal, "y"}}));
  // Server and share form one prefix that keeps its backslashes as written; the separator after it
  // becomes the root.
  EXPECT_EQ(windows_path_components("\\\\srv\\share/a"),
            (std::vector<PathComponent>{{K::Prefix, "\\\\srv\\share"}, {K::RootDir, "/"}, {K::Normal, "a"}}));
  // Only a leading "." survives as a component; the one between "a" and "b" is dropped. This is
  // what sets "./artifacts/x" apart from "artifacts/x".
  EXPECT_EQ(windows_path_components("./a/./b"),
            (std::vector<PathComponent>{{K::CurDir, "."}, {K::Normal, "a"}, {K::Normal, "b"}}));
  EXPECT_TRUE(same_windows_path("artifacts\\hand_system.yaml", "artifacts/hand_system.yaml"));
  // Doubled separators, inner dots and a trailing slash don't count in the comparison, but letter
  // case does, as the next line shows.
  EXPECT_TRUE(same_windows_path("artifacts//./hand_system.yaml/", "artifacts/hand_system.yaml"));
  EXPECT_FALSE(same_windows_path("Artifacts/hand_system.yaml", "artifacts/hand_system.yaml"));
}

TEST(CalibrationArtifact, ChecksInOrderAndKeepsValuesUntrimmed) {
  struct Case {
    std::string path, media_type, encoding, bytes, error;
  };
  // The early rows carry several faults at once to fix the order: path, media type, encoding, then
  // bytes. "\xE2\x80\x83" is an em space, so blank means Unicode whitespace, not just ASCII. In
  // "ok\xF0\x9F\x41" the sequence starts at index 2 and breaks at its third byte, hence 2 invalid
  // bytes from index 2. A sequence cut off by the end of the input is reported as incomplete
  // instead.
  const std::vector<Case> cases = {
      {"x.yaml", "   ", "", "", "calibration artifact path must be a contained file below artifacts/"},
      {"artifacts/a", "   ", "", "", "calibration artifact media type must not be empty"},
      {"artifacts/a", "m", "\xE2\x80\x83", "", "calibration artifact encoding must not be empty"},
      {"artifacts/a", "m", "utf-8", "", "calibration artifact bytes must not be empty"},
      {"artifacts/a", "m", "UtF-8", "ok\xF0\x9F\x41",
       "calibration artifact declares UTF-8 but contains invalid bytes: invalid utf-8 sequence of 2 bytes "
       "from index 2"},
      {"artifacts/a", "m", "utf-8", "\xED\xA0\x80",
       "calibration artifact declares UTF-8 but contains invalid bytes: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {"artifacts/a", "m", "UTF-8", "\xC0\x80",
       "calibration artifact declares UTF-8 but contains invalid bytes: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {"artifacts/a", "m", "utf-8", "\xE2\x82",
       "calibration artifact declares UTF-8 but contains invalid bytes: incomplete utf-8 byte sequence from "
       "index 0"},
  };
  for (const Case& c : cases) {
    auto r = CalibrationArtifact::create(c.path, c.media_type, c.encoding, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Only "utf-8" in some letter case is checked.
  for (std::string encoding : {"utf8", " utf-8", "utf-8 ", "latin-1"}) {
    // The bytes are not valid UTF-8, so success shows that these labels skip the check. A stray
    // space is enough to do so, because the encoding is compared untrimmed.
    EXPECT_TRUE(CalibrationArtifact::create("artifacts/a", "m", encoding, "\xFF\xFE").has_value())
        << encoding;
  }
  auto ok =
      CalibrationArtifact::create("artifacts\\hand_system.yaml", " application/yaml ", " utf-8 ", "k: v\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->media_type(), " application/yaml ");
  EXPECT_EQ(ok->encoding(), " utf-8 ");
  // Metadata keeps the path with its backslash and the padded texts exactly as given; the digest
  // is computed from the bytes.
  EXPECT_EQ(ok->metadata(), (CalibrationArtifactMetadata{"artifacts\\hand_system.yaml", " application/yaml ",
                                                         " utf-8 ", digest::sha256_hex("k: v\n")}));
}

TEST(CalibrationArtifactMetadata, ReadsTheObjectOrTheFourElementForm) {
  const CalibrationArtifactMetadata expected{"artifacts/a", "m", "e", "s"};
  // The keys come out in alphabetical order, not in the order of the struct's fields.
  EXPECT_EQ(expected.to_json().dump(),
            R"({"encoding":"e","media_type":"m","path":"artifacts/a","sha256":"s"})");
  // Shuffled keys and an unknown one are accepted.
  auto object = json::Value::object(
      {{"sha256", "s"}, {"path", "artifacts/a"}, {"encoding", "e"}, {"media_type", "m"}, {"extra", 1}});
  EXPECT_EQ(CalibrationArtifactMetadata::read(json::Node(object)).value(), expected);
  // The list form goes by position: path, media type, encoding, digest.
  auto list = json::Value::array({"artifacts/a", "m", "e", "s"});
  EXPECT_EQ(CalibrationArtifactMetadata::read(json::Node(list)).value(), expected);
  // A number is not converted to a string, and a short list is refused as a whole with the length
  // it had.
  const std::vector<std::pair<json::Value, std::string>> faults = {
      {json::Value::object({{"path", "p"}, {"media_type", "m"}, {"encoding", "e"}}),
       "missing field `sha256`"},
      {json::Value::object({{"path", 5}, {"media_type", "m"}, {"encoding", "e"}, {"sha256", "s"}}),
       "invalid type: integer `5`, expected a string"},
      {json::Value("x"), "invalid type: string \"x\", expected struct CalibrationArtifactMetadata"},
      {json::Value::array({"p", "m"}),
       "invalid length 2, expected struct CalibrationArtifactMetadata with 4 elements"},
  };
  for (const auto& [value, message] : faults) {
    auto r = CalibrationArtifactMetadata::read(json::Node(value));
    ASSERT_FALSE(r.has_value()) << value.dump();
    EXPECT_EQ(r.error().message(), message);
  }
}

// Gives each test a fresh record folder with one valid artifact and metadata that matches it.
class VerifyArtifact : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder tmp_;
  // Members are initialised in declaration order, so tmp_ must stay above the paths built from it,
  // and bytes_ above meta_, which takes its digest.
  fs::path record_dir_ = tmp_.path() / "record-x";
  fs::path record_file_ = record_dir_ / "record.yaml";
  std::string bytes_ = "joints: 5\n";
  CalibrationArtifactMetadata meta_{"artifacts/hand_system.yaml", "application/yaml", "utf-8",
                                    digest::sha256_hex(bytes_)};

  void SetUp() override {
    // The content is not a readable record, and verification still succeeds: it takes the record
    // file's path to find the folder and does not parse the file.
    write_file(record_file_, "x");
    write_file(record_dir_ / "artifacts" / "hand_system.yaml", bytes_);
  }
  // Folds the result into one string, "ok" or the error's message, so that a test can compare
  // either outcome in one line.
  std::string fault(const CalibrationArtifactMetadata& m) {
    auto r = verify_calibration_artifact(record_file_, m);
    return r ? std::string("ok") : r.error().message();
  }
};

// Proves C11 (docs/stores.md).
TEST_F(VerifyArtifact, ChecksTextsBeforeTheDiskThenTheFile) {
  EXPECT_EQ(fault(meta_), "ok");
  auto backslashes = meta_;
  backslashes.path = "artifacts\\hand_system.yaml";
  EXPECT_EQ(fault(backslashes), "ok");

  // Text checks, with no file there at all.
  fs::remove_all(record_dir_ / "artifacts");
  auto m = meta_;
  m.path = "artifacts/../record.yaml";
  EXPECT_EQ(
      fault(m),
      "invalid calibration record: calibration artifact path must be a contained file below artifacts/");
  // Starting again from the valid metadata leaves just one fault in each case.
  m = meta_;
  m.encoding = " ";
  EXPECT_EQ(fault(m), "invalid calibration record: artifact media_type and encoding must not be empty");
  m = meta_;
  // The length stays 64, so the uppercase letter alone causes the refusal.
  m.sha256[10] = 'A';
  EXPECT_EQ(fault(m),
            "invalid calibration record: artifact sha256 must be 64 lowercase hexadecimal characters");
  // An I/O failure names its step and the file.
  EXPECT_EQ(fault(meta_), "calibration store I/O failed: resolve path " +
                              (record_dir_ / "artifacts" / "hand_system.yaml").string() +
                              ": No such file or directory (os error 2)");

  // A changed file: the stored digest first.
  write_file(record_dir_ / "artifacts" / "hand_system.yaml", "joints: 6\n");
  // The new content has the same length and is valid UTF-8, so only the digest can tell it apart.
  EXPECT_EQ(fault(meta_), "invalid calibration record: artifact digest mismatch: expected " + meta_.sha256 +
                              ", got " + digest::sha256_hex("joints: 6\n"));
  write_file(record_dir_ / "artifacts" / "hand_system.yaml", "\xE2\x82");
  m = meta_;
  // The digest has to match the broken bytes, or the mismatch would be reported before the UTF-8
  // check is reached.
  m.sha256 = digest::sha256_hex("\xE2\x82");
  EXPECT_EQ(
      fault(m),
      "invalid calibration record: artifact declares UTF-8 but contains invalid bytes: incomplete utf-8 byte "
      "sequence from index 0");
  // The same bytes and digest now pass, since "utf8" is not a label that asks for the check.
  m.encoding = "utf8";
  EXPECT_EQ(fault(m), "ok");
}

TEST_F(VerifyArtifact, RefusesAnythingOutsideTheRecordOrNotAFile) {
  const std::string escape =
      "invalid calibration record: artifact path escapes its calibration record directory";
  // A link to a file outside the record directory, with the right digest.
  write_file(tmp_.path() / "outside.yaml", bytes_);
  // The real file has to go first, because a link cannot be created over an existing name.
  fs::remove(record_dir_ / "artifacts" / "hand_system.yaml");
  fs::create_symlink(tmp_.path() / "outside.yaml", record_dir_ / "artifacts" / "hand_system.yaml");
  // Content and digest match, so the refusal comes from where the link leads.
  EXPECT_EQ(fault(meta_), escape);
  // A directory at the path.
  fs::create_directories(record_dir_ / "artifacts" / "sub");
  auto m = meta_;
  m.path = "artifacts/sub";
  // A directory gets the same text as an escape, although it lies inside the record folder.
  EXPECT_EQ(fault(m), escape);
  // A link inside the record is followed and accepted.
  write_file(record_dir_ / "artifacts" / "real.yaml", bytes_);
  fs::create_symlink(record_dir_ / "artifacts" / "real.yaml", record_dir_ / "artifacts" / "inner.yaml");
  // The digest in m is still that of bytes_, which real.yaml holds, so the link's target passes
  // the content checks too.
  m.path = "artifacts/inner.yaml";
  EXPECT_EQ(fault(m), "ok");
}

}  // namespace
}  // namespace movra::algorithms
