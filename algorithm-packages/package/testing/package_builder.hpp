#pragma once

// Builds algorithm packages for tests and manual runs: a tree of files with
// a release manifest that is correct by construction (each file's size and
// SHA-256, this build's package platform pair, the supported ABI), written as
// a real ZIP archive or as a folder. The manifest is a JSON document the test
// edits to break any one field, or a raw text that replaces it whole.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/zip/testing/zip_builder.hpp"
#include "core/json/value.hpp"

namespace movra::packages::testing {

class PackageBuilder {
 public:
  // A package with no files yet, whose manifest names `native_library` and
  // `resource_root` (neither is added: see standard()).
  explicit PackageBuilder(std::string package_id = "hand.demo", std::string package_version = "1.0.0",
                          std::string native_library = "lib/libhand.so",
                          std::string resource_root = "resources");

  // The usual package: the native library and one resource file, both
  // declared, and the resource root folder.
  static PackageBuilder standard(std::string package_id = "hand.demo", std::string package_version = "1.0.0");

  // A file of the tree, declared in the manifest with its true size and
  // digest (in the order of the calls).
  PackageBuilder& file(const std::string& path, std::string content);
  // A manifest entry with the size and digest of `content` and no file in
  // the tree (for paths an archive cannot hold, or absent files).
  PackageBuilder& declare(const std::string& path, std::string_view content);
  // A file of the tree the manifest does not declare.
  PackageBuilder& undeclared_file(const std::string& path, std::string content);
  // A folder of the tree (folders of files are made anyway).
  PackageBuilder& directory(const std::string& path);
  // Everything, the manifest included, under this one top-level folder.
  PackageBuilder& top(std::string folder);
  // Writes the manifest at this path of the tree in place of
  // "RELEASE_MANIFEST.json" at the package root; "" writes none.
  PackageBuilder& manifest_at(std::string path);

  // The manifest document; edit it to break a field.
  json::Value& manifest() { return manifest_; }
  // Replaces the manifest text (not the document) with these exact bytes.
  PackageBuilder& manifest_text(std::string bytes);
  // The manifest bytes as they will be written.
  [[nodiscard]] std::string manifest_bytes() const;

  // The package as ZIP bytes: stored members, a folder entry for every folder.
  [[nodiscard]] std::string zip_bytes() const;
  // The same with every member passed through `edit` before it is written
  // (to give members data descriptors, or to break one header field).
  [[nodiscard]] std::string zip_bytes(const std::function<void(zip::testing::BuilderEntry&)>& edit) const;
  // Writes zip_bytes() to `path`; throws std::runtime_error on failure.
  void write_zip(const std::filesystem::path& path) const;
  // Writes the tree below the existing folder `root` (under top() when set);
  // returns the package root. Throws std::runtime_error on failure.
  std::filesystem::path write_tree(const std::filesystem::path& root) const;

 private:
  struct Entry {
    std::string path;
    std::string content;
    bool is_directory = false;
  };
  // Every entry of the tree, the manifest included, with its path in the archive.
  [[nodiscard]] std::vector<Entry> entries() const;

  json::Value manifest_;
  std::optional<std::string> manifest_text_;
  std::string manifest_path_ = "RELEASE_MANIFEST.json";
  std::optional<std::string> top_;
  std::vector<Entry> tree_;
};

}  // namespace movra::packages::testing
