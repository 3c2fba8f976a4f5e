#pragma once
// Package-relative paths as packages write them: '/' and '\' both separate,
// so a manifest written on either platform names the same file. Two paths
// are the same path when their component sequences are equal; this is the
// one comparison of artifact paths and integrity entries.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace movra::algorithms {

class PackageRelativePath {
 public:
  // Splits at '/' and '\', drops empty components and every "." component
  // but a leading one; letter case is kept. Never fails: whether the path
  // stays inside its package is the integrity check's question.
  [[nodiscard]] static PackageRelativePath parse(std::string_view text);

  [[nodiscard]] const std::vector<std::string>& components() const noexcept { return components_; }
  // The components joined with '/'.
  [[nodiscard]] std::string text() const;

  bool operator==(const PackageRelativePath&) const = default;
  // Component by component.
  auto operator<=>(const PackageRelativePath&) const = default;

 private:
  std::vector<std::string> components_;
};

// Whether two texts name the same package-relative path.
[[nodiscard]] bool same_package_path(std::string_view a, std::string_view b);

}  // namespace movra::algorithms

template <>
struct std::hash<movra::algorithms::PackageRelativePath> {
  std::size_t operator()(const movra::algorithms::PackageRelativePath& path) const noexcept;
};
