#pragma once
// Reaches into the SDK modules of instance creation for tests: stand-in
// modules in place of the library's. The members are defined beside the
// state they replace, in ffi/state/sdk_modules.cpp.

#include <functional>

#include "ffi/state/sdk_modules.hpp"

namespace movra::ffi {

using SdkModuleFactory = std::function<SdkModuleSet()>;

struct SdkModulesTestAccess {
  // Replaces the library's modules for every later creation (an empty
  // factory restores them), so tests can drive the C interface with
  // stand-in devices.
  static void set_module_factory(SdkModuleFactory factory);
};

}  // namespace movra::ffi
