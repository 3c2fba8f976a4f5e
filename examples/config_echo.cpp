// Reads an SDK configuration JSON file and prints it back as the SDK reads
// it, or the exact error that the SDK would report for it.
//
// Usage: config_echo <config.json>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/config/records.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: config_echo <config.json>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 2;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  auto config = movra::json::read_text(
      text, [](const movra::json::Node& node) { return movra::MovraConfig::from_value(node); });
  if (!config) {
    std::cerr << "error: " << config.error().message() << "\n";
    return 1;
  }
  if (config->debug) {
    if (auto valid = config->debug->validate(); !valid) {
      std::cerr << "error: " << valid.error() << "\n";
      return 1;
    }
  }
  for (const auto& target : config->targets) {
    if (auto valid = target.validate(); !valid) {
      std::cerr << "error: " << valid.error() << "\n";
      return 1;
    }
  }
  std::cout << movra::json::to_pretty(config->to_value()) << "\n";
  return 0;
}
