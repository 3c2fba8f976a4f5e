/*
 * Builds packages with PackageBuilder, puts them on disk and checks what validation concludes: an
 * exact refusal kind and text, or a catalog record. Most cases go through install_check, which
 * zips and extracts the package and then locates its manifest twice, once with the lengths and
 * digests taken during extraction and once from the disk alone, and demands the same verdict.
 * Cases with links or special files write a plain tree and call validate_release_manifest on it.
 * The fixture numbers its folders from one counter, so a test can set up many packages without
 * overlap. The last tests cover the hashing and folder-listing helpers and the store tool.
 */
#include "algorithm-packages/package/validation.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/package/release_manifest.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "algorithm-packages/zip/extract.hpp"
#include "core/digest/sha256.hpp"
#include "platform/clock.hpp"
#include "platform/platform_info.hpp"
#include "platform/testing/special_files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using testing::PackageBuilder;
using Kind = AlgorithmPackageErrorKind;

// Holds the wall clock at a chosen nanosecond value so that the install time in a record can be
// compared exactly. It takes effect through platform::ScopedClockOverride.
class FixedWallClock : public platform::ClockSource {
 public:
  explicit FixedWallClock(std::int64_t ns) : ns_(ns) {}
  double monotonic_seconds() const override { return 1.0; }
  std::int64_t wall_clock_unix_ns() const override { return ns_; }

 private:
  std::int64_t ns_;
};

// What a validation concluded: the refusal, or the digests of the record.
std::string verdict(const std::expected<VerifiedPackage, AlgorithmPackageError>& r) {
  // On success both digests are returned, so two equal verdicts mean the same manifest and the
  // same package contents. The install time is left out because two checks of one package may fall
  // in different milliseconds.
  if (!r) return std::string(as_str(r.error().kind())) + ": " + r.error().message();
  return r->record.manifest_digest + " " + r->record.object_digest;
}

// Changes only the case of the first letter, giving a platform name that must be refused if the
// comparison is case-sensitive. The text must not be empty, since out[0] is written. The cast to
// unsigned char is needed because toupper is undefined for negative values other than EOF.
std::string capitalized(std::string_view text) {
  std::string out(text);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Owns the temporary folder in which its helpers create packages. Call install_check for a
// complete install, extract when the test needs written_ itself, and tree when the package must be
// altered on disk before it is checked.
class Validation : public ::testing::Test {
 protected:
  // Writes the package as a real ZIP, extracts it into a fresh folder and
  // locates its manifest there, as an install does: with the lengths and
  // digests the extraction took as it wrote the files. Reading every
  // declared file from the disk instead must come to the same verdict.
  std::expected<VerifiedPackage, AlgorithmPackageError> install_check(const PackageBuilder& b) {
    const fs::path into = extract(b);
    auto from_disk = locate_release_manifest(into);
    // Moving hands over the record of this one extraction and leaves written_ without a dependable
    // value, so a test that inspects written_ has to call extract directly.
    auto checked = locate_release_manifest(into, std::move(written_));
    EXPECT_EQ(verdict(checked), verdict(from_disk));
    return checked;
  }

  // The package as a real ZIP extracted into a fresh folder, whose written
  // files go to written_.
  fs::path extract(const PackageBuilder& b) {
    // The counter goes up once here and is reused for the folder below, so p3.zip is extracted
    // into x3. A new number each time keeps files of an earlier package out of the next one.
    const fs::path zip = tmp_.path() / ("p" + std::to_string(++count_) + ".zip");
    const fs::path into = tmp_.path() / ("x" + std::to_string(count_));
    b.write_zip(zip);
    fs::create_directories(into);
    // Drops what an earlier extraction left behind, or the unspecified state after the move in
    // install_check, so that the map describes this archive only.
    written_.clear();
    auto extracted = zip::extract_package_zip(zip, into, {}, &written_);
    EXPECT_TRUE(extracted.has_value()) << extracted.error().message();
    return into;
  }

  // Writes the package as a tree (for what an archive cannot carry).
  fs::path tree(const PackageBuilder& b) {
    // Shares the counter with extract but uses another prefix, so the two kinds of folder cannot
    // collide.
    const fs::path into = tmp_.path() / ("t" + std::to_string(++count_));
    fs::create_directories(into);
    return b.write_tree(into);
  }

  platform::testing::TemporaryFolder tmp_;
  int count_ = 0;
  // Filled by extract. Its keys are path components counted from the extraction folder, so they
  // include a top folder if the package has one.
  zip::WrittenFiles written_;
};

// Like verdict, but with a fixed word for success, which suits tables that care only about
// acceptance. It also checks that a refusal names no source file.
std::string outcome(const std::expected<VerifiedPackage, AlgorithmPackageError>& r) {
  if (r) return "(verified)";
  EXPECT_FALSE(r.error().source_file().has_value());
  return std::string(as_str(r.error().kind())) + ": " + r.error().message();
}

// The cases follow the order of the checks: archive layout, manifest syntax and conversion,
// identity, compatibility, paths, runtime roots, declared files, and last the files nobody
// declared. A case normally breaks one thing in a good package, so the checks before it pass and
// the expected text comes from the one it names.
TEST_F(Validation, EveryRefusalInOrderWithItsKindAndText) {
  const auto standard = [] { return PackageBuilder::standard(); };
  // The returned function runs after `set` has returned, so it must capture by value; a reference
  // to the parameters would dangle.
  const auto set = [](const char* key, json::Value v) {
    return [key, v](PackageBuilder& b) { b.manifest()[key] = v; };
  };
  const auto native = [](const char* path) {
    return [path](PackageBuilder& b) { b.manifest()["native_library"] = path; };
  };
  // Lists a file in the manifest only; the "declared file missing" case depends on nothing being
  // written for it.
  const auto declare = [](const char* path, const char* content) {
    return [path, content](PackageBuilder& b) { b.declare(path, content); };
  };
  // The literal is split because a hex escape takes as many hex digits as follow: written as one
  // string, the E of ELF would be read as part of \x7f.
  const std::string sha = digest::sha256_hex(
      "\x7f"
      "ELF stand-in native library");
  const auto set_sha = [](std::string value) {
    return [value](PackageBuilder& b) { b.manifest()["files"][0]["sha256"] = value; };
  };
  // A fresh builder is passed to `change`, which may edit it or replace it completely. `name` is
  // used only to label a failure.
  const struct {
    const char* name;
    std::function<void(PackageBuilder&)> change;
    std::string expected;
  } cases[] = {
      {"manifest two levels deep",
       [](PackageBuilder& b) {
         // Starts from an empty builder so that `top` is the only entry at the top level. The
         // layout is then acceptable, but the manifest lies one folder too deep and is not found.
         b = PackageBuilder();
         b.manifest_at("top/inner/RELEASE_MANIFEST.json");
       },
       "InvalidArchive: ZIP contains no package release manifest"},
      {"a sibling of the top folder",
       [](PackageBuilder& b) {
         // The same deep manifest, but the sibling file means there is no single top folder any
         // more, and this is reported instead of the missing manifest.
         b = PackageBuilder();
         b.manifest_at("top/inner/RELEASE_MANIFEST.json").undeclared_file("sibling.txt", "s");
       },
       "InvalidArchive: ZIP must contain a manifest at root or one unique top-level package directory"},
      {"a top folder beside a file, manifest inside",
       [](PackageBuilder& b) {
         // Even a manifest directly inside `top` does not help: without one at the root, the top
         // folder must stand alone.
         b = PackageBuilder();
         b.manifest_at("top/RELEASE_MANIFEST.json").undeclared_file("sibling.txt", "s");
       },
       "InvalidArchive: ZIP must contain a manifest at root or one unique top-level package directory"},
      {"no manifest", [](PackageBuilder& b) { b.manifest_at(""); },
       "InvalidArchive: ZIP must contain exactly one package release manifest"},
      {"two manifests",
       [](PackageBuilder& b) { b.undeclared_file("resources/deep/RELEASE_MANIFEST.json", "{}"); },
       "InvalidArchive: ZIP must contain exactly one package release manifest"},
      {"syntax", [](PackageBuilder& b) { b.manifest_text("{\"schema_version\": 1,}"); },
       "InvalidManifest: invalid release manifest JSON: trailing comma at line 1 column 22"},
      {"conversion", [](PackageBuilder& b) { b.manifest()["abi_version"]["patch"] = 1; },
       "InvalidManifest: invalid release manifest: unknown field `patch`, expected `major` or `minor`"},
      {"schema 2", set("schema_version", 2), "InvalidManifest: unsupported release manifest identity"},
      {"id -a", set("package_id", "-a"), "InvalidManifest: unsupported release manifest identity"},
      {"id a b", set("package_id", "a b"), "InvalidManifest: unsupported release manifest identity"},
      {"empty id", set("package_id", ""), "InvalidManifest: unsupported release manifest identity"},
      {"private package", set("package_id", "movra_hand.dynamic_openxr_hand"),
       "InvalidManifest: the SDK-private skeleton package is not accepted by public package management"},
      {"version 01.2.3", set("package_version", "01.2.3"),
       "InvalidManifest: invalid package SemVer: invalid leading zero in major version number"},
      {"version v1", set("package_version", "v1.0.0"),
       "InvalidManifest: invalid package SemVer: unexpected character 'v' while parsing major version "
       "number"},
      {"platform", set("platform", capitalized(platform::kPackagePlatform)),
       "IncompatiblePackage: package platform or architecture is incompatible with this SDK"},
      {"architecture", set("architecture", std::string(platform::kPackageArchitecture) + "_"),
       "IncompatiblePackage: package platform or architecture is incompatible with this SDK"},
      {"ABI family text", set("abi_family", "-hand"), "InvalidManifest: manifest ABI family is invalid"},
      {"ABI family other", set("abi_family", "other"),
       "IncompatiblePackage: package ABI other 2.0 is not supported by this SDK"},
      {"ABI 3.0", set("abi_version", {{"major", 3}, {"minor", 0}}),
       "IncompatiblePackage: package ABI movra_hand 3.0 is not supported by this SDK"},
      {"native ../x.so", native("../x.so"),
       "InvalidManifest: native library must be a contained relative path"},
      {"native ./x.so", native("./x.so"),
       "InvalidManifest: native library must be a contained relative path"},
      {"native C:x.so", native("C:x.so"),
       "InvalidManifest: native library must be a contained relative path"},
      {"native bin\\x.so", native("bin\\x.so"),
       "InvalidManifest: native library must be a contained relative path"},
      {"native empty", native(""), "InvalidManifest: native library must be a contained relative path"},
      {"native /x.so", native("/x.so"), "InvalidManifest: native library must be a contained relative path"},
      {"native aux.so", native("lib/aux.so"),
       "InvalidManifest: native library must be a contained relative path"},
      {"resource root ..", set("resource_root", "res/.."),
       "InvalidManifest: resource root must be a contained relative path"},
      {"native library absent", native("lib/other.so"),
       "IntegrityMismatch: required runtime roots are incomplete"},
      {"native library a folder", native("lib"), "IntegrityMismatch: required runtime roots are incomplete"},
      {"resource root a file", set("resource_root", "resources/model.json"),
       "IntegrityMismatch: required runtime roots are incomplete"},
      {"resource root absent", set("resource_root", "nothing"),
       "IntegrityMismatch: required runtime roots are incomplete"},
      {"integrity path ..", declare("docs/../x", "x"),
       "InvalidManifest: integrity file must be a contained relative path"},
      {"manifest declared", declare("RELEASE_MANIFEST.json", "x"),
       "InvalidManifest: manifest contains a duplicate or self integrity path"},
      {"declared twice",
       declare("lib/libhand.so",
               "\x7f"
               "ELF stand-in native library"),
       "InvalidManifest: manifest contains a duplicate or self integrity path"},
      {"declared twice, once with //",
       [](PackageBuilder& b) {
         // Adds a second entry for the same library with a doubled slash in its path. It counts as
         // a duplicate because paths are compared by their components, not by their spelling.
         b.manifest()["files"].push_back(b.manifest()["files"][0]);
         b.manifest()["files"][1]["path"] = "lib//libhand.so";
       },
       "InvalidManifest: manifest contains a duplicate or self integrity path"},
      {"Lib/a.so beside lib/b.so",
       [](PackageBuilder& b) {
         // Folded alike, but not one NFC form: one of them cannot be on a
         // case-insensitive disk beside the other.
         b.file("lib/b.so", "b").declare("Lib/a.so", "a");
       },
       "InvalidManifest: manifest contains a duplicate or self integrity path"},
      {"declared file missing", declare("docs/gone.txt", ""),
       "IntegrityMismatch: a declared integrity file is missing"},
      {"declared path a folder",
       [](PackageBuilder& b) {
         // The folder really exists, so the entry fails for what it is and not for being absent.
         b.directory("docs");
         b.manifest()["files"].push_back({{"path", "docs"}, {"size", 0}, {"sha256", ""}});
       },
       "IntegrityMismatch: a declared integrity path is not a regular file"},
      {"sha256 63 digits", set_sha(sha.substr(1)),
       "IntegrityMismatch: a declared integrity file differs from its manifest"},
      {"sha256 65 digits", set_sha(sha + "0"),
       "IntegrityMismatch: a declared integrity file differs from its manifest"},
      {"sha256 not hex", set_sha("g" + sha.substr(1)),
       "IntegrityMismatch: a declared integrity file differs from its manifest"},
      {"sha256 of other bytes", set_sha(digest::sha256_hex("other")),
       "IntegrityMismatch: a declared integrity file differs from its manifest"},
      {"size", [](PackageBuilder& b) { b.manifest()["files"][0]["size"] = 1; },
       "IntegrityMismatch: a declared integrity file differs from its manifest"},
      {"undeclared beside the native library",
       [](PackageBuilder& b) { b.undeclared_file("lib/extra.so", "e"); },
       "IntegrityMismatch: manifest does not declare every required runtime integrity file"},
      {"undeclared deep in the resources",
       [](PackageBuilder& b) { b.undeclared_file("resources/a/b/c.bin", "c"); },
       "IntegrityMismatch: manifest does not declare every required runtime integrity file"},
      {"native library at the root, a file beside it",
       [](PackageBuilder& b) {
         // With the library at the package root, the root is the folder whose files must all be
         // declared, so notes.txt is refused. In the standard layout the same file would lie
         // outside the runtime trees. The manifest itself is exempt, since declaring it is refused
         // as a self path.
         b = PackageBuilder("hand.demo", "1.0.0", "libhand.so", "resources");
         b.file("libhand.so", "l").directory("resources").undeclared_file("notes.txt", "n");
       },
       "IntegrityMismatch: manifest does not declare every required runtime integrity file"},
  };
  for (const auto& c : cases) {
    // The changes are made on a new standard package each time, so no case inherits the damage of
    // the one before.
    PackageBuilder b = standard();
    c.change(b);
    EXPECT_EQ(outcome(install_check(b)), c.expected) << c.name;
  }
}

// The declared files an extraction wrote are checked against the lengths and
// digests it took from their bytes, below a top folder too, and only those:
// a record that disagrees with the manifest fails the package although the
// disk agrees, and a declared file the record lacks is still read.
TEST_F(Validation, DeclaredFilesTheExtractionWroteAreCheckedByItsRecord) {
  // The second round puts the package below a folder, where the manifest's paths and the keys of
  // the extraction record no longer start from the same place.
  for (const char* top : {"", "top"}) {
    SCOPED_TRACE(top);
    PackageBuilder b = PackageBuilder::standard();
    if (*top != '\0') b.top(top);
    const std::vector<std::string> prefix =
        *top != '\0' ? std::vector<std::string>{top} : std::vector<std::string>{};
    // Turns a path relative to the package into a key of the record by putting the top folder in
    // front: lib/libhand.so becomes {"top", "lib", "libhand.so"} in the second round.
    const auto key = [&](std::vector<std::string> path) {
      path.insert(path.begin(), prefix.begin(), prefix.end());
      return path;
    };
    const fs::path into = extract(b);
    // Confirms that the key is spelled as the extraction spells it. Otherwise the lookups below
    // would add a new entry instead of changing the real one, and the false record would go
    // unnoticed.
    ASSERT_EQ(written_.count(key({"lib", "libhand.so"})), 1U);
    zip::WrittenFiles lying = written_;
    // The file on disk still matches the manifest, so this refusal can come only from the record
    // being used in place of the disk.
    lying[key({"lib", "libhand.so"})].sha256 = digest::sha256_hex("other bytes");
    EXPECT_EQ(verdict(locate_release_manifest(into, lying)),
              "IntegrityMismatch: a declared integrity file differs from its manifest");
    // Starts again from the true record, so that the wrong size is the only difference.
    lying = written_;
    lying[key({"resources", "model.json"})].size += 1;
    EXPECT_EQ(verdict(locate_release_manifest(into, lying)),
              "IntegrityMismatch: a declared integrity file differs from its manifest");
    zip::WrittenFiles partial = written_;
    // Without its entry the file has to be read from disk, which must give the same verdict as
    // having no record at all.
    partial.erase(key({"resources", "model.json"}));
    EXPECT_EQ(verdict(locate_release_manifest(into, partial)), verdict(locate_release_manifest(into)));
    // Equal verdicts could also be two equal refusals, so success is checked on its own.
    EXPECT_TRUE(locate_release_manifest(into, partial).has_value());
  }
}

// These cases mark the permitted side of the limits tested above. Undeclared files are tolerated
// outside the resource tree and the library's own folder, and the library's subfolders do not
// count as its folder.
TEST_F(Validation, AcceptedVariants) {
  const struct {
    const char* name;
    std::function<void(PackageBuilder&)> change;
  } cases[] = {
      {"as built", [](PackageBuilder&) {}},
      {"under one top folder", [](PackageBuilder& b) { b.top("hand-1.0.0"); }},
      {"other entries beside a root manifest",
       [](PackageBuilder& b) { b.undeclared_file("docs/readme.txt", "r"); }},
      {"a lower-case release_manifest.json is not counted",
       [](PackageBuilder& b) { b.undeclared_file("docs/release_manifest.json", "{}"); }},
      {"id A1._-z", [](PackageBuilder& b) { b.manifest()["package_id"] = "A1._-z"; }},
      {"version 1.2.3-rc.1+build.5",
       [](PackageBuilder& b) { b.manifest()["package_version"] = "1.2.3-rc.1+build.5"; }},
      {"ABI 2.7", [](PackageBuilder& b) { b.manifest()["abi_version"]["minor"] = 7; }},
      {"native bin/./x.so",
       [](PackageBuilder& b) {
         // A `.` inside the path is dropped when components are compared, so this matches the
         // declared bin/x.so. A leading one, as in ./x.so, is refused above.
         b.file("bin/x.so", "x");
         b.manifest()["native_library"] = "bin/./x.so";
       }},
      {"native bin//x.so, declared bin/x.so",
       [](PackageBuilder& b) {
         b.file("bin/x.so", "x");
         b.manifest()["native_library"] = "bin//x.so";
       }},
      {"upper-case sha256",
       [](PackageBuilder& b) {
         // Upper-cases the hex digits; the decimal digits stay as they are. The digest must match
         // whatever the case of its letters.
         std::string s = b.manifest()["files"][0]["sha256"];
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         b.manifest()["files"][0]["sha256"] = s;
       }},
      {"undeclared in a sibling folder",
       [](PackageBuilder& b) { b.undeclared_file("docs/licence.txt", "l"); }},
      {"undeclared in a subfolder of the native library's",
       [](PackageBuilder& b) { b.undeclared_file("lib/debug/libhand.so.dbg", "d"); }},
      {"declared outside the runtime trees", [](PackageBuilder& b) { b.file("docs/licence.txt", "l"); }},
      {"empty resource root",
       [](PackageBuilder& b) {
         // The resource root must exist as a folder but may be empty, so only the library needs to
         // be declared.
         b = PackageBuilder();
         b.file("lib/libhand.so", "l").directory("resources");
       }},
      {"unknown members",
       [](PackageBuilder& b) {
         b.manifest()["notes"] = {1, 2};
         b.manifest()["files"][0]["mode"] = "0755";
       }},
  };
  for (const auto& c : cases) {
    PackageBuilder b = PackageBuilder::standard();
    c.change(b);
    // Acceptance is required both with the extraction record and from the disk alone, because
    // install_check compares the two.
    EXPECT_EQ(outcome(install_check(b)), "(verified)") << c.name;
  }
}

// The platform and the ABI are both made unsuitable. With the checks on, the platform is reported
// first; with them off, the package verifies and the record carries the foreign values exactly as
// the manifest gives them.
TEST_F(Validation, CompatibilityChecksOnlyWhenAsked) {
  PackageBuilder b = PackageBuilder::standard();
  b.manifest()["platform"] = capitalized(platform::kPackagePlatform);
  b.manifest()["abi_family"] = "other";
  b.manifest()["abi_version"] = {{"major", 9}, {"minor", 1}};
  const fs::path root = tree(b);
  EXPECT_EQ(outcome(validate_release_manifest(root, true)),
            "IncompatiblePackage: package platform or architecture is incompatible with this SDK");
  auto clear = validate_release_manifest(root, false);
  ASSERT_TRUE(clear.has_value()) << clear.error().message();
  EXPECT_EQ(clear->record.platform, capitalized(platform::kPackagePlatform));
  EXPECT_EQ(clear->record.abi_family, "other");
  EXPECT_EQ(clear->record.abi_version_major, 9u);
}

TEST_F(Validation, GoodPackageGivesItsRecord) {
  PackageBuilder b = PackageBuilder::standard("hand.demo", "1.2.3-rc.1");
  b.manifest()["abi_version"]["minor"] = 4;
  // 1'700'000'000'123'456'789 ns divided by 1'000'000 gives 1'700'000'000'123 ms; the remaining
  // 456'789 ns are cut off, as the last check of the record expects.
  const FixedWallClock clock(1'700'000'000'123'456'789);
  // Declared after the clock, so it is destroyed first and the override ends while the clock still
  // exists. It has to be in place before install_check, which stamps the record.
  const platform::ScopedClockOverride fixed(clock);
  auto v = install_check(b.top("pkg"));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The root is the folder that holds the manifest, here `pkg`, and not the folder the archive was
  // extracted into. The object digest below is computed over the same folder.
  EXPECT_EQ(v->root.filename(), "pkg");
  const CatalogRecord& r = v->record;
  EXPECT_EQ(r.package_id, "hand.demo");
  EXPECT_EQ(r.package_version, "1.2.3-rc.1");
  EXPECT_EQ(r.platform, platform::kPackagePlatform);
  EXPECT_EQ(r.arch, platform::kPackageArchitecture);
  EXPECT_EQ(r.abi_family, "movra_hand");
  EXPECT_EQ(r.abi_version_major, 2u);
  EXPECT_EQ(r.abi_version_minor, 4u);
  // Recomputed from the bytes the builder produced, so the digest in the record must match the
  // manifest that went into the archive.
  EXPECT_EQ(r.manifest_digest, manifest_digest(parse_release_manifest(b.manifest_bytes())->document).value());
  EXPECT_EQ(r.object_digest, compute_object_digest(v->root).value());
  EXPECT_TRUE(r.installed_at_unix_ms == 1'700'000'000'123u);

  // A clock before 1970 records 0.
  const FixedWallClock early(-5'000'000);
  // This override is placed while the first is still active, and the newer one must win for the
  // next check to see the early clock.
  const platform::ScopedClockOverride before(early);
  EXPECT_TRUE(validate_release_manifest(v->root, true)->record.installed_at_unix_ms == 0u);
}

TEST_F(Validation, UnknownMemberChangesTheManifestDigestNotTheIdentity) {
  PackageBuilder plain = PackageBuilder::standard();
  PackageBuilder noted = PackageBuilder::standard();
  noted.manifest()["notes"] = "built on a Tuesday";
  PackageBuilder reformatted = PackageBuilder::standard();
  // Writes the same JSON value in compact form. Only the layout of the file changes, which sets
  // this package apart from `noted`, whose document has a further member.
  reformatted.manifest_text(json::to_compact(reformatted.manifest()));
  auto a = install_check(plain);
  auto b = install_check(noted);
  auto c = install_check(reformatted);
  // The results are dereferenced below, so the test stops here unless each of them holds a
  // package.
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->record.manifest_digest, b->record.manifest_digest);
  EXPECT_EQ(a->record.release_key(), b->record.release_key());
  EXPECT_EQ(a->record.abi_family, b->record.abi_family);
  // The manifest file is part of the tree, so its bytes also move the
  // object digest; whitespace alone leaves the manifest digest.
  EXPECT_NE(a->record.object_digest, b->record.object_digest);
  EXPECT_EQ(a->record.manifest_digest, c->record.manifest_digest);
  EXPECT_NE(a->record.object_digest, c->record.object_digest);
}

TEST_F(Validation, RuntimeTreesRefuseLinksAndSpecialFiles) {
  const PackageBuilder b = PackageBuilder::standard();
  const struct {
    const char* name;
    // Receives the package root after the tree is written and adds what the case needs directly on
    // disk.
    std::function<void(const fs::path&)> plant;
    std::string expected;
  } cases[] = {
      {"link beside the native library",
       [](const fs::path& r) { fs::create_symlink(r / "lib/libhand.so", r / "lib/alias.so"); },
       "IntegrityMismatch: runtime tree contains a symbolic link"},
      {"link deep in the resources",
       [](const fs::path& r) {
         // The link leads to an existing folder outside the package. It must be refused as a link
         // and not followed into that folder.
         fs::create_directories(r / "resources/a");
         fs::create_symlink("/etc", r / "resources/a/etc");
       },
       "IntegrityMismatch: runtime tree contains a symbolic link"},
      {"FIFO in the resources", [](const fs::path& r) { platform::testing::make_fifo(r / "resources/pipe"); },
       "IntegrityMismatch: runtime tree contains a special file"},
      {"link elsewhere: the object digest refuses it",
       [](const fs::path& r) {
         // `docs` is neither the library's folder nor below the resource root, so the walk of the
         // runtime trees does not meet this link. The object digest covers the whole package and
         // refuses it, with its own wording.
         fs::create_directories(r / "docs");
         fs::create_symlink("../lib", r / "docs/lib");
       },
       "IntegrityMismatch: package object contains a symbolic link"},
      {"manifest is a link",
       [](const fs::path& r) {
         // The link leads to the real manifest under another name, so the content behind it is
         // good; the refusal is about the link alone.
         fs::rename(r / "RELEASE_MANIFEST.json", r / "real.json");
         fs::create_symlink("real.json", r / "RELEASE_MANIFEST.json");
       },
       "IoError: read release manifest: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, because plant changes it on disk.
    const fs::path root = tree(b);
    c.plant(root);
    EXPECT_EQ(outcome(validate_release_manifest(root, true)), c.expected) << c.name;
  }

  // A declared file that is a FIFO is refused by kind, never opened.
  PackageBuilder fifo = PackageBuilder::standard();
  // The entry is added to the manifest by hand because the builder writes ordinary files; the pipe
  // itself is made after the tree exists. It lies in `docs`, outside the runtime trees, so only
  // the check of declared files can refuse it.
  fifo.manifest()["files"].push_back(
      {{"path", "docs/pipe"}, {"size", 0}, {"sha256", digest::sha256_hex("")}});
  const fs::path root = tree(fifo);
  fs::create_directories(root / "docs");
  // Opening a pipe for reading normally blocks until a writer appears, so a check that opened it
  // before looking at its kind could hang here.
  platform::testing::make_fifo(root / "docs/pipe");
  EXPECT_EQ(outcome(validate_release_manifest(root, true)),
            "IntegrityMismatch: a declared integrity path is not a regular file");
}

TEST_F(Validation, IntegrityFilesAreStreamed) {
  const fs::path path = tmp_.path() / "big.bin";
  // Three blocks of 65536 bytes and 17 more, 196625 in total, so the content spans several blocks
  // and ends in a partial one.
  std::string content(65536 * 3 + 17, '\0');
  // The pattern repeats every 251 bytes, and 65536 leaves a remainder of 25 when divided by 251,
  // so neighbouring blocks differ. A block that is skipped, repeated or swapped therefore changes
  // the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  { std::ofstream(path, std::ios::binary) << content; }
  auto h = hash_integrity_file(path);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size, content.size());
  EXPECT_EQ(h->sha256, digest::sha256_hex(content));
  { std::ofstream(tmp_.path() / "empty.bin", std::ios::binary); }
  // An empty file is no error: it has the digest of zero bytes.
  EXPECT_EQ(hash_integrity_file(tmp_.path() / "empty.bin")->sha256, digest::sha256_hex(""));
  EXPECT_EQ(hash_integrity_file(tmp_.path() / "none").error().message(),
            "read integrity file: No such file or directory (os error 2)");
}

TEST_F(Validation, RuntimeFilesInPathOrder) {
  // The library sits at the package root and the resources in `r`, so one tree serves both ways of
  // listing: a single folder, and a folder with its subfolders.
  PackageBuilder b("hand.demo", "1.0.0", "libhand.so", "r");
  b.file("libhand.so", "l").file("a-b", "1").file("r/a/b", "2").file("r/a.txt", "3").file("r/a-b", "4");
  const fs::path root = tree(b);
  // Passing false keeps the listing to the folder itself, so nothing below `r` appears although
  // `r` lies in the root.
  auto top = collect_runtime_files(root, "", false);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, (RuntimeFileSet{{"a-b"}, {"libhand.so"}}));  // the manifest passed over
  auto res = collect_runtime_files(root, "r", true);
  ASSERT_TRUE(res.has_value());
  // Copied into a vector because an expected set would be sorted by the same rule as the result
  // and so could not reveal a wrong order.
  std::vector<PathComponents> order(res->begin(), res->end());
  // Order goes component by component: r/a/b comes first because the component `a` is a prefix of
  // `a-b`. As plain text r/a-b would come first, since `-` (0x2d) sorts before `/` (0x2f).
  EXPECT_EQ(order, (std::vector<PathComponents>{{"r", "a", "b"}, {"r", "a-b"}, {"r", "a.txt"}}));
  // A folder that does not exist is an error, not an empty set.
  EXPECT_EQ(collect_runtime_files(root, "gone", true).error().message(),
            "inspect runtime directory: No such file or directory (os error 2)");
}

#ifdef MOVRA_STORE_TOOL
TEST_F(Validation, StoreToolMakesAPackageThatVerifies) {
  const fs::path zip = tmp_.path() / "made.zip";
  const fs::path err = tmp_.path() / "stderr.txt";
  const auto run = [&](const std::string& arguments) {
    // The command goes through a shell, so the paths are put in single quotes. The arguments are
    // not quoted, so that they split into separate words. The tool's error output goes to a file
    // and stays out of the test log.
    const std::string command = "'" MOVRA_STORE_TOOL "' make-package '" + zip.string() + "' " + arguments +
                                " 2>'" + err.string() + "'";
    return std::system(command.c_str());
  };
  // A status of 0 means that the shell ran and the tool reported success.
  ASSERT_EQ(run("--id tool.made --version 2.1.0-beta.1 --top tool-made"), 0);
  const fs::path into = tmp_.path() / "made";
  fs::create_directories(into);
  ASSERT_TRUE(zip::extract_package_zip(zip, into).has_value());
  EXPECT_TRUE(fs::is_directory(into / "tool-made"));
  // No extraction record is passed, so the declared files are read back from the disk.
  auto v = locate_release_manifest(into);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->record.package_id, "tool.made");
  EXPECT_EQ(v->record.package_version, "2.1.0-beta.1");
  // An incomplete set of arguments must end with a status other than 0.
  EXPECT_NE(run("--id only"), 0);
}
#endif

}  // namespace
}  // namespace movra::packages
