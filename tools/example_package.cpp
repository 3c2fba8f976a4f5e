// Writes the stand-in hand package ("stub.hand" 1.0.0, the stand-in hand
// library with a calibration workflow) as one ZIP archive, for the example
// application; with --no-calibration "stub.nocal" 1.0.0, whose outputs need
// no calibration, so joint commands flow as soon as the glove streams, with
// no one there to answer a capture. A tool of the build tree only: it is
// never installed.
//
//   movra_example_package [--no-calibration] OUTPUT.zip
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/module/package_resolution/testing/fake_store.hpp"

int main(int argc, char** argv) {
  const bool calibration = !(argc == 3 && std::string(argv[1]) == "--no-calibration");
  if (argc != (calibration ? 2 : 3)) {
    std::cerr << "usage: movra_example_package [--no-calibration] OUTPUT.zip\n";
    return 2;
  }
  const std::filesystem::path output(argv[argc - 1]);
  const std::filesystem::path folder = output.parent_path() / (output.filename().string() + ".folder");
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  movra::hand::testing::make_stub_package(
      folder, calibration ? movra::hand::testing::stub_hand_spec() : movra::hand::testing::stub_nocal_spec());
  const std::string bytes = movra::algorithms::testing::zip_package(folder);
  std::filesystem::remove_all(folder, error);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "movra_example_package: cannot write " << output.string() << "\n";
    return 1;
  }
  return 0;
}
