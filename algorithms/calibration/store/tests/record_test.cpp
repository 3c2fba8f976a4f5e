/*
 * Pins down two outward forms of a calibration record: the digest that names its folder, and the
 * YAML text it is stored as. Each test starts from the same fixed record and changes a few fields.
 * Decoding takes the text together with the file's path, because the parent folder's name must
 * equal the identity computed from the decoded fields. Its result has three outcomes: an error, a
 * success that holds nothing when the text is not a record of this schema, and a success that
 * holds a record. Only the artifact case at the end writes files of its own.
 */
#include "algorithms/calibration/store/record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/yaml/yaml.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

// The digests and the expected JSON below are spelled out for exactly these values, so changing
// one here means changing them too. The calibration algorithm version, the bone config fields and
// the artifact stay absent, which lets the tests cover nulls without extra setup.
CalibrationRecord golden_record() {
  CalibrationRecord r{.source = SourceId::create("glove.main.left").value(),
                      .target = TargetId::parse("hand.~.left").value()};
  r.record_id = "0123456789abcdef0123456789abcdef";
  r.retargeting_algorithm_id = "hand-retarget";
  r.retargeting_algorithm_version = "1.0";
  r.calibration_algorithm_id = "hand-calib";
  r.operator_id = "op";
  r.package_id = "pkg";
  r.package_version = "1.2.3";
  return r;
}

TEST(CalibrationRecordIdentity, MatchesTheKnownDigests) {
  CalibrationRecord r = golden_record();
  EXPECT_EQ(calibration_record_identity(r),
            "record-173bbf941942175561958ee2979b9b8a544c3472cfa4ad5da383ae3fd6e1aded");
  // With both package fields absent the digest must change, which pins how absent values enter it.
  r.package_id.reset();
  r.package_version.reset();
  EXPECT_EQ(calibration_record_identity(r),
            "record-01898e4488a334ce74b7b0ec993477e4257d32bd99e51f8fb2b74004751416c6");
  // The changes add up: package_version is still absent here, so this digest covers a package with
  // an id but no version, next to a bone config source.
  r.bone_config_source = "algorithm-default";
  r.package_id = "p";
  EXPECT_EQ(calibration_record_identity(r),
            "record-5ea8f6fda80af4231d60ffa2029893e1b924c42cf38197ade75999662838c49f");
  // Fields outside the identity do not move it.
  CalibrationRecord other = r;
  other.record_id = "ffffffffffffffffffffffffffffffff";
  other.created_at = 12.5;
  other.data = json::Value::array({1});
  other.metadata["k"] = "v";
  other.capture_payload_sha256 = "c";
  other.artifact = CalibrationArtifactMetadata{"artifacts/a", "m", "e", "s"};
  EXPECT_EQ(calibration_record_identity(other), calibration_record_identity(r));
  // same_identity must agree with comparing digests, both in this equal case and in the unequal
  // one below.
  EXPECT_TRUE(other.same_identity(r));
  // An empty text is present: it differs from an absent one.
  other.operator_id = "";
  EXPECT_NE(calibration_record_identity(other), calibration_record_identity(r));
  EXPECT_FALSE(other.same_identity(r));
}

class RecordFiles : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder tmp_;

  // The record file path inside the folder named after the record.
  fs::path file_for(const CalibrationRecord& r) {
    // Computed from the record's current fields, so call it after the last change to an identity
    // field; a path taken earlier names the wrong folder and decode refuses it. Nothing is created
    // on disk.
    return tmp_.path() / calibration_record_identity(r) / "record.yaml";
  }

  static void write(const fs::path& path, const std::string& bytes) {
    // An output stream does not create missing folders, so they have to exist before the file is
    // opened.
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, which matters because the artifact's digest is taken
    // over them. The temporary stream closes at the end of the statement, so the file is complete
    // for the next read.
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST_F(RecordFiles, EncodeThenDecodeGivesAnEqualRecord) {
  // Written without quotes, a YAML reader could take these for something other than text: a
  // boolean, a float, null, a hexadecimal integer, a base 60 number or a mapping. The writer has
  // to quote them for the text to come back.
  for (const std::string tricky : {"yes", "1e3", "~", "null", "", "0x1F", "12:30", "a: b"}) {
    CalibrationRecord r = golden_record();
    r.operator_id = tricky;
    // The package version takes free text, unlike the algorithm versions, where a word such as
    // `latest` is refused.
    r.package_version = tricky;
    r.capture_payload_sha256 = tricky;
    r.bone_config_fingerprint = tricky;
    r.created_at = 1765870000.123456;
    // The integer 5 and the float 5.0 sit side by side so that the text has to keep the two number
    // types apart.
    r.metadata = json::Object{{tricky, tricky}, {"n", 5}, {"f", 5.0}};
    // The value of `big` is 2^64 - 1, the largest unsigned 64-bit integer. It does not fit a
    // signed 64-bit integer, and a double would round it.
    r.data =
        json::parse(
            R"({"scale": [1.0, 2, -0.5], "name": "x", "deep": {"a": {"b": null}}, "big": 18446744073709551615})")
            .value();
    r.data["text"] = tricky;
    const std::string text = r.encode().value();
    // No file exists at this path. The text is passed in and the record names no artifact, so only
    // the folder name matters.
    auto decoded = CalibrationRecord::decode(text, file_for(r));
    ASSERT_TRUE(decoded.has_value()) << text << "\n" << decoded.error().message();
    ASSERT_TRUE(decoded->has_value()) << text;
    EXPECT_EQ(**decoded, r) << text;
    // Encoding again must give the same bytes, which also catches a change of form that record
    // equality might let through.
    EXPECT_EQ((*decoded)->encode().value(), text);
  }
}

TEST_F(RecordFiles, EncodeWritesEveryEntryWithNullsForAbsentValues) {
  CalibrationRecord r = golden_record();
  r.package_id.reset();
  r.package_version.reset();
  r.created_at = 5;
  const auto tree = yaml::read(r.encode().value()).value();
  const auto expected = json::parse(R"({
    "_metadata": {
      "artifact": null, "bone_config_fingerprint": null, "bone_config_source": null,
      "calibration_algorithm": {"id": "hand-calib", "version": null}, "capture_payload_sha256": null,
      "created_at": 5.0, "metadata": {}, "operator_id": "op", "package": {"id": null, "version": null},
      "record_id": "0123456789abcdef0123456789abcdef",
      "retargeting_algorithm": {"id": "hand-retarget", "version": "1.0"},
      "schema": "movra.calibration.v1", "source": "glove.main.left", "target": "hand.~.left"},
    "data": {}})");
  EXPECT_TRUE(json::strict_equal(tree, expected.value())) << tree.dump();
  // Comparing trees does not look at the text's layout, so this checks that `_metadata` opens the
  // file; rfind with position 0 can match only at the start.
  EXPECT_EQ(r.encode().value().rfind("_metadata:\n", 0), 0U);
  // A text the YAML writer cannot write.
  r.data = "\xFF";
  EXPECT_EQ(r.encode().error().message(), "calibration store YAML failed: text is not valid utf-8");
}

// A record's YAML with one `_metadata` entry replaced (or removed when the
// replacement is empty).
std::string with_meta(const CalibrationRecord& r, const std::string& key, const std::string& yaml_value) {
  // The edit is made on the parsed tree, so the entries around it stay valid and a refusal comes
  // from the one changed entry.
  auto tree = yaml::read(r.encode().value()).value();
  if (yaml_value.empty()) {
    // Because an empty replacement means removal, an entry that should hold an empty text needs
    // the quoted form `''`.
    tree["_metadata"].erase(key);
  } else {
    // The replacement is read as YAML, so its spelling picks the type: `5` becomes a number, `'5'`
    // a text and `{id: 5}` a map.
    tree["_metadata"][key] = yaml::read(yaml_value).value();
  }
  return yaml::write(tree).value();
}

TEST_F(RecordFiles, DecodeRefusesInStepOrder) {
  const CalibrationRecord r = golden_record();
  const fs::path file = file_for(r);
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // "" : not a record
  };
  auto tree = yaml::read(r.encode().value()).value();
  // Two faults at once. A text created_at alone is reported as not being a number, so getting the
  // source message here shows that source is checked first.
  auto bad_source_and_time = tree;
  bad_source_and_time["_metadata"]["source"] = "a b";
  bad_source_and_time["_metadata"]["created_at"] = "5";
  auto no_package = tree;
  no_package["_metadata"]["package"] = "pkg";
  const std::vector<Case> cases = {
      {"schema v2", with_meta(r, "schema", "movra.calibration.v2"), ""},
      {"schema with spaces", with_meta(r, "schema", "' movra.calibration.v1'"), ""},
      {"no schema", with_meta(r, "schema", ""), ""},
      {"no _metadata", "data: {}\n", ""},
      {"null _metadata", "_metadata: null\n", ""},
      {"a list", "- 1\n", ""},
      {"a text", "hello\n", ""},
      {"null", "", ""},
      {"yaml fault", "a: [1\n", "calibration store YAML failed: "},
      {"duplicate key", "a: 1\na: 2\n",
       "calibration store YAML failed: duplicate key `a` at line 2 column 1"},
      {"retargeting not a map", with_meta(r, "retargeting_algorithm", "x"),
       "invalid calibration record: retargeting_algorithm must be an object"},
      {"calibration missing", with_meta(r, "calibration_algorithm", ""),
       "invalid calibration record: calibration_algorithm must be an object"},
      {"version 7", with_meta(r, "retargeting_algorithm", "{id: hand-retarget, version: 7}"),
       "invalid calibration record: version must be a string or null"},
      {"version latest", with_meta(r, "retargeting_algorithm", "{id: hand-retarget, version: latest}"),
       "invalid calibration version: latest"},
      {"version empty", with_meta(r, "calibration_algorithm", "{id: c, version: ''}"),
       "invalid calibration version: "},
      {"package id number", with_meta(r, "package", "{id: 5}"),
       "invalid calibration record: id must be a string or null"},
      {"artifact missing field", with_meta(r, "artifact", "{path: p, media_type: m, encoding: e}"),
       "invalid calibration record: missing field `sha256`"},
      {"bad source and created_at", yaml::write(bad_source_and_time).value(),
       "invalid calibration record: invalid identifier segment: a b"},
      {"source number", with_meta(r, "source", "5"), "invalid calibration record: source must be a string"},
      {"target two parts", with_meta(r, "target", "hand.left"),
       "invalid calibration record: invalid identifier segment: hand.left"},
      {"empty id", with_meta(r, "calibration_algorithm", "{id: ''}"),
       "invalid calibration record: id must be a non-empty string"},
      {"capture digest number", with_meta(r, "capture_payload_sha256", "1"),
       "invalid calibration record: capture_payload_sha256 must be a string or null"},
      {"metadata list", with_meta(r, "metadata", "[1]"),
       "invalid calibration record: invalid type: sequence, expected a map"},
      {"operator bool", with_meta(r, "operator_id", "true"),
       "invalid calibration record: operator_id must be a string or null"},
      {"record id missing", with_meta(r, "record_id", ""),
       "invalid calibration record: record_id must be a non-empty string"},
      {"created_at text", with_meta(r, "created_at", "'5'"),
       "invalid calibration record: created_at must be a number"},
      {"created_at null", with_meta(r, "created_at", "null"),
       "invalid calibration record: created_at must be a number"},
      {"another identity", with_meta(r, "operator_id", "someone"),
       "invalid calibration record: record identity directory must be record-"},
  };
  for (const Case& c : cases) {
    auto decoded = CalibrationRecord::decode(c.text, file);
    // Every case uses the path of the unchanged record. The last one is well formed but has
    // another operator, so it fails only when its identity is compared with the folder.
    if (c.message.empty()) {
      ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
      EXPECT_FALSE(decoded->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << c.name;
    // Only the beginning is compared, since the table leaves out the parser's own detail and the
    // digest at the end of the identity message.
    EXPECT_EQ(decoded.error().message().substr(0, c.message.size()), c.message) << c.name;
  }
  // The identity named is the one of the file's own fields.
  CalibrationRecord moved = r;
  moved.operator_id = "someone";
  EXPECT_EQ(
      CalibrationRecord::decode(with_meta(r, "operator_id", "someone"), file).error().message(),
      "invalid calibration record: record identity directory must be " + calibration_record_identity(moved));
  // A bare file name has no parent folder to carry the identity, so even an unchanged text is
  // refused.
  EXPECT_EQ(
      CalibrationRecord::decode(r.encode().value(), "record.yaml").error().message(),
      "invalid calibration record: record identity directory must be " + calibration_record_identity(r));
}

TEST_F(RecordFiles, DecodeAcceptsTheLenientForms) {
  const CalibrationRecord r = golden_record();
  const fs::path file = file_for(r);
  // An integer created_at becomes the float; missing metadata and data are empty maps; null data stays null.
  auto tree = yaml::read(r.encode().value()).value();
  tree["_metadata"]["created_at"] = 1700000000;
  tree["_metadata"].erase("metadata");
  tree.erase("data");
  // The first value() unwraps the error layer and the second the record itself; either one throws
  // if its layer is empty, which fails the test.
  auto decoded = CalibrationRecord::decode(yaml::write(tree).value(), file).value().value();
  EXPECT_EQ(decoded.created_at, 1700000000.0);
  EXPECT_TRUE(decoded.metadata.empty());
  EXPECT_TRUE(json::strict_equal(decoded.data, json::Value::object()));
  // A null written out differs from a missing entry: the missing data above became an empty map,
  // while this stays null.
  tree["data"] = nullptr;
  EXPECT_TRUE(CalibrationRecord::decode(yaml::write(tree).value(), file).value()->data.is_null());
  // Versions in any PEP 440 spelling, kept as written.
  tree["_metadata"]["calibration_algorithm"]["version"] = "1.2.3rc1";
  // The expected path must come from a record with the same version, as decode compares the folder
  // with the identity of what it read.
  auto versioned = r;
  versioned.calibration_algorithm_version = "1.2.3rc1";
  EXPECT_EQ(CalibrationRecord::decode(yaml::write(tree).value(), file_for(versioned))
                .value()
                ->calibration_algorithm_version,
            "1.2.3rc1");
  // A package that is no mapping is no package.
  CalibrationRecord bare = r;
  // Dropping the package changes the identity, so the folder must be the one of a record without a
  // package.
  bare.package_id.reset();
  bare.package_version.reset();
  for (const std::string package : {"null", "pkg", "[1]"}) {
    auto t = yaml::read(r.encode().value()).value();
    t["_metadata"]["package"] = yaml::read(package).value();
    auto d = CalibrationRecord::decode(yaml::write(t).value(), file_for(bare));
    ASSERT_TRUE(d.has_value()) << package << ": " << d.error().message();
    EXPECT_FALSE((*d)->package_id.has_value());
  }
  // The artifact in its list form, checked on disk at the end.
  CalibrationRecord with_artifact = r;
  const std::string bytes = "k: v\n";
  with_artifact.artifact = CalibrationArtifactMetadata{"artifacts/hand_system.yaml", "application/yaml",
                                                       "utf-8", digest::sha256_hex(bytes)};
  auto t = yaml::read(with_artifact.encode().value()).value();
  // The list carries the same four values as the map form, in the order path, media type,
  // encoding, digest.
  t["_metadata"]["artifact"] = json::Value::array(
      {"artifacts/hand_system.yaml", "application/yaml", "utf-8", digest::sha256_hex(bytes)});
  const fs::path artifact_file = file.parent_path() / "artifacts" / "hand_system.yaml";
  // The folder does not exist yet, so this error shows that the text itself was accepted and only
  // the look at the disk failed.
  EXPECT_EQ(CalibrationRecord::decode(yaml::write(t).value(), file).error().message(),
            "calibration store I/O failed: resolve path " + file.parent_path().string() +
                ": No such file or directory (os error 2)");
  // Writing the artifact also creates the record's folder, which the failed decode above could not
  // resolve. The record file itself is still not there.
  write(artifact_file, bytes);
  EXPECT_EQ(CalibrationRecord::decode(yaml::write(t).value(), file).value().value(), with_artifact);
}

}  // namespace
}  // namespace movra::algorithms
