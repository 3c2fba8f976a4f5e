// The test seam of the C program that plants odd entries where the SDK opens
// its lock files: the planting itself (a dangling link, a link to a file or
// a folder outside the data home, a FIFO, a folder), a watch on everything
// outside that the links lead to, and the store tool run in a process of its
// own with its refusal read back. The SDK itself is driven through the
// library only.
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/folder_watch.hpp"
#include "platform/testing/spawned_process.hpp"
#include "platform/testing/special_files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;

// Where the planted links lead: a folder outside every data home, holding a
// file and a folder of look-alike content and the name a dangling link
// points to.
struct Outside {
  movra::platform::testing::TemporaryFolder folder{"movra-c-lock-files-outside"};
  std::optional<movra::platform::testing::FolderWatch> watch;
  fs::path file() const { return folder.path() / "file"; }
  fs::path subfolder() const { return folder.path() / "folder"; }
  fs::path missing() const { return folder.path() / "missing"; }
};

std::optional<Outside>& outside() {
  static std::optional<Outside> instance;
  return instance;
}

std::string& seam_text() {
  static std::string text;
  return text;
}

}  // namespace

// Replaces <home>/<entry> (made with its parents when missing) by the
// planting `kind`: 0 a dangling link to a name outside, 1 a link to a file
// outside, 2 a link to a folder outside, 3 a FIFO, 4 a folder; then watches
// the outside folder. 1 on success.
extern "C" int lock_seam_plant(const char* home, const char* entry, int kind) {
  try {
    auto& place = outside().emplace();
    std::ofstream(place.file()) << "not the data home's";
    fs::create_directories(place.subfolder());
    std::ofstream(place.subfolder() / "catalog.lock") << "";
    const fs::path at = fs::path(home) / entry;
    fs::remove_all(at);
    fs::create_directories(at.parent_path());
    switch (kind) {
      case 0:
        fs::create_symlink(place.missing(), at);
        break;
      case 1:
        fs::create_symlink(place.file(), at);
        break;
      case 2:
        fs::create_directory_symlink(place.subfolder(), at);
        break;
      case 3:
        movra::platform::testing::make_fifo(at);
        break;
      case 4:
        fs::create_directory(at);
        break;
      default:
        return 0;
    }
    place.watch.emplace(place.folder.path());
    return 1;
  } catch (...) {
    return 0;
  }
}

// What happened outside since the planting, one change a line; "" for
// nothing. The dangling link's target must still be missing too.
extern "C" const char* lock_seam_outside_changes(void) {
  std::string text;
  if (outside() && outside()->watch) {
    for (const auto& change : outside()->watch->changes()) text += change + "\n";
    std::error_code error;
    if (fs::exists(fs::symlink_status(outside()->missing(), error))) text += "created " + outside()->missing().string() + "\n";
  }
  seam_text() = text;
  return seam_text().c_str();
}

// Runs the store tool with --home `home` and the words of `command`, its
// standard input closed at once (a "hold" lets go as soon as it holds);
// `output` gets what it wrote to standard output and standard error (cut to
// `size` - 1 bytes). Its exit code, or -2 when it could not be run.
extern "C" int lock_seam_run_tool(const char* home, const char* command, char* output, std::size_t size) {
  try {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", MOVRA_STORE_TOOL, "--home", home};
    std::istringstream words(command);
    for (std::string word; words >> word;) argv.push_back(word);
    movra::platform::testing::SpawnedProcess tool(argv);
    tool.close_stdin();
    std::string text;
    while (auto line = tool.read_line()) text += *line + "\n";
    const int code = tool.wait();
    const std::size_t n = size == 0 ? 0 : std::min(text.size(), size - 1);
    if (size != 0) {
      std::memcpy(output, text.data(), n);
      output[n] = '\0';
    }
    return code;
  } catch (...) {
    return -2;
  }
}

// The one file of <home>/<folder> as "<folder>/<name>"; null when the folder
// does not hold exactly one entry.
extern "C" const char* lock_seam_only_entry(const char* home, const char* folder) {
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(home) / folder, error))
    names.push_back(entry.path().filename().string());
  if (error || names.size() != 1) return nullptr;
  seam_text() = std::string(folder) + "/" + names.front();
  return seam_text().c_str();
}

// Makes the folder <home>/<entry> with its parents; 1 on success.
extern "C" int lock_seam_make_folder(const char* home, const char* entry) {
  std::error_code error;
  fs::create_directories(fs::path(home) / entry, error);
  return error ? 0 : 1;
}

// Lets the outside folder go.
extern "C" void lock_seam_end(void) { outside().reset(); }
