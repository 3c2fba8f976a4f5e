// Package-relative path comparison: separators, empty and "." components,
// letter case, order.

#include "algorithms/native_package/paths/package_path.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace movra::algorithms {
namespace {

TEST(PackagePathTest, ComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"artifacts/hand_system.yaml", "artifacts\\hand_system.yaml", true},
      {"artifacts//hand_system.yaml", "artifacts/hand_system.yaml", true},
      {"artifacts/./hand_system.yaml", "artifacts/hand_system.yaml", true},
      {"artifacts/hand_system.yaml/", "artifacts/hand_system.yaml", true},
      {"./artifacts/hand_system.yaml", "artifacts/hand_system.yaml", false},  // a leading "." stays
      {"Artifacts/hand_system.yaml", "artifacts/hand_system.yaml", false},
      {"artifacts/other.yaml", "artifacts/hand_system.yaml", false},
      {"a/../b", "b", false},  // ".." is a plain component here
  };
  for (const auto& c : cases) EXPECT_EQ(same_package_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PackagePathTest, TextOrderAndHash) {
  EXPECT_EQ(PackageRelativePath::parse("bin\\\\x/./y").text(), "bin/x/y");
  EXPECT_EQ(PackageRelativePath::parse("").components().size(), 0u);
  // Component order, not text order: "a/b" before "a-b" although '-' < '/'.
  EXPECT_LT(PackageRelativePath::parse("a/b"), PackageRelativePath::parse("a-b"));
  std::unordered_set<PackageRelativePath> set{PackageRelativePath::parse("bin/lib.so")};
  EXPECT_TRUE(set.contains(PackageRelativePath::parse("bin\\lib.so")));
}

}  // namespace
}  // namespace movra::algorithms
