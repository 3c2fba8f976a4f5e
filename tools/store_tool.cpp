// movra_store_tool: the package store's operations from the command line,
// for tests (child processes) and manual runs.
//   movra_store_tool [--home DIR] [--domain D] [--pause-at STEP] COMMAND ...
// Options come first. Commands:
//   extract FILE DIR   extracts the package ZIP FILE into the existing folder DIR
//   make-package OUT.zip --id ID --version V [--top DIR]
//                      writes a package ZIP with a stand-in native library, one
//                      resource file and a correct manifest for this platform,
//                      everything under the folder DIR when given
// A failure prints "{kind}: {message}" to standard error and exits 1; a
// usage error exits 2.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "algorithm-packages/zip/extract.hpp"

namespace {

using movra::packages::AlgorithmPackageError;

struct Options {
  std::optional<std::string> home;
  std::optional<std::string> domain;
  std::optional<std::string> pause_at;
  std::vector<std::string> command;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "movra_store_tool: %s\nusage: movra_store_tool [--home DIR] [--domain D] [--pause-at STEP] "
               "COMMAND ...\n"
               "commands: extract FILE DIR\n"
               "          make-package OUT.zip --id ID --version V [--top DIR]\n",
               why);
  return 2;
}

int fail(const AlgorithmPackageError& error) {
  const std::string line = std::string(movra::packages::as_str(error.kind())) + ": " + error.message() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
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
  if (options.command[0] == "extract") {
    return extract(options.command);
  }
  if (options.command[0] == "make-package") {
    return make_package(options.command);
  }
  return usage("unknown command");
}
