/*
 * Checks package integrity against real files in temporary folders and compares the exact error
 * texts. Stub packages, each with one chosen corruption, are verified through their own manifest:
 * the entries and paths read from RELEASE_MANIFEST.json go to verify_package_integrity. Hand-built
 * trees then probe path spellings, sizes, digests, links and the set of files that must be
 * declared, and the path helpers are also called directly. Some tests keep adding files and links
 * to one tree, so the order of their steps matters.
 */
#include "algorithms/native_package/integrity/integrity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;
using hand::testing::Corruption;

using movra::platform::testing::read_file;

// Replaces the whole file and creates missing parent folders. Binary mode keeps the bytes on disk
// equal to `bytes`, so sizes and digests computed from them hold, and the temporary stream closes
// at the end of the statement, before anything reads the file.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Size and digest come from the bytes on disk at the time of the call, so the entry is correct
// until the file is written again.
ReleaseManifestFile entry_of(const fs::path& root, const std::string& path) {
  const std::string bytes = read_file(root / path);
  return {path, bytes.size(), digest::sha256_hex(bytes)};
}

// The release manifest's own entries and paths, read as the manifest reader
// reads them.
struct Manifest {
  std::vector<ReleaseManifestFile> files;
  std::string native_library;
  std::string resource_root;
};

// Compares nothing with the disk: a manifest with a wrong digest, a duplicate or an escaping path
// has to be readable here so that the verification step can be the one to refuse it.
Manifest read_manifest(const fs::path& root) {
  auto doc = json::parse_with_locations(read_file(root / "RELEASE_MANIFEST.json"));
  EXPECT_TRUE(doc.has_value());
  Manifest m;
  m.native_library = doc->value.at("native_library").get<std::string>();
  m.resource_root = doc->value.at("resource_root").get<std::string>();
  auto files = json::read_list(json::Node(*doc).member("files", doc->value.at("files")),
                               packages::read_release_manifest_file);
  EXPECT_TRUE(files.has_value()) << files.error().message();
  m.files = *files;
  return m;
}

class IntegrityTest : public testing::Test {
 protected:
  // Googletest builds a new fixture for each test, so tests never see each other's packages;
  // within one test the package name keeps them apart.
  platform::testing::TemporaryFolder folder_{"movra-integrity"};

  // Starts from the same recipe each time and changes only the corruption, so a different result
  // can be put down to it. Packages that must coexist in one test need different names.
  hand::testing::StubPackage stub(Corruption corruption, const std::string& name = "pkg") {
    auto recipe = hand::testing::stub_nocal_spec();
    recipe.corruption = corruption;
    return hand::testing::make_stub_package(folder_.path() / name, recipe);
  }

  // Reads the manifest from disk again on every call, so what a corruption did to the manifest
  // takes effect.
  static std::expected<void, std::string> verify(const fs::path& root) {
    const Manifest m = read_manifest(root);
    return verify_package_integrity(root, m.files, m.native_library, m.resource_root);
  }
};

TEST_F(IntegrityTest, EachCorruptionOfAStandInPackageGivesItsText) {
  const std::string library = "bin/libmovra_hand.so";
  // Measured on an intact package before the table is built, because the WrongSize text needs the
  // number. This relies on the stub library having the same size in each package.
  const auto library_size = [&] { return fs::file_size(stub(Corruption::None, "sized").library); }();
  struct Case {
    Corruption corruption;
    std::string message;  // "" passes; "{root}" stands for the package folder
  };
  // An uppercase digest passes, so hex case does not count, while a malformed digest gives the
  // same text as a wrong one. The duplicate is spelled with a backslash, which shows that
  // separators are unified before paths are compared.
  const Case cases[] = {
      {Corruption::None, ""},
      {Corruption::UppercaseDigest, ""},
      {Corruption::MissingFile,
       "integrity file resources/hands/stub.hand does not exist: No such file or directory (os error 2)"},
      {Corruption::WrongSize, "integrity file " + library + " has size " + std::to_string(library_size) +
                                  ", expected " + std::to_string(library_size + 1)},
      {Corruption::WrongDigest, "integrity file " + library + " failed SHA-256 validation"},
      {Corruption::MalformedDigest, "integrity file " + library + " failed SHA-256 validation"},
      {Corruption::UndeclaredFile,
       "package {root} does not declare required runtime integrity files: resources/hands/stub.hand"},
      {Corruption::SelfEntry, "RELEASE_MANIFEST.json cannot contain its own integrity digest"},
      {Corruption::DuplicateEntry, "duplicate integrity path bin\\libmovra_hand.so"},
      {Corruption::EscapingPath, "integrity file ../outside.txt must be a contained relative path"},
      {Corruption::DirectoryEntry, "integrity file resources/hands does not exist"},
      {Corruption::SymlinkInResources,
       "package path {root}/resources/linked.hand must not be a symbolic link"},
  };
  // Gives each case its own folder. It has already advanced when a failure prints it, so folder
  // case0 is reported as 1.
  int n = 0;
  for (const auto& c : cases) {
    const auto package = stub(c.corruption, "case" + std::to_string(n++));
    auto r = verify(package.root);
    if (c.message.empty()) {
      // The streamed error is evaluated only when the expectation fails, so it is not read from a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << n << ": " << r.error();
      continue;
    }
    std::string expected = c.message;
    // 6 is the length of "{root}". Only the first occurrence is replaced, which is enough because
    // no message holds two.
    if (auto at = expected.find("{root}"); at != std::string::npos)
      expected.replace(at, 6, package.root.string());
    // Must stop the test here: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), expected) << n;
  }
}

TEST_F(IntegrityTest, UndeclaredFilesAreAllListedSortedByComponents) {
  const auto package = stub(Corruption::None);
  const Manifest m = read_manifest(package.root);
  // Required: every file of bin/ and everything below resources/.
  std::vector<std::string> all;
  for (const auto& e : m.files) all.push_back(e.path);
  // Sorting by text matches the order by components for the stub's own paths; the end of this test
  // adds paths for which the two differ.
  std::sort(all.begin(), all.end());
  // With three or more required files, declaring only the library leaves at least two undeclared,
  // so the joined list below has a separator to check.
  ASSERT_GE(all.size(), 3u);
  std::string everything;
  for (const auto& p : all) everything += (everything.empty() ? "" : ", ") + p;
  const std::string head =
      "package " + package.root.string() + " does not declare required runtime integrity files: ";

  // No entries: the library and every other required file.
  EXPECT_EQ(verify_package_integrity(package.root, {}, m.native_library, m.resource_root).error(),
            head + everything);
  // Makes sure the library itself is among the listed files, so it is not exempt from needing an
  // entry.
  EXPECT_NE(everything.find(m.native_library), std::string::npos);

  // More required files than entries decides early, and still lists them all.
  const std::vector<ReleaseManifestFile> only_library{entry_of(package.root, m.native_library)};
  std::string rest;
  for (const auto& p : all) {
    if (p != m.native_library) rest += (rest.empty() ? "" : ", ") + p;
  }
  EXPECT_EQ(verify_package_integrity(package.root, only_library, m.native_library, m.resource_root).error(),
            head + rest);

  // As many entries as required files, one of them not required: the missing one is named.
  put(package.root / "docs" / "notes.txt", "n");
  // One entry is dropped and one added, so the counts still agree and only comparing the paths can
  // find the gap. With a single file missing, the manifest's own order does not matter.
  std::vector<ReleaseManifestFile> shifted(m.files.begin(), m.files.end() - 1);
  shifted.push_back(entry_of(package.root, "docs/notes.txt"));
  EXPECT_EQ(verify_package_integrity(package.root, shifted, m.native_library, m.resource_root).error(),
            head + m.files.back().path);

  // Sorted by components, not by text: "a/z" before "a-b/c" ('/' sorts above '-').
  put(package.root / "resources" / "a" / "z", "1");
  put(package.root / "resources" / "a-b" / "c", "2");
  // The full entry list is used again, so only the two new files are missing. docs/notes.txt is
  // still on disk but is not required, and so is not listed.
  EXPECT_EQ(verify_package_integrity(package.root, m.files, m.native_library, m.resource_root).error(),
            head + "resources/a/z, resources/a-b/c");
}

TEST_F(IntegrityTest, EntryPathsSizesAndDigests) {
  // Resolves links in the temporary folder's own path, so they cannot disturb the containment
  // checks or the expected texts. canonical needs an existing path, hence "mini" is appended
  // afterwards.
  const fs::path root = fs::canonical(folder_.path()) / "mini";
  put(root / "bin" / "lib.so", "library bytes");
  put(root / "res" / "a.txt", "resource");
  put(root / "RELEASE_MANIFEST.json", "{}");
  // An empty folder adds no required file, so the baseline still passes, yet it gives an entry
  // path that exists without being a file.
  fs::create_directories(root / "res" / "empty");
  const ReleaseManifestFile lib = entry_of(root, "bin/lib.so");
  const ReleaseManifestFile res = entry_of(root, "res/a.txt");
  // The two base entries are complete and correct, so any failure comes from `extra`, which is
  // appended after them.
  const auto check = [&](std::vector<ReleaseManifestFile> extra) {
    std::vector<ReleaseManifestFile> files{lib, res};
    files.insert(files.end(), extra.begin(), extra.end());
    return verify_package_integrity(root, files, "bin/lib.so", "res");
  };
  ASSERT_TRUE(check({}).has_value()) << check({}).error();

  // Works on a copy, leaving `lib` intact; size and digest stay those of lib.so, so the path is
  // the only thing that varies.
  const auto with_path = [](ReleaseManifestFile e, std::string path) {
    e.path = std::move(path);
    return e;
  };
  struct Case {
    ReleaseManifestFile entry;
    std::string message;
  };
  std::string upper = lib.sha256;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Repeated separators, inner "." parts and a trailing slash are dropped before comparing, so
  // "bin/./lib.so/" equals "bin/lib.so". Letter case counts, so "BIN/lib.so" is a missing file,
  // which needs a case-sensitive file system. The last case has a digest one character short and
  // still reports the duplicate, so duplicates are found before digests are checked.
  const Case cases[] = {
      {with_path(lib, "bin\\lib.so"), "duplicate integrity path bin\\lib.so"},
      {with_path(lib, "bin//lib.so"), "duplicate integrity path bin//lib.so"},
      {with_path(lib, "bin/./lib.so/"), "duplicate integrity path bin/./lib.so/"},
      {with_path(lib, "BIN/lib.so"),
       "integrity file BIN/lib.so does not exist: No such file or directory (os error 2)"},
      {with_path(lib, ""), "integrity file  must be a contained relative path"},
      {with_path(lib, "/abs"), "integrity file /abs must be a contained relative path"},
      {with_path(lib, "\\abs"), "integrity file \\abs must be a contained relative path"},
      {with_path(lib, "C:x"), "integrity file C:x must be a contained relative path"},
      {with_path(lib, "a/../b"), "integrity file a/../b must be a contained relative path"},
      {with_path(lib, "..\\x"), "integrity file ..\\x must be a contained relative path"},
      {with_path(lib, "./RELEASE_MANIFEST.json"),
       "integrity file ./RELEASE_MANIFEST.json must be a contained relative path"},
      {with_path(lib, "RELEASE_MANIFEST.json"),
       "RELEASE_MANIFEST.json cannot contain its own integrity digest"},
      {with_path(lib, "RELEASE_MANIFEST.json/"),
       "RELEASE_MANIFEST.json cannot contain its own integrity digest"},
      {with_path(lib, "res/empty"), "integrity file res/empty does not exist"},
      {{"bin/lib.so", lib.size, lib.sha256.substr(1)}, "duplicate integrity path bin/lib.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(check({c.entry}).error(), c.message) << c.entry.path;

  // Digest and size of a file declared once: the file is lib.so's twin.
  put(root / "bin" / "sub" / "twin.so", "library bytes");
  // A path of its own keeps the duplicate check from hiding the size and digest checks, while
  // equal bytes let lib.so's values be reused.
  const ReleaseManifestFile twin = with_path(lib, "bin/sub/twin.so");
  const auto twin_with = [&](std::uint64_t size, std::string sha) {
    return verify_package_integrity(
        root, std::vector{lib, res, ReleaseManifestFile{twin.path, size, std::move(sha)}}, "bin/lib.so",
        "res");
  };
  EXPECT_TRUE(twin_with(twin.size, upper).has_value());
  const std::string bad_digest = "integrity file bin/sub/twin.so failed SHA-256 validation";
  // A SHA-256 hex text has 64 digits. Tried here are 63, 65, 64 with a non-hex "g", and a
  // well-formed digest of other bytes; all four give one text.
  EXPECT_EQ(twin_with(twin.size, lib.sha256.substr(1)).error(), bad_digest);
  EXPECT_EQ(twin_with(twin.size, lib.sha256 + "0").error(), bad_digest);
  EXPECT_EQ(twin_with(twin.size, "g" + lib.sha256.substr(1)).error(), bad_digest);
  EXPECT_EQ(twin_with(twin.size, digest::sha256_hex("x")).error(), bad_digest);
  // Both size and digest are wrong and the size is reported, so it is checked first.
  EXPECT_EQ(twin_with(twin.size + 1, digest::sha256_hex("x")).error(),
            "integrity file bin/sub/twin.so has size " + std::to_string(twin.size) + ", expected " +
                std::to_string(twin.size + 1));
  // A file in a sub-folder of the library's folder needs no entry.
  EXPECT_TRUE(check({}).has_value());

  // A declared link that leads out of the package escapes it.
  put(folder_.path() / "outside.txt", "out");
  fs::create_symlink(folder_.path() / "outside.txt", root / "bin" / "sub" / "out.txt");
  // Size 3 and the digest fit the link's target, so leaving the package is the only reason to
  // fail.
  EXPECT_EQ(check({{"bin/sub/out.txt", 3, digest::sha256_hex("out")}}).error(),
            "integrity file bin/sub/out.txt escapes the package root");
  // A link directly in the library's folder fails even when undeclared.
  fs::create_symlink(root / "bin" / "lib.so", root / "bin" / "alias.so");
  // The link points to a regular file inside the package, so being a link is enough to fail. The
  // earlier link in bin/sub is not reported, as that sub-folder is not searched.
  EXPECT_EQ(check({}).error(),
            "package path " + (root / "bin" / "alias.so").string() + " must not be a symbolic link");
}

TEST_F(IntegrityTest, ALibraryAtTheTopMakesEveryTopLevelFileRequired) {
  const fs::path root = fs::canonical(folder_.path()) / "top";
  put(root / "lib.so", "library");
  put(root / "notes.txt", "notes");
  put(root / "RELEASE_MANIFEST.json", "{}");
  put(root / "res" / "deep" / "a.txt", "a");
  put(root / "other" / "b.txt", "b");  // neither in the library's folder nor below the resources
  const std::vector<ReleaseManifestFile> files{entry_of(root, "lib.so")};
  // The manifest lies in the library's folder too, but is not listed as undeclared.
  EXPECT_EQ(verify_package_integrity(root, files, "lib.so", "res").error(),
            "package " + root.string() +
                " does not declare required runtime integrity files: notes.txt, res/deep/a.txt");
  EXPECT_TRUE(verify_package_integrity(
                  root,
                  std::vector<ReleaseManifestFile>{entry_of(root, "lib.so"), entry_of(root, "notes.txt"),
                                                   entry_of(root, "res/deep/a.txt")},
                  "lib.so", "res")
                  .has_value());

  // An empty path stands for the package root, and false keeps the search to the files directly in
  // it: nothing from res or other appears, and the manifest is left out.
  auto top = collect_runtime_files(root, PackageRelativePath::parse(""), false);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top,
            (PackagePathSet{PackageRelativePath::parse("lib.so"), PackageRelativePath::parse("notes.txt")}));
  // A link deep below the resource root fails though nothing declares it.
  fs::create_symlink(root / "notes.txt", root / "res" / "deep" / "link.txt");
  // The same incomplete entries gave the undeclared text above; now the link is reported instead,
  // so links are refused before missing entries are.
  EXPECT_EQ(verify_package_integrity(root, files, "lib.so", "res").error(),
            "package path " + (root / "res" / "deep" / "link.txt").string() + " must not be a symbolic link");
  // A missing start folder is an error, not an empty set.
  EXPECT_EQ(collect_runtime_files(root, PackageRelativePath::parse("missing"), true).error(),
            "failed to inspect package directory " + (root / "missing").string() +
                ": No such file or directory (os error 2)");
}

TEST(PackagePaths, ContainedRelativePathsAndResolution) {
  // Only a single letter before a colon counts as a drive, so "1:x" and "ab:c" pass. A "." part is
  // accepted after the first component but not as the first one.
  for (const char* ok :
       {"a", "a/b", "a\\b", "a//b", "a/", "a/./b", "a/.", "1:x", "ab:c", ".hidden", "a..b"}) {
    EXPECT_TRUE(validate_contained_relative_path(ok, "native library").has_value()) << ok;
  }
  // Backslash forms are refused on every platform, and the message repeats the path exactly as it
  // was given.
  for (const char* bad : {"", "/a", "\\a", "\\\\server\\share\\a", "C:x", "c:\\x", "z:", ".", "./a", ".\\a",
                          "..", "a/..", "a\\..\\b", "a/../b"}) {
    EXPECT_EQ(validate_contained_relative_path(bad, "resource root").error(),
              "resource root " + std::string(bad) + " must be a contained relative path")
        << bad;
  }

  platform::testing::TemporaryFolder folder("movra-package-path");
  const fs::path root = fs::canonical(folder.path()) / "pkg";
  put(root / "bin" / "lib.so", "x");
  fs::create_directory(folder.path() / "elsewhere");
  fs::create_directory_symlink(folder.path() / "elsewhere", root / "res");
  EXPECT_EQ(resolve_package_path(root, "bin\\lib.so", "native library"), root / "bin" / "lib.so");
  EXPECT_EQ(resolve_package_path(root, "bin/none.so", "native library").error(),
            "native library bin/none.so does not exist: No such file or directory (os error 2)");
  // The name is acceptable as text; it fails because the link resolves to a folder outside the
  // root.
  EXPECT_EQ(resolve_package_path(root, "res", "resource root").error(),
            "resource root res escapes the package root");
  // "../pkg" would lead back to the root itself, yet any ".." part is refused from the text alone.
  EXPECT_EQ(resolve_package_path(root, "../pkg", "resource root").error(),
            "resource root ../pkg must be a contained relative path");
}

}  // namespace
}  // namespace movra::algorithms
