#pragma once
// A file's bytes as a test writes and reads them back, so the tests share one
// reader and writer.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace movra::platform::testing {

// Every byte of the file at `path`, or "" when it cannot be opened: a test
// then fails on the content it expected.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The file's lines without their ends; none when it cannot be opened.
[[nodiscard]] std::vector<std::string> read_lines(const std::filesystem::path& path);

// Makes `bytes` the whole file at `path`, created or truncated, its folders
// created first.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The names of the entries directly in `dir`; none when it does not exist.
[[nodiscard]] std::set<std::string> entry_names(const std::filesystem::path& dir);

// Every entry below `root` with its kind, its size (files) and its
// modification time, sorted: what any write, creation or removal there
// changes.
[[nodiscard]] std::vector<std::string> tree_state(const std::filesystem::path& root);

// Write permission taken from everyone (or given back to the owner) for
// `root` and everything below it that is not a link: a data home this
// process may not change, where it does not run as root.
void set_tree_writable(const std::filesystem::path& root, bool writable);

}  // namespace movra::platform::testing
