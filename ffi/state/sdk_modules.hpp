#pragma once
// The SDK modules an instance is created with, in order: the algorithms
// module, then the glove module. They are built for each creation and lent
// to the configuration pipeline for that call only.

#include <memory>
#include <vector>

#include "core/registry/module.hpp"

namespace movra::ffi {

using SdkModuleSet = std::vector<std::unique_ptr<SdkModule>>;

// The modules this library provides: `algorithms` (the module made for this
// creation), then the glove module. A factory installed by tests
// (SdkModulesTestAccess), when set, answers instead and `algorithms` goes
// unused.
[[nodiscard]] SdkModuleSet make_sdk_modules(std::unique_ptr<SdkModule> algorithms);

}  // namespace movra::ffi
