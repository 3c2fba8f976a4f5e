#include "ffi/state/sdk_modules.hpp"

#include <mutex>
#include <utility>

#include "ffi/state/testing/sdk_modules_access.hpp"
#include "glove/module/glove_module.hpp"

namespace movra::ffi {
namespace {

struct FactorySlot {
  std::mutex mutex;
  SdkModuleFactory factory;
};

FactorySlot& factory_slot() {
  static auto* slot = new FactorySlot();
  return *slot;
}

}  // namespace

SdkModuleSet make_sdk_modules(std::unique_ptr<SdkModule> algorithms) {
  SdkModuleFactory factory;
  {
    std::lock_guard lock(factory_slot().mutex);
    factory = factory_slot().factory;
  }
  if (factory) return factory();
  SdkModuleSet modules;
  if (algorithms) modules.push_back(std::move(algorithms));
  // The algorithms module publishes the services the retargeting task and
  // the console hook need.
  modules.push_back(std::make_unique<GloveModule>());
  return modules;
}

// Defined here, beside the slot it fills, which no other file sees.
void SdkModulesTestAccess::set_module_factory(SdkModuleFactory factory) {
  std::lock_guard lock(factory_slot().mutex);
  factory_slot().factory = std::move(factory);
}

}  // namespace movra::ffi
