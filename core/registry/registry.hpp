#pragma once
// Everything of the typed registries and the module interfaces in one
// include.

#include "core/registry/device_capabilities.hpp"
#include "core/registry/factories.hpp"
#include "core/registry/kind.hpp"
#include "core/registry/kinds.hpp"
#include "core/registry/module.hpp"
#include "core/registry/physical_driver_key.hpp"
#include "core/registry/provider_id.hpp"
#include "core/registry/service_descriptor.hpp"
#include "core/registry/typed_registry.hpp"
