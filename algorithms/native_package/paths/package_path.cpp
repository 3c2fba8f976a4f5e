// The one splitter of package-relative paths.

#include "algorithms/native_package/paths/package_path.hpp"

#include <functional>

namespace movra::algorithms {

PackageRelativePath PackageRelativePath::parse(std::string_view text) {
  PackageRelativePath path;
  std::size_t start = 0;
  bool first = true;
  // With `<=`, a text that is empty or ends in a separator gets one more pass with an empty
  // component, which is dropped. After the last component start is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    // `first` means first in the text, not first kept: "./a" keeps its ".", while "/./a" gives
    // just "a".
    if (!component.empty() && (component != "." || first)) path.components_.emplace_back(component);
    first = false;
    start = end + 1;
  }
  return path;
}

std::string PackageRelativePath::text() const {
  std::string out;
  for (const auto& component : components_) {
    // Stored components are never empty, so an empty `out` can only mean the first one.
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

bool same_package_path(std::string_view a, std::string_view b) {
  return PackageRelativePath::parse(a) == PackageRelativePath::parse(b);
}

}  // namespace movra::algorithms

std::size_t std::hash<movra::algorithms::PackageRelativePath>::operator()(
    const movra::algorithms::PackageRelativePath& path) const noexcept {
  std::size_t seed = path.components().size();
  for (const auto& component : path.components()) {
    // Mixing in the running seed makes the result depend on component order.
    seed ^= std::hash<std::string>{}(component) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
