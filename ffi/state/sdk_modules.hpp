#pragma once
// The SDK modules an instance is created with, in order: the algorithms
// module, then the glove module. They are built for each creation and lent
// to the configuration pipeline for that call only.

#include <functional>
#include <memory>
#include <vector>

#include "core/registry/module.hpp"

namespace movra::ffi {

using SdkModuleSet = std::vector<std::unique_ptr<SdkModule>>;
using SdkModuleFactory = std::function<SdkModuleSet()>;

// The modules this library provides: `algorithms` (the module made for this
// creation), then the glove module. A testing factory, when set, answers
// instead and `algorithms` goes unused.
[[nodiscard]] SdkModuleSet make_sdk_modules(std::unique_ptr<SdkModule> algorithms);

// Replaces the library's modules for every later creation (an empty factory
// restores them), so tests can drive the C interface with stand-in devices.
void set_sdk_module_factory_for_testing(SdkModuleFactory factory);

}  // namespace movra::ffi
