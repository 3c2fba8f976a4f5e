/*
 * Runs path building, loading and verification against real files below a temporary data root. The
 * fixture derives the home and the expected folder from that root, and the tests write files
 * there, call the functions and compare complete error messages, so a changed wording fails here
 * too. The verification test follows one loaded configuration while its file is altered, restored
 * and deleted, so the order of its steps matters.
 */
#include "algorithms/bone_config/bone_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/digest/sha256.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, which the fingerprint and UTF-8 cases depend on, and
// truncation lets a test reuse one path. The temporary stream closes at the end of the statement,
// so the data is flushed before the caller loads the file.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class BoneConfigurationTest : public testing::Test {
 protected:
  // Must stay the first member: the initializers of home_ and folder_ call root_.path(), and
  // members are initialized in the order they are declared.
  platform::testing::TemporaryFolder root_{"movra-bones"};
  BoneConfigurationHome home_ = BoneConfigurationHome::from_data_root(root_.path());
  fs::path folder_ = root_.path() / "glove" / "bone-configs";

  // Gives a marker text on success, so a file that loads against expectation fails the string
  // comparison instead of having error() called on a result that holds none.
  std::string load_error(std::string_view op = "op", std::string_view side = "left") {
    auto r = load_bone_configuration(home_, op, side);
    return r ? std::string("<loaded>") : r.error();
  }
};

TEST_F(BoneConfigurationTest, PathsEncodeTheOperatorBelowTheGloveFolder) {
  // Operator id and expected folder name. The escape of "é" shows that encoding goes byte by byte:
  // its two UTF-8 bytes become "%C3%A9".
  const std::pair<std::string, std::string> encoded[] = {
      {"default", "default"},       {"a.b c", "a%2Eb%20c"}, {"../x", "%2E%2E%2Fx"},
      {"caf\xC3\xA9", "caf%C3%A9"}, {"A_z-9", "A_z-9"},     {"a\\b", "a%5Cb"},
  };
  for (const auto& [id, folder] : encoded) {
    // Comparing the expected with a plain path is false when it holds an error, so no separate
    // success check is needed.
    EXPECT_EQ(bone_configuration_path(home_, id, "left"), folder_ / folder / "left.yaml") << id;
  }
  EXPECT_EQ(bone_configuration_path(home_, "default", "right"), folder_ / "default" / "right.yaml");
  // 255 kept letters stay 255 bytes, exactly the limit.
  EXPECT_TRUE(bone_configuration_path(home_, std::string(255, 'a'), "left").has_value());
  EXPECT_EQ(
      bone_configuration_path(home_, std::string(85, '.'), "left"), folder_ / [] {
        // 85 dots at three bytes each also come to exactly 255.
        std::string s;
        for (int i = 0; i < 85; ++i) s += "%2E";
        return s;
      }() / "left.yaml");

  // Both long ids are just over: 86 dots encode to 258 bytes, and 256 letters stay 256.
  const std::pair<std::string, std::string> refused[] = {
      {"", "bone configuration operator id must not be empty"},
      {std::string(86, '.'), "encoded bone configuration operator id exceeds 255 bytes"},
      {std::string(256, 'a'), "encoded bone configuration operator id exceeds 255 bytes"},
  };
  for (const auto& [id, message] : refused)
    EXPECT_EQ(bone_configuration_path(home_, id, "left").error(), message);
  EXPECT_EQ(bone_configuration_path(home_, "op", "Left").error(), "unsupported bone configuration side Left");
  // The last two messages come from resolving the data home, and the path function hands them on
  // unchanged: first for a relative root, then for a home with neither folder set.
  EXPECT_EQ(bone_configuration_path(BoneConfigurationHome::from_data_root("rel"), "op", "left").error(),
            "MOVRA_HOME must be a non-empty absolute path");
  EXPECT_EQ(bone_configuration_path(BoneConfigurationHome{}, "op", "left").error(),
            "user home is unavailable");
}

TEST_F(BoneConfigurationTest, MissingFileIsTheAlgorithmDefault) {
  // Nothing has been written yet, so even the operator folder is missing.
  auto none = load_bone_configuration(home_, "op", "left");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->source, "algorithm-default");
  EXPECT_FALSE(none->fingerprint);
  EXPECT_FALSE(none->path);
  EXPECT_TRUE(verify_bone_configuration_fingerprint(*none).has_value());
  // Not a directory on the way is not found as well.
  write(folder_ / "op", "a file where the operator folder should be");
  // "op" is now a plain file, so looking up "op/left.yaml" passes through something that is not a
  // folder.
  auto through_file = load_bone_configuration(home_, "op", "left");
  ASSERT_TRUE(through_file.has_value()) << through_file.error();
  EXPECT_TRUE(through_file->is_default());
}

TEST_F(BoneConfigurationTest, LoadsAndFingerprintsARegularYamlFile) {
  const std::string bytes = "thumb:\n  length: 0.031\nindex: [1, 2]\n";
  // The folder name is spelled out in encoded form while the load below gets the raw id, so the
  // file is found only if loading encodes it.
  write(folder_ / "a%2Eb%20c" / "right.yaml", bytes);
  auto loaded = load_bone_configuration(home_, "a.b c", "right");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Resolved here as well, since the temporary folder may itself lie behind a link.
  const fs::path canonical = fs::canonical(folder_ / "a%2Eb%20c" / "right.yaml");
  EXPECT_EQ(loaded->path, canonical);
  EXPECT_EQ(loaded->source, canonical.string());
  EXPECT_EQ(loaded->fingerprint, digest::sha256_hex(bytes));
  EXPECT_TRUE(verify_bone_configuration_fingerprint(*loaded).has_value());
}

TEST_F(BoneConfigurationTest, RefusesFilesThatAreNotOneUtf8YamlDocument) {
  const fs::path file = folder_ / "op" / "left.yaml";
  const std::string shown = file.string();
  struct Case {
    std::string bytes;
    std::string message;
  };
  // In the UTF-8 cases "a: " fills bytes 0 to 2, so the fault is at index 3. 0xFF can never start
  // a sequence, while E2 82 is the start of a three-byte one cut off by the end of the file.
  const Case cases[] = {
      {"# only a comment\n",
       "bone configuration " + shown + " has invalid YAML: no document at line 2 column 1"},
      {"", "bone configuration " + shown + " has invalid YAML: no document at line 1 column 1"},
      {"a: 1\n---\nb: 2\n",
       "bone configuration " + shown + " has invalid YAML: more than one document at line 2 column 1"},
      {"a: \xFF\n",
       "bone configuration " + shown + " must be UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"a: \xE2\x82",
       "bone configuration " + shown + " must be UTF-8: incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& c : cases) {
    write(file, c.bytes);
    EXPECT_EQ(load_error(), c.message) << c.bytes;
  }

  // A link is refused even when it leads to a good file; so is a folder.
  write(root_.path() / "good.yaml", "a: 1\n");
  // The name must be free first, as create_symlink fails on an existing one.
  fs::remove(file);
  fs::create_symlink(root_.path() / "good.yaml", file);
  EXPECT_EQ(load_error(), "bone configuration " + shown + " must be a regular file");
  // Removes the link itself, not the file it leads to.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(load_error(), "bone configuration " + shown + " must be a regular file");
}

TEST_F(BoneConfigurationTest, CanonicalPathMustBeUtf8) {
  // 0xFF is the last byte of the root's name, so the expected message can cut it off and put
  // U+FFFD, the bytes EF BF BD, in its place.
  const fs::path odd_root = root_.path() / "home\xFF";
  write(odd_root / "glove" / "bone-configs" / "op" / "left.yaml", "a: 1\n");
  auto r = load_bone_configuration(BoneConfigurationHome::from_data_root(odd_root), "op", "left");
  ASSERT_FALSE(r.has_value());
  const std::string canonical = fs::canonical(odd_root).string();
  EXPECT_EQ(r.error(), "bone configuration path " + canonical.substr(0, canonical.size() - 1) +
                           "\xEF\xBF\xBD/glove/bone-configs/op/left.yaml must be UTF-8");
}

TEST_F(BoneConfigurationTest, VerifyNoticesChangedRestoredAndDeletedFiles) {
  const fs::path file = folder_ / "op" / "left.yaml";
  const std::string bytes = "hand: {bones: 20}\n";
  write(file, bytes);
  auto loaded = load_bone_configuration(home_, "op", "left");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const std::string shown = loaded->path->string();

  std::string changed = bytes;
  // Index 8 is the 'o' of "bones". The length stays the same, so only the hash can tell the files
  // apart.
  changed[8] = 'B';
  write(file, changed);
  EXPECT_EQ(verify_bone_configuration_fingerprint(*loaded).error(),
            "bone configuration " + shown + " changed after SDK construction; rebuild the SDK");
  // Putting the first bytes back makes the same configuration valid again, with no new load.
  write(file, bytes);
  EXPECT_TRUE(verify_bone_configuration_fingerprint(*loaded).has_value());
  fs::remove(file);
  EXPECT_EQ(verify_bone_configuration_fingerprint(*loaded).error(),
            "bone configuration " + shown +
                " is no longer readable: No such file or directory (os error 2); rebuild the SDK");

  // The file is already deleted, so getting this message rather than the unreadable one shows that
  // the fingerprint is looked for before the file is opened.
  BoneConfiguration unfrozen = *loaded;
  unfrozen.fingerprint.reset();
  EXPECT_EQ(verify_bone_configuration_fingerprint(unfrozen).error(),
            "custom bone configuration is missing its frozen fingerprint");
}

}  // namespace
}  // namespace movra::algorithms
