// platform::DynamicLibrary over real files: the stand-in library, a file that
// is no library, relative and extensionless paths.

#include "platform/dynamic_library.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::hand::testing {
namespace {

namespace fs = std::filesystem;
using platform::DynamicLibrary;

// The major version is called through the looked-up pointer, so a symbol that resolves to the
// wrong place would show. The failed lookup must name the symbol it missed.
TEST(DynamicLibraryTest, LoadsByAbsolutePathAndLooksUpSymbols) {
  platform::testing::TemporaryFolder folder("dynlib");
  const auto pkg = make_stub_package(folder.path() / "pkg", stub_hand_spec());
  auto library = DynamicLibrary::open(pkg.library);
  ASSERT_TRUE(library.has_value()) << library.error();
  auto major = library->function<unsigned (*)()>("mh_abi_version_major");
  ASSERT_TRUE(major.has_value());
  EXPECT_EQ((*major)(), 2u);
  auto missing = library->symbol("mh_no_such_entry");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("mh_no_such_entry"), std::string::npos) << missing.error();
  // This symbol resolved a few lines earlier, so only the close can explain the failed lookup.
  library->close();
  EXPECT_FALSE(library->symbol("mh_abi_version_major").has_value());
}

TEST(DynamicLibraryTest, RefusesRelativePathsAndReportsTheLoaderText) {
  platform::testing::TemporaryFolder folder("dynlib");
  // The refusal holds no loader wording, so the whole text can be compared; a loader's own words
  // vary by platform, so below only the path is searched for.
  auto relative = DynamicLibrary::open("libmovra_hand.so");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), "library path libmovra_hand.so is not absolute");

  const fs::path text = folder.path() / "notes.so";
  // The unnamed stream closes at the end of the statement, so the text is written out before the
  // open.
  std::ofstream(text) << "not a library\n";
  auto bad = DynamicLibrary::open(text);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find(text.string()), std::string::npos) << bad.error();

  // No extension is added: the file loads under the name it has.
  const fs::path bare = folder.path() / "handlib";
  fs::copy_file(stub_library(StubVariant::NoPose), bare);
  auto loaded = DynamicLibrary::open(bare);
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
}

}  // namespace
}  // namespace movra::hand::testing
