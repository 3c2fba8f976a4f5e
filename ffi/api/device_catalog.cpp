// movra_sdk_device_catalog: the instance's enabled devices with their
// source ids and targets, as the glove device selection matches them.
#include "core/models/device_catalog.hpp"

#include <string>
#include <utility>

#include "core/sdk_runtime/scopes.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "ffi-core/runtime_error_mapping.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/json_output.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

// The record's messages say "device catalog output ..."; a failed write says
// "failed to serialize catalog: ...".
constexpr std::string_view kCatalogRecordLabel = "device catalog";
constexpr std::string_view kCatalogSerializeLabel = "catalog";

CallOutcome sdk_device_catalog_body(SdkInstance& instance, JsonOutputBuffer* output) {
  auto view = open_json_output(output, kCatalogRecordLabel);
  if (!view) return std::move(view).error();
  // Copied under the runtime lock, written once it is released.
  auto catalog = device_catalog(
      instance.body().runtime(),
      [](const RuntimeGuard& guard) -> const DeviceCatalog& { return guard.core().device_catalog; });
  if (!catalog) return map_runtime_error(catalog.error());
  return write_json_output(*view, kCatalogSerializeLabel,
                           [&](std::string& out) -> std::expected<void, std::string> {
                             out += device_catalog_json(*catalog);
                             return {};
                           });
}

}  // namespace

extern "C" {

MOVRA_API movra_status movra_sdk_device_catalog(movra_sdk_handle sdk, movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&](const std::shared_ptr<SdkInstance>& instance) {
    return sdk_device_catalog_body(*instance, output);
  });
}
}
