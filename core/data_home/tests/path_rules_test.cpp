// Lexical path rules of both styles; the Windows rules run on every build so
// a data home written for either platform is checked here.

#include "core/data_home/path_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace movra {
namespace {

// Checks the rules for normalizing, classifying and joining paths as pure text, with the style
// passed to each call. Table rows pair an input with the exact result and do not depend on each
// other.
struct NormalizeCase {
  const char* input;
  const char* expected;
};

// ".." drops the part before it and stops at the root: "/a/b/../../.." loses b, then a, and the
// third finds nothing, leaving "/". A relative path can vanish the same way, so "a/../.." gives an
// empty result.
TEST(NormalizePathLexically, PosixTable) {
  const NormalizeCase cases[] = {
      {"/sdk//data/./x/../y/", "/sdk/data/y"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../../data", "/data"},
      {"/a/b/../../..", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a/b//", "/a/b"},
      {"a/../..", ""},
      {"a/b/../c", "a/c"},
      {"", ""},
      // Only "/" separates: a backslash is part of a name here.
      {"/a\\..\\b", "/a\\..\\b"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path_lexically(c.input, PathStyle::Posix), c.expected) << c.input;
  }
}

// The prefix keeps its spelling and only the parts after it are rejoined with backslashes, hence
// "//server/share\data". "C:data\..\x" has no root after the drive and stays drive-relative as
// "C:x".
TEST(NormalizePathLexically, WindowsTable) {
  const NormalizeCase cases[] = {
      {"C:/sdk//data/./x/../y/", "C:\\sdk\\data\\y"},
      {"C:\\..\\..\\data", "C:\\data"},
      {"C:\\", "C:\\"},
      {"C:\\Users\\ana\\", "C:\\Users\\ana"},
      {"C:data\\..\\x", "C:x"},
      {"\\\\server\\share\\data\\..\\x", "\\\\server\\share\\x"},
      {"//server/share/data", "//server/share\\data"},
      {"\\\\server\\share\\..", "\\\\server\\share\\"},
      {"\\\\?\\C:\\data\\.\\x", "\\\\?\\C:\\data\\x"},
      // After a verbatim prefix "/" is no separator.
      {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a/b"},
      {"\\\\?\\UNC\\server\\share\\a\\..\\b", "\\\\?\\UNC\\server\\share\\b"},
      {"\\\\.\\COM1\\x", "\\\\.\\COM1\\x"},
      {"\\data\\.\\x\\", "\\data\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path_lexically(c.input, PathStyle::Windows), c.expected) << c.input;
  }
}

struct AbsoluteCase {
  const char* path;
  bool posix;
  bool windows;
};

// Windows needs a prefix and a root: "\data" lacks the drive and "C:data" the root. A UNC share
// counts as rooted by itself, but "\\server" names no share.
TEST(IsAbsolutePath, BothStyles) {
  const AbsoluteCase cases[] = {
      {"/home/u", true, false},
      {"//home", true, false},
      {"home/u", false, false},
      {"", false, false},
      {"C:\\data", false, true},
      {"C:/data", false, true},
      {"C:", false, false},
      {"C:data", false, false},
      {"\\data", false, false},
      {"\\\\server\\share\\data", false, true},
      {"\\\\server\\share", false, true},
      {"\\\\server", false, false},
      {"\\\\?\\C:\\data", false, true},
      {"\\\\?\\UNC\\server\\share", false, true},
      {"\\\\.\\COM1", false, true},
      {"relative\\dir", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute_path(c.path, PathStyle::Posix), c.posix) << c.path;
    EXPECT_EQ(is_absolute_path(c.path, PathStyle::Windows), c.windows) << c.path;
  }
}

// An empty base adds no separator, which would make "x" rooted. A bare "C:" gets none either,
// since "C:\x" would turn a drive-relative path into an absolute one.
TEST(JoinPath, AddsOneSeparatorOnlyWhereNeeded) {
  EXPECT_EQ(join_path("/home/u", ".movra", PathStyle::Posix), "/home/u/.movra");
  EXPECT_EQ(join_path("/home/u/", ".movra", PathStyle::Posix), "/home/u/.movra");
  EXPECT_EQ(join_path("", "x", PathStyle::Posix), "x");
  EXPECT_EQ(join_path("C:\\Users\\ana", ".movra", PathStyle::Windows), "C:\\Users\\ana\\.movra");
  EXPECT_EQ(join_path("C:/Users/", ".movra", PathStyle::Windows), "C:/Users/.movra");
  EXPECT_EQ(join_path("C:", "x", PathStyle::Windows), "C:x");
}

}  // namespace
}  // namespace movra
