/*
 * Reads, writes and lists files for tests through the standard streams and std::filesystem. The
 * two readers give an empty result for a file they cannot open, while the folder walks use the
 * throwing overloads, so an error during a walk reaches the test as an exception.
 */
#include "platform/testing/files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace movra::platform::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A last line without a line feed still counts: "a\nb" and "a\nb\n" both give two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> entry_names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::vector<std::string> tree_state(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Takes the kind of the link itself, not of its target.
    const auto status = entry.symlink_status();
    std::string line = entry.path().string() + " " + std::to_string(static_cast<int>(status.type()));
    if (status.type() == fs::file_type::regular) line += " " + std::to_string(entry.file_size());
    line += " " + std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count());
    state.push_back(std::move(line));
  }
  // The walk's order is unspecified; sorting lets two snapshots be compared directly.
  std::sort(state.begin(), state.end());
  return state;
}

void set_tree_writable(const std::filesystem::path& root, bool writable) {
  namespace fs = std::filesystem;
  // Giving back restores the owner's bit only: mode 0664 becomes 0444, then 0644.
  const auto perms = writable ? fs::perms::owner_write
                              : fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const auto options = writable ? fs::perm_options::add : fs::perm_options::remove;
  fs::permissions(root, perms, options);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Changing permissions follows links, so a link is skipped to leave a target outside the tree
    // alone.
    if (!entry.is_symlink()) fs::permissions(entry.path(), perms, options);
  }
}

}  // namespace movra::platform::testing
