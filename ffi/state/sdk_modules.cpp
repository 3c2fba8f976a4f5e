#include "ffi/state/sdk_modules.hpp"

#include <mutex>
#include <utility>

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

SdkModuleSet make_sdk_modules() {
  SdkModuleFactory factory;
  {
    std::lock_guard lock(factory_slot().mutex);
    factory = factory_slot().factory;
  }
  if (factory) return factory();
  SdkModuleSet modules;
  // No module of this library publishes the algorithm services yet, so the
  // glove module registers its task factory without the retargeting task.
  modules.push_back(std::make_unique<GloveModule>(GloveTaskFactory::None));
  return modules;
}

void set_sdk_module_factory_for_testing(SdkModuleFactory factory) {
  std::lock_guard lock(factory_slot().mutex);
  factory_slot().factory = std::move(factory);
}

}  // namespace movra::ffi
