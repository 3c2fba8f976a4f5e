// movra_store_tool: runs package store operations in a process of its own,
// for crash and lock tests that need a second process and for manual runs.
//
//   movra_store_tool [--home DIR] [--domain D] [--pause-at STEP] COMMAND
//
// Commands: "open" opens (creates, repairs, recovers) the store and prints
// its root; "lock-catalog" holds catalog.lock exclusively, prints "locked"
// and waits until its standard input closes. Without --home the data home
// comes from the environment; the domain defaults to "glove". Failures print
// "{kind}: {message}" to standard error and exit 1; bad usage exits 2.
// --pause-at STEP: at that step of the operation (see
// set_store_pause_hook; "open-locked", "open-loaded") print "paused at STEP"
// and wait until standard input closes, so a test can look at the store
// mid-operation or kill the tool there with SIGKILL.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "algorithm-packages/locking/store_locks.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "core/data_home/data_home.hpp"
#include "platform/file_tree.hpp"

namespace {

using movra::packages::AlgorithmPackageError;

int fail(const AlgorithmPackageError& error) {
  std::cerr << movra::packages::as_str(error.kind()) << ": " << error.message() << '\n';
  return 1;
}

int usage() {
  std::cerr << "usage: movra_store_tool [--home DIR] [--domain D] [--pause-at STEP] open|lock-catalog\n";
  return 2;
}

std::expected<std::filesystem::path, AlgorithmPackageError> store_root(const std::optional<std::string>& home,
                                                                       const std::string& domain) {
  std::filesystem::path data_home;
  if (home) {
    data_home = *home;
  } else {
    auto resolved = movra::data_home_from_env();
    if (!resolved) return std::unexpected(movra::packages::from_data_path_error(resolved.error()));
    data_home = *resolved;
  }
  auto folder = movra::algorithms_dir(data_home, domain);
  if (!folder) return std::unexpected(movra::packages::from_data_path_error(folder.error()));
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) {
    return std::unexpected(movra::packages::io_error("create algorithm store",
                                                     movra::packages::IoFailure::from_os_code(ec.value())));
  }
  auto root = movra::platform::canonical_path(*folder);
  if (!root) return std::unexpected(movra::packages::io_error("resolve algorithm store", root.error()));
  return *root;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> home;
  std::string domain = "glove";
  std::optional<std::string> pause_at;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) break;
    if (i + 1 >= argc) return usage();
    if (arg == "--home") {
      home = argv[++i];
    } else if (arg == "--domain") {
      domain = argv[++i];
    } else if (arg == "--pause-at") {
      pause_at = argv[++i];
    } else {
      return usage();
    }
  }
  if (i + 1 != argc) return usage();
  const std::string_view command = argv[i];
  if (pause_at) {
    movra::packages::set_store_pause_hook([step = *pause_at](std::string_view reached) {
      if (reached != step) return;
      std::cout << "paused at " << step << std::endl;
      while (std::cin.get() != std::char_traits<char>::eof()) {
      }
    });
  }

  if (command == "open") {
    auto manager = home ? movra::packages::AlgorithmPackageManager::open_in(*home, domain)
                        : movra::packages::AlgorithmPackageManager::open(domain);
    if (!manager) return fail(manager.error());
    std::cout << manager->root().string() << std::endl;
    return 0;
  }
  if (command == "lock-catalog") {
    auto root = store_root(home, domain);
    if (!root) return fail(root.error());
    auto guard = movra::packages::lock_catalog_exclusive(*root, movra::packages::store_root_lock(*root));
    if (!guard) return fail(guard.error());
    std::cout << "locked" << std::endl;
    while (std::cin.get() != std::char_traits<char>::eof()) {
    }
    return 0;
  }
  return usage();
}
