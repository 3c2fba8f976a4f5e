// movra_store_tool: the package store's operations from the command line,
// for tests (child processes) and manual runs.
//   movra_store_tool [--home DIR] [--domain D] [--pause-at STEP] COMMAND ...
// Options come first. Without --home the data home comes from the
// environment; the domain defaults to "glove". Commands:
//   open               opens (creates, repairs, recovers) the store and prints its root
//   lock-catalog       holds catalog.lock exclusively, prints "locked" and waits
//                      until its standard input closes
//   install-archive FILE  installs one package ZIP; prints the report's JSON
//   install-dir DIR       installs every package ZIP of DIR; prints the report's JSON
//   list                  prints the package list's JSON
//   uninstall ID VERSION  uninstalls the package; prints the report's JSON
//   hold ID               acquires the package for the movra_hand 2.0 ABI, prints
//                         its path and keeps its lease until standard input closes
//   churn COUNT FILE ID VERSION
//                      COUNT times: installs FILE, loads ID (acquires and lets
//                      it go), lists, uninstalls ID VERSION, each on a store
//                      opened for it, as separate callers do; prints
//                      "OPERATION: {kind}: {message}" for each failure and
//                      "OPERATION warning: {text}" for each maintenance
//                      warning, then "done"; exits 0
//   extract FILE DIR   extracts the package ZIP FILE into the existing folder DIR
//   make-package OUT.zip --id ID --version V [--top DIR]
//                      writes a package ZIP with a stand-in native library, one
//                      resource file and a correct manifest for this platform,
//                      everything under the folder DIR when given
//   calibration-save [BYTES]  saves the tool's one calibration record with
//                      BYTES as its artifact; prints "saved RECORD_ID"
//   calibration-load   loads the calibration store; prints "record RECORD_ID
//                      artifact ok" (or the artifact check's error) per
//                      record, "invalid PATH: TEXT" per invalid one, then
//                      "loaded COUNT"
//   capture-save       opens the capture store and saves the tool's capture
//                      set; prints "saved DIGEST"
// The record stores' warnings are printed as "warning: TEXT".
// --retry-busy: each step retries StoreBusy (another process holds the
// catalog lock) as the store's callers do (retry_while_store_busy).
// --pause-at STEP: at that named step of the operation (set_store_pause_hook:
// "open-locked", "open-loaded", and the install's steps from "staging_created"
// to "trash_emptied", see manager.hpp; and the calibration steps of
// store_tool_records.cpp, of which several may be given, comma-separated,
// each going on at a line of standard input) print "paused at STEP" and wait
// until standard input closes, so a test can look at the store
// mid-operation, stop the tool there or kill it with SIGKILL.
// A failure prints "{kind}: {message}" to standard error and exits 1; a
// usage error exits 2. --help prints the usage and exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/locking/store_locks.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/manager/runtime.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "algorithm-packages/zip/extract.hpp"
#include "core/data_home/data_home.hpp"
#include "platform/foreign_trees.hpp"
#include "tools/store_tool_records.hpp"

namespace {

using movra::packages::AlgorithmPackageError;

struct Options {
  std::optional<std::string> home;
  std::optional<std::string> domain;
  std::optional<std::string> pause_at;
  bool retry_busy = false;
  std::vector<std::string> command;
};

constexpr const char* kUsage =
    "usage: movra_store_tool [--home DIR] [--domain D] [--pause-at STEP] [--retry-busy] COMMAND ...\n"
    "       movra_store_tool --help\n"
    "commands: open\n"
    "          lock-catalog\n"
    "          install-archive FILE\n"
    "          install-dir DIR\n"
    "          list\n"
    "          uninstall ID VERSION\n"
    "          hold ID\n"
    "          churn COUNT FILE ID VERSION\n"
    "          extract FILE DIR\n"
    "          make-package OUT.zip --id ID --version V [--top DIR]\n"
    "          calibration-save [BYTES]\n"
    "          calibration-load\n"
    "          capture-save\n";

int usage(const char* why) {
  std::fprintf(stderr, "movra_store_tool: %s\n%s", why, kUsage);
  return 2;
}

// Asked for: the usage on standard output, and success.
int help() {
  std::fputs(kUsage, stdout);
  return 0;
}

int fail(const AlgorithmPackageError& error) {
  const std::string line = std::string(movra::packages::as_str(error.kind())) + ": " + error.message() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

constexpr const char* kDefaultDomain = "glove";

// Standard input closed: the test lets the tool go on (or end).
void wait_for_stdin_to_close() {
  while (std::cin.get() != std::char_traits<char>::eof()) {
  }
}

// The store of the options' data home (else the environment's) and domain,
// opened: created, repaired and recovered.
std::expected<movra::packages::AlgorithmPackageManager, AlgorithmPackageError> open_manager(
    const Options& options) {
  const std::string domain = options.domain.value_or(kDefaultDomain);
  return options.home ? movra::packages::AlgorithmPackageManager::open_in(*options.home, domain)
                      : movra::packages::AlgorithmPackageManager::open(domain);
}

int open_store(const Options& options) {
  auto manager = open_manager(options);
  if (!manager) {
    return fail(manager.error());
  }
  std::cout << manager->root().string() << std::endl;
  return 0;
}

// The store root as opening makes it, without opening (which would itself
// take the catalog lock and settle the store).
std::expected<std::filesystem::path, AlgorithmPackageError> store_root(const Options& options) {
  std::filesystem::path data_home;
  if (options.home) {
    data_home = *options.home;
  } else {
    auto resolved = movra::data_home_from_env();
    if (!resolved) {
      return std::unexpected(movra::packages::from_data_path_error(resolved.error()));
    }
    data_home = *resolved;
  }
  auto folder = movra::algorithms_dir(data_home, options.domain.value_or(kDefaultDomain));
  if (!folder) {
    return std::unexpected(movra::packages::from_data_path_error(folder.error()));
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) {
    return std::unexpected(movra::packages::io_error("create algorithm store",
                                                     movra::packages::IoFailure::from_os_code(ec.value())));
  }
  auto root = movra::platform::canonical_path(*folder);
  if (!root) {
    return std::unexpected(movra::packages::io_error("resolve algorithm store", root.error()));
  }
  return *root;
}

// Runs `operation` again while it fails with StoreBusy, when --retry-busy
// asks for it, as every caller of the store retries it.
template <class Operation>
auto retrying(const Options& options, Operation operation) {
  if (!options.retry_busy) return operation();
  return movra::packages::retry_while_store_busy(operation);
}

int install(const Options& options, bool directory) {
  auto manager = retrying(options, [&] { return open_manager(options); });
  if (!manager) {
    return fail(manager.error());
  }
  const std::filesystem::path input = options.command[1];
  auto report = retrying(options, [&] {
    return directory ? manager->install_from_directory(input) : manager->install_from_archive(input);
  });
  if (!report) {
    if (report.error().source_file()) {
      std::fprintf(stderr, "source_file: %s\n", report.error().source_file()->c_str());
    }
    return fail(report.error());
  }
  std::cout << movra::packages::install_report_json(*report) << std::endl;
  return 0;
}

int runtime_command(const Options& options) {
  auto manager = retrying(options, [&] { return open_manager(options); });
  if (!manager) {
    return fail(manager.error());
  }
  const auto& command = options.command;
  if (command[0] == "list") {
    auto entries = retrying(options, [&] { return manager->list(); });
    if (!entries) {
      return fail(entries.error());
    }
    std::cout << movra::packages::package_list_json(*entries) << std::endl;
    return 0;
  }
  if (command[0] == "uninstall") {
    auto report = retrying(options, [&] { return manager->uninstall(command[1], command[2]); });
    if (!report) {
      return fail(report.error());
    }
    std::cout << movra::packages::uninstall_report_json(*report) << std::endl;
    return 0;
  }
  const std::vector<movra::packages::RuntimePackageSelector> selectors{{command[1], std::nullopt}};
  const std::vector<movra::packages::AbiIdentity> supported{{"movra_hand", 2, 0}};
  auto packages = retrying(options, [&] { return manager->acquire_runtime_packages(selectors, supported); });
  if (!packages) {
    return fail(packages.error());
  }
  for (const auto& package : *packages) {
    std::cout << package.path.string() << std::endl;
  }
  wait_for_stdin_to_close();
  return 0;
}

int churn(const Options& options) {
  const auto& command = options.command;
  char* end = nullptr;
  const unsigned long count = std::strtoul(command[1].c_str(), &end, 10);
  if (end == command[1].c_str() || *end != '\0') {
    return usage("churn takes a COUNT");
  }
  const auto report = [](std::string_view operation, const AlgorithmPackageError& error) {
    std::cout << operation << ": " << movra::packages::as_str(error.kind()) << ": " << error.message()
              << std::endl;
  };
  const auto warn = [](std::string_view operation, const std::vector<std::string>& warnings) {
    for (const auto& warning : warnings) {
      std::cout << operation << " warning: " << warning << std::endl;
    }
  };
  const std::vector<movra::packages::RuntimePackageSelector> selectors{{command[3], std::nullopt}};
  const std::vector<movra::packages::AbiIdentity> supported{{"movra_hand", 2, 0}};
  for (unsigned long round = 0; round < count; ++round) {
    for (const std::string_view operation : {"install", "load", "list", "uninstall"}) {
      auto manager = retrying(options, [&] { return open_manager(options); });
      if (!manager) {
        report("open", manager.error());
        continue;
      }
      if (operation == "install") {
        auto installed = retrying(options, [&] { return manager->install_from_archive(command[2]); });
        if (!installed) {
          report(operation, installed.error());
        } else {
          warn(operation, installed->maintenance_warnings);
        }
      } else if (operation == "load") {
        auto packages =
            retrying(options, [&] { return manager->acquire_runtime_packages(selectors, supported); });
        if (!packages) {
          report(operation, packages.error());
        }
      } else if (operation == "list") {
        auto entries = retrying(options, [&] { return manager->list(); });
        if (!entries) {
          report(operation, entries.error());
        }
      } else {
        auto uninstalled = retrying(options, [&] { return manager->uninstall(command[3], command[4]); });
        if (!uninstalled) {
          report(operation, uninstalled.error());
        } else {
          warn(operation, uninstalled->maintenance_warnings);
        }
      }
    }
  }
  std::cout << "done" << std::endl;
  return 0;
}

int lock_catalog(const Options& options) {
  auto root = store_root(options);
  if (!root) {
    return fail(root.error());
  }
  auto guard = movra::packages::lock_catalog_exclusive(*root, movra::packages::store_root_lock(*root));
  if (!guard) {
    return fail(guard.error());
  }
  std::cout << "locked" << std::endl;
  wait_for_stdin_to_close();
  return 0;
}

int extract(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) {
    return usage("extract takes FILE and DIR");
  }
  auto extracted = movra::packages::zip::extract_package_zip(arguments[1], arguments[2]);
  if (!extracted) {
    return fail(extracted.error());
  }
  return 0;
}

int make_package(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) {
    return usage("make-package takes OUT.zip");
  }
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::optional<std::string> top;
  for (std::size_t i = 2; i < arguments.size(); i += 2) {
    std::optional<std::string>* target = nullptr;
    if (arguments[i] == "--id") {
      target = &id;
    } else if (arguments[i] == "--version") {
      target = &version;
    } else if (arguments[i] == "--top") {
      target = &top;
    } else {
      return usage("make-package takes --id, --version and --top");
    }
    if (i + 1 >= arguments.size()) {
      return usage("an option lacks its value");
    }
    *target = arguments[i + 1];
  }
  if (!id || !version) {
    return usage("make-package needs --id and --version");
  }
  auto builder = movra::packages::testing::PackageBuilder::standard(*id, *version);
  if (top) {
    builder.top(*top);
  }
  try {
    builder.write_zip(arguments[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "IoError: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view argument = argv[at];
    std::optional<std::string>* target = nullptr;
    if (argument == "--help" || argument == "-h") {
      return help();
    }
    if (argument == "--retry-busy") {
      options.retry_busy = true;
      continue;
    }
    if (argument == "--home") {
      target = &options.home;
    } else if (argument == "--domain") {
      target = &options.domain;
    } else if (argument == "--pause-at") {
      target = &options.pause_at;
    } else {
      break;
    }
    if (at + 1 >= argc) {
      return usage("an option lacks its value");
    }
    *target = argv[++at];
  }
  for (; at < argc; ++at) {
    options.command.emplace_back(argv[at]);
  }
  if (options.command.empty()) {
    return usage("no command");
  }
  if (options.pause_at) {
    movra::packages::set_store_pause_hook([step = *options.pause_at](std::string_view reached) {
      if (reached != step) {
        return;
      }
      std::cout << "paused at " << step << std::endl;
      wait_for_stdin_to_close();
    });
  }
  if (options.command[0] == "open" && options.command.size() == 1) {
    return open_store(options);
  }
  if (options.command[0] == "lock-catalog" && options.command.size() == 1) {
    return lock_catalog(options);
  }
  if (options.command[0] == "install-archive" && options.command.size() == 2) {
    return install(options, false);
  }
  if (options.command[0] == "install-dir" && options.command.size() == 2) {
    return install(options, true);
  }
  if ((options.command[0] == "list" && options.command.size() == 1) ||
      (options.command[0] == "uninstall" && options.command.size() == 3) ||
      (options.command[0] == "hold" && options.command.size() == 2)) {
    return runtime_command(options);
  }
  if (options.command[0] == "churn" && options.command.size() == 5) {
    return churn(options);
  }
  if (options.command[0] == "extract") {
    return extract(options.command);
  }
  if (options.command[0] == "make-package") {
    return make_package(options.command);
  }
  if (auto done = movra::tools::run_record_store_command(options.home, options.command, options.pause_at)) {
    return *done;
  }
  return usage("unknown command");
}
