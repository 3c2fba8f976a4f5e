#pragma once
// The health snapshot as the SDK runtime reports it. The builder itself lives
// in the system layer, because the system context builds the same snapshot
// for a module's own sources and sits below the runtime; the runtime calls
// collect_health_all under its lock over its open sources.

#include "core/system/health.hpp"
