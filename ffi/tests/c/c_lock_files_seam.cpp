// The test seam of the C program that plants odd entries where the SDK opens
// its lock files: the planting itself (the platform's planted entries, and a
// link to a folder outside the data home), a watch on what is outside where
// the links lead, and the store tool run in a process of its own with its
// refusal read back. The SDK itself is driven through the library only.
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/spawned_process.hpp"
#include "platform/testing/special_files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using movra::platform::testing::FolderWatch;
using movra::platform::testing::PlantedEntry;

// Where the planted links lead: a folder outside every data home, and a
// folder in it with a look-alike lock file, each watched.
struct Outside {
  movra::platform::testing::TemporaryFolder folder{"movra-c-lock-files-outside"};
  std::optional<FolderWatch> watch;
  std::optional<FolderWatch> inner_watch;
  fs::path inner() const { return folder.path() / "folder"; }
};

std::optional<Outside>& outside() {
  static std::optional<Outside> instance;
  return instance;
}

std::string& seam_text() {
  static std::string text;
  return text;
}

// The plantings: every one of the platform's planted entries, then a link to
// a folder outside, which only a folder of lock files can be taken for.
constexpr std::size_t kLinkToOutsideFolder = std::size(movra::platform::testing::kPlantedEntries);

}  // namespace

// How many plantings there are; the last is a link to a folder outside.
extern "C" int lock_seam_planting_count(void) { return static_cast<int>(kLinkToOutsideFolder + 1); }

// What planting `kind` is ("a dangling link", ...).
extern "C" const char* lock_seam_planting_name(int kind) {
  const auto at = static_cast<std::size_t>(kind);
  seam_text() =
      at == kLinkToOutsideFolder
          ? std::string("a link to an outside folder")
          : std::string(movra::platform::testing::describe(movra::platform::testing::kPlantedEntries[at]));
  return seam_text().c_str();
}

// Whether planting `kind` is a real folder, which a folder of lock files is
// meant to be.
extern "C" int lock_seam_planting_is_folder(int kind) {
  const auto at = static_cast<std::size_t>(kind);
  return at < kLinkToOutsideFolder && movra::platform::testing::kPlantedEntries[at] == PlantedEntry::Folder;
}

// Replaces <home>/<entry> (its parents made when missing) by planting
// `kind` and starts watching outside. 1 on success.
extern "C" int lock_seam_plant(const char* home, const char* entry, int kind) {
  try {
    auto& place = outside().emplace();
    fs::create_directories(place.inner());
    std::ofstream(place.inner() / "catalog.lock") << "";
    const fs::path at = fs::path(home) / entry;
    fs::remove_all(at);
    fs::create_directories(at.parent_path());
    const auto index = static_cast<std::size_t>(kind);
    if (index == kLinkToOutsideFolder) {
      fs::create_directory_symlink(place.inner(), at);
    } else if (movra::platform::testing::kPlantedEntries[index] == PlantedEntry::Socket) {
      // A socket's own path is limited to about a hundred bytes: made where
      // the path is short, then moved into place (a rename keeps it one).
      const fs::path made = place.folder.path() / "socket";
      movra::platform::testing::make_socket(made);
      fs::rename(made, at);
    } else {
      movra::platform::testing::plant(movra::platform::testing::kPlantedEntries[index], at,
                                      place.folder.path());
    }
    place.watch.emplace(place.folder.path());
    place.inner_watch.emplace(place.inner());
    return 1;
  } catch (...) {
    return 0;
  }
}

// What happened outside since the planting, one change a line; "" for
// nothing.
extern "C" const char* lock_seam_outside_changes(void) {
  std::string text;
  if (outside()) {
    for (auto* watch : {&outside()->watch, &outside()->inner_watch}) {
      if (!*watch) continue;
      for (const auto& change : (*watch)->take()) text += change + "\n";
    }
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
    std::vector<std::string> argv{"/bin/sh",        "-c",     "exec \"$0\" \"$@\" 2>&1",
                                  MOVRA_STORE_TOOL, "--home", home};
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
