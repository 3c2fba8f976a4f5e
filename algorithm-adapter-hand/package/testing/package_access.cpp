// Test access to a package's SDK lock.

#include "algorithm-adapter-hand/package/testing/package_access.hpp"

#include <stdexcept>

namespace movra::hand {

void MovraHandPackageTestAccess::poison_sdk_lock(const MovraHandPackage& package) {
  try {
    auto held = package.sdk_.lock(kSdkLockPoisoned);
    // Unwinding destroys `held` while an exception is in flight, which marks the lock poisoned;
    // the handler sits outside the lock's scope and swallows the exception.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

bool MovraHandPackageTestAccess::sdk_lock_poisoned(const MovraHandPackage& package) {
  return package.sdk_.is_poisoned();
}

}  // namespace movra::hand
