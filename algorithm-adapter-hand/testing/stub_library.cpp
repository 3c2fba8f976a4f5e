// Loads a stand-in hand library with typed entry points.

#include "algorithm-adapter-hand/testing/stub_library.hpp"

#include <cstring>
#include <stdexcept>

namespace movra::hand::testing {

namespace {

platform::DynamicLibrary open_or_throw(const std::filesystem::path& path) {
  auto library = platform::DynamicLibrary::open(path);
  if (!library) throw std::runtime_error(library.error());
  // `*library` is an lvalue here, so the move is spelled out to hand the opened library on instead
  // of copying it.
  return std::move(*library);
}

template <class F>
void bind(const platform::DynamicLibrary& library, F& slot, const char* name) {
  auto fn = library.function<F>(name);
  // A failed lookup becomes null rather than an error, so a library with fewer exports still
  // loads; test a slot before calling through it.
  slot = fn ? *fn : nullptr;
}

}  // namespace

StubLibrary::StubLibrary(const std::filesystem::path& path) : library(open_or_throw(path)) {
  visit([this](auto& slot, const char* name) { bind(library, slot, name); });
}

MhStepInput blank_step_input(const std::string& glove_id, double timestamp_sec, int side) {
  MhStepInput input;
  std::memset(&input, 0, sizeof input);
  input.struct_size = sizeof input;
  input.abi_version = MH_ABI_VERSION;
  // Holds a pointer into the caller's string, which must outlive the returned input.
  input.glove_id = {glove_id.data(), glove_id.size()};
  input.timestamp_sec = timestamp_sec;
  input.side = side;
  return input;
}

}  // namespace movra::hand::testing
