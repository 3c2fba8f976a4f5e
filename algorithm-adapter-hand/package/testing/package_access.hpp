#pragma once
// Reaches into a MovraHandPackage for tests: marks its SDK lock as left by a
// failed holder, the state the package must still be dropped from.

#include "algorithm-adapter-hand/package/package.hpp"

namespace movra::hand {

struct MovraHandPackageTestAccess {
  // A holder of the SDK lock fails while holding it.
  static void poison_sdk_lock(const MovraHandPackage& package);
  static bool sdk_lock_poisoned(const MovraHandPackage& package);
};

}  // namespace movra::hand
