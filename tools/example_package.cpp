// Writes the stand-in hand package ("stub.hand" 1.0.0, the stand-in hand
// library with a calibration workflow) as one ZIP archive, for the example
// application; with --no-calibration "stub.nocal" 1.0.0, whose outputs need
// no calibration, so joint commands flow as soon as the glove streams, with
// no one there to answer a capture. --version gives the package another
// version (a data home holds one version of each package: installing it
// replaces the one there), --calibration-manifest other capture stages and
// prompts. A tool of the build tree only: it is never installed.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/module/package_resolution/testing/fake_store.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: movra_example_package [--no-calibration] [--version VERSION] [--calibration-manifest FILE] "
    "OUTPUT.zip\n"
    "       movra_example_package --help\n"
    "\n"
    "Writes the stand-in hand package as a ZIP archive, OUTPUT.zip, and nothing else.\n"
    "\n"
    "  --no-calibration   \"stub.nocal\", whose outputs need no calibration (default:\n"
    "                     \"stub.hand\", which needs one, fitted from a capture)\n"
    "  --version VERSION  the package's version, a SemVer text (default 1.0.0); a\n"
    "                     data home holds one version of each package, so installing\n"
    "                     another one, older or newer, replaces it\n"
    "  --calibration-manifest FILE\n"
    "                     the calibration manifest (JSON) its library reports, with\n"
    "                     the capture stages and prompts to try, in place of its own\n"
    "  --help, -h         prints this text\n";

int usage_error(std::string_view problem) {
  std::cerr << "movra_example_package: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool calibration = true;
  std::optional<std::string> version;
  std::optional<std::string> manifest_path;
  std::optional<std::filesystem::path> output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (argument == "--no-calibration") {
      calibration = false;
    } else if (argument == "--version" || argument == "--calibration-manifest") {
      if (i + 1 == argc) return usage_error(std::string(argument) + " needs a value");
      (argument == "--version" ? version : manifest_path) = argv[++i];
    } else if (argument.starts_with("-")) {
      // Also an output named like an option: "--help.zip" is more likely a
      // mistyped option than a file name.
      return usage_error("unknown option " + std::string(argument));
    } else if (output) {
      return usage_error("one OUTPUT.zip only");
    } else {
      output = std::filesystem::path(argument);
    }
  }
  if (!output) return usage_error("no OUTPUT.zip");

  auto recipe =
      calibration ? movra::hand::testing::stub_hand_spec() : movra::hand::testing::stub_nocal_spec();
  if (version) recipe.package_version = *version;
  if (manifest_path) {
    std::ifstream in(*manifest_path, std::ios::binary);
    if (!in) {
      std::cerr << "movra_example_package: cannot read " << *manifest_path << "\n";
      return 1;
    }
    recipe.calibration_manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::filesystem::path folder = output->parent_path() / (output->filename().string() + ".folder");
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  movra::hand::testing::make_stub_package(folder, recipe);
  const std::string bytes = movra::algorithms::testing::zip_package(folder);
  std::filesystem::remove_all(folder, error);
  std::ofstream out(*output, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "movra_example_package: cannot write " << output->string() << "\n";
    return 1;
  }
  return 0;
}
