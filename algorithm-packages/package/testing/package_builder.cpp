// Package trees and archives with a manifest correct by construction.
#include "algorithm-packages/package/testing/package_builder.hpp"

#include <fstream>
#include <set>
#include <stdexcept>

#include "algorithm-packages/package/release_manifest.hpp"
#include "algorithm-packages/package/validation.hpp"
#include "algorithm-packages/zip/testing/zip_builder.hpp"
#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"
#include "platform/platform_info.hpp"

namespace movra::packages::testing {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::optional<std::string>& top, const std::string& path) {
  return top ? *top + "/" + path : path;
}

// "a/b/c" -> "a", "a/b" (the folders that hold it).
std::vector<std::string> parent_folders(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
    // A slash at position 0 would give an empty folder name, so it is skipped: "/a/b" yields only
    // "/a". The last component is never listed, as no slash follows it.
    if (at > 0) out.push_back(path.substr(0, at));
  }
  return out;
}

}  // namespace

PackageBuilder::PackageBuilder(std::string package_id, std::string package_version,
                               std::string native_library, std::string resource_root) {
  manifest_ = json::Value::object();
  manifest_["schema_version"] = 1;
  manifest_["package_id"] = std::move(package_id);
  manifest_["package_version"] = std::move(package_version);
  // Platform, architecture and ABI come from the constants of this build, so an unedited manifest
  // matches the build that runs the test.
  manifest_["platform"] = std::string(platform::kPackagePlatform);
  manifest_["architecture"] = std::string(platform::kPackageArchitecture);
  manifest_["abi_family"] = std::string(kSupportedAbiFamily);
  manifest_["abi_version"] = {{"major", kSupportedAbiMajor}, {"minor", 0}};
  manifest_["native_library"] = std::move(native_library);
  manifest_["resource_root"] = std::move(resource_root);
  // Set from the start, so that a package without files still has "files" as an empty list and not
  // as a missing member.
  manifest_["files"] = json::Value::array();
}

PackageBuilder PackageBuilder::standard(std::string package_id, std::string package_version) {
  PackageBuilder b(std::move(package_id), std::move(package_version));
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // the E of "ELF" is one.
  b.file("lib/libhand.so",
         "\x7f"
         "ELF stand-in native library");
  b.file("resources/model.json", R"({"fingers": 5})");
  return b;
}

PackageBuilder& PackageBuilder::file(const std::string& path, std::string content) {
  // Must come before the next line, which moves the content away; the size and digest are taken
  // while it is still whole.
  declare(path, content);
  return undeclared_file(path, std::move(content));
}

PackageBuilder& PackageBuilder::declare(const std::string& path, std::string_view content) {
  manifest_["files"].push_back({{"path", path},
                                {"size", static_cast<std::uint64_t>(content.size())},
                                {"sha256", digest::sha256_hex(content)}});
  return *this;
}

PackageBuilder& PackageBuilder::undeclared_file(const std::string& path, std::string content) {
  // Repeated paths are kept: the archive gets a member for each, while in a written tree the later
  // content replaces the earlier.
  tree_.push_back(Entry{path, std::move(content), false});
  return *this;
}

PackageBuilder& PackageBuilder::directory(const std::string& path) {
  tree_.push_back(Entry{path, "", true});
  return *this;
}

PackageBuilder& PackageBuilder::top(std::string folder) {
  // Only stored here; entries() adds the prefix later, so top() may be called before or after the
  // files, and manifest paths stay relative to the package root.
  top_ = std::move(folder);
  return *this;
}

PackageBuilder& PackageBuilder::manifest_at(std::string path) {
  manifest_path_ = std::move(path);
  return *this;
}

PackageBuilder& PackageBuilder::manifest_text(std::string bytes) {
  manifest_text_ = std::move(bytes);
  return *this;
}

std::string PackageBuilder::manifest_bytes() const {
  // A raw text wins over the document, so later edits through manifest() no longer change what is
  // written, whatever order the calls came in.
  return manifest_text_ ? *manifest_text_ : json::to_pretty(manifest_) + "\n";
}

// Works on a copy of the tree and builds the manifest now, so the builder can be edited and
// written again. With top "pkg" and one file "lib/x", the result is "pkg", "pkg/lib", "pkg/lib/x",
// "pkg/RELEASE_MANIFEST.json".
std::vector<PackageBuilder::Entry> PackageBuilder::entries() const {
  std::vector<Entry> files = tree_;
  if (!manifest_path_.empty()) files.push_back(Entry{manifest_path_, manifest_bytes(), false});
  // Folders first, each once, parents before children; then the files.
  std::vector<Entry> out;
  std::set<std::string> folders;
  const auto add_folder = [&](const std::string& path) {
    // insert reports true only for a new path, so a folder shared by several files, or also named
    // through directory(), is listed once.
    if (folders.insert(path).second) out.push_back(Entry{path, "", true});
  };
  if (top_) add_folder(*top_);
  for (const Entry& e : files) {
    for (const std::string& parent : parent_folders(e.path)) add_folder(joined(top_, parent));
    if (e.is_directory) add_folder(joined(top_, e.path));
  }
  for (const Entry& e : files) {
    if (!e.is_directory) out.push_back(Entry{joined(top_, e.path), e.content, false});
  }
  return out;
}

std::string PackageBuilder::zip_bytes() const {
  return zip_bytes([](zip::testing::BuilderEntry&) {});
}

std::string PackageBuilder::zip_bytes(const std::function<void(zip::testing::BuilderEntry&)>& edit) const {
  std::vector<zip::testing::BuilderEntry> members;
  for (const Entry& e : entries()) {
    // The trailing slash is what marks a ZIP member as a folder.
    members.push_back(e.is_directory ? zip::testing::directory(e.path + "/")
                                     : zip::testing::stored(e.path, e.content));
    // Runs on the member already in the list, so a change reaches this archive only and the
    // builder stays as it was.
    edit(members.back());
  }
  return zip::testing::build_zip(members);
}

void PackageBuilder::write_zip(const fs::path& path) const {
  const std::string bytes = zip_bytes();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, because buffered bytes may be written only now and a failure then
  // shows in the stream state.
  out.close();
  if (!out) throw std::runtime_error("cannot write package archive " + path.string());
}

fs::path PackageBuilder::write_tree(const fs::path& root) const {
  // Relies on entries() listing folders before files: opening a file for writing does not create
  // its parent folder.
  for (const Entry& e : entries()) {
    const fs::path target = root / e.path;
    if (e.is_directory) {
      fs::create_directories(target);
      continue;
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(e.content.data(), static_cast<std::streamsize>(e.content.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write package file " + target.string());
  }
  return top_ ? root / *top_ : root;
}

}  // namespace movra::packages::testing
