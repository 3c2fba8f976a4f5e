#pragma once
// A stand-in hand library loaded straight through platform::DynamicLibrary,
// with its entry points typed, for tests that call the library themselves.

#include <filesystem>
#include <string>

#include "algorithm-adapter-hand/native/mh_abi.h"
#include "algorithm-adapter-hand/package/package.hpp"
#include "platform/dynamic_library.hpp"

namespace movra::hand::testing {

// The entry points under the adapter's own names.
struct StubLibrary : MovraHandSymbols {
  // Loads `path`; throws std::runtime_error with the loader's text. Entry
  // points the library does not export stay null.
  explicit StubLibrary(const std::filesystem::path& path);

  platform::DynamicLibrary library;
};

// A zeroed step input with its header, glove id and timestamp set.
MhStepInput blank_step_input(const std::string& glove_id, double timestamp_sec, int side);

}  // namespace movra::hand::testing
