// Installing packages of three shapes beside the same work done with
// everyday tools: `unzip -q` of the same archive into a folder of the same
// file system, then `sha256sum` of every file it extracted, both as child
// processes. The install does more than they do (a flushed copy of the
// archive, manifest checks, the object digest, a tree made durable before it
// is published, journal and catalog writes), so the ratio shows how much
// that extra work costs. It also counts the flushes and renames of one
// install, by kind: a tree of up to 64 files and folders is flushed one by
// one ("file" and "directory" flushes), a larger one by one flush of its file
// system ("tree"), so the first two shapes show the small way, the last two
// the large one.
//
//   install_bench [--rounds N] [--busy-disk]
//
// --busy-disk: meanwhile a child process writes a large file and flushes it,
// over and over, as another program on a shared disk would; a flush of the
// whole file system then has to wait for its data too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "platform/own_folders.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/disk_events.hpp"
#include "platform/testing/spawned_process.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using movra::packages::AlgorithmPackageManager;
using movra::packages::testing::PackageBuilder;

struct Shape {
  const char* name;
  std::size_t files;
  std::size_t file_bytes;
  std::size_t files_per_folder;
};

constexpr Shape kShapes[] = {
    {"1 MB, 1 file", 1, 1U << 20, 1},
    {"4 MB, 50 files", 50, 80U << 10, 50},
    {"100 MB, 100 files", 100, 1U << 20, 100},
    {"50 MB, 3,200 files", 3200, 16U << 10, 100},
};

std::string random_bytes(std::size_t size, std::mt19937_64& random) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = random();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

// Incompressible files below "resources", a hundred to a folder, beside the
// package's native library and manifest.
void write_package(const Shape& shape, const fs::path& zip, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  PackageBuilder builder = PackageBuilder::standard("bench.install", "1.0.0");
  for (std::size_t i = 0; i < shape.files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "resources/d%03zu/f%04zu.bin", i / shape.files_per_folder, i);
    builder.file(name, random_bytes(shape.file_bytes, random));
  }
  builder.write_zip(zip);
}

fs::path find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs a child to its end, reading its output as it comes so that a full
// pipe never stalls it; false when it failed.
bool run_to_end(const std::vector<std::string>& argv) {
  movra::platform::testing::SpawnedProcess child(argv);
  while (child.read_line(std::chrono::minutes(5))) {
  }
  return child.wait() == 0;
}

// unzip into `folder`, then one sha256sum over every file it made.
double time_tools(const fs::path& unzip, const fs::path& sha256sum, const fs::path& zip,
                  const fs::path& folder) {
  const auto start = Clock::now();
  if (!run_to_end({unzip.string(), "-q", zip.string(), "-d", folder.string()})) {
    std::fprintf(stderr, "install_bench: unzip failed\n");
    std::exit(1);
  }
  std::vector<std::string> argv{sha256sum.string()};
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) argv.push_back(entry.path().string());
  }
  if (!run_to_end(argv)) {
    std::fprintf(stderr, "install_bench: sha256sum failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

std::string describe(const std::vector<movra::platform::testing::ScopedDiskEventRecorder::Event>& events) {
  std::map<std::string, int> by_kind;
  int flushes = 0;
  for (const auto& e : events) {
    ++by_kind[std::string(to_text(e.kind))];
    if (e.kind != movra::platform::testing::DiskEventKind::Rename) ++flushes;
  }
  std::string text = std::to_string(flushes) + " flushes (";
  bool first = true;
  for (const auto& [kind, count] : by_kind) {
    if (kind == "rename") continue;
    if (!first) text += ", ";
    text += std::to_string(count) + " " + kind;
    first = false;
  }
  text += "), " + std::to_string(by_kind["rename"]) + " renames";
  return text;
}

// Installs into a fresh data home; the store is opened before the clock
// starts. With `counted`, the flushes and renames of the install go there.
double time_install(const fs::path& home, const fs::path& zip, std::string* counted) {
  auto manager = AlgorithmPackageManager::open_in(home, "glove");
  if (!manager) {
    std::fprintf(stderr, "install_bench: %s\n", manager.error().message().c_str());
    std::exit(1);
  }
  std::optional<movra::platform::testing::ScopedDiskEventRecorder> recorder;
  if (counted != nullptr) recorder.emplace();
  const auto start = Clock::now();
  auto report = manager->install_from_archive(zip);
  const double took = seconds_since(start);
  if (!report) {
    std::fprintf(stderr, "install_bench: %s\n", report.error().message().c_str());
    std::exit(1);
  }
  if (counted != nullptr) *counted = describe(recorder->events());
  return took;
}

// Writes and flushes a 256 MiB file again and again until killed (or after
// half an hour, so that it never outlives a run for long).
int busy_disk(const fs::path& file) {
  std::mt19937_64 random(3);
  const std::string data = random_bytes(256U << 20, random);
  const auto end = Clock::now() + std::chrono::minutes(30);
  while (Clock::now() < end) (void)movra::platform::write_file_synced(file, data);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--busy-disk") {
      busy = true;
    } else {
      std::fprintf(stderr, "usage: install_bench [--rounds N] [--busy-disk]\n");
      return 2;
    }
  }
  const fs::path unzip = find_program("unzip");
  const fs::path sha256sum = find_program("sha256sum");
  if (unzip.empty() || sha256sum.empty()) {
    std::fprintf(stderr, "install_bench: needs unzip and sha256sum on the PATH\n");
    return 1;
  }
  movra::platform::testing::TemporaryFolder folder("movra-install-bench");
  // Forked first, while this process has no other thread.
  std::optional<movra::platform::testing::ChildProcess> writer;
  if (busy) {
    const fs::path file = folder.path() / "busy.bin";
    writer.emplace([file](const movra::platform::testing::ChildSide&) { return busy_disk(file); });
  }

  std::printf("%-20s %12s %12s %8s   %s\n", "package", "install s", "unzip+sha s", "ratio", "one install");
  for (std::size_t s = 0; s < std::size(kShapes); ++s) {
    const Shape& shape = kShapes[s];
    const fs::path zip = folder.path() / ("package" + std::to_string(s) + ".zip");
    write_package(shape, zip, 11 + s);
    std::vector<double> installs;
    std::vector<double> tools;
    std::string counted;
    for (int round = 0; round < rounds; ++round) {
      const fs::path home = folder.path() / "home";
      const fs::path out = folder.path() / "unzipped";
      installs.push_back(time_install(home, zip, round == 0 ? &counted : nullptr));
      tools.push_back(time_tools(unzip, sha256sum, zip, out));
      fs::remove_all(home);
      fs::remove_all(out);
    }
    const double install = median(installs);
    const double tool = median(tools);
    std::printf("%-20s %12.3f %12.3f %7.2fx   %s\n", shape.name, install, tool, tool / install,
                counted.c_str());
    std::fflush(stdout);
    fs::remove(zip);
  }
  if (writer) writer->kill();
  return 0;
}
