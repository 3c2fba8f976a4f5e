/*
 * Turns a parsed SDK configuration into a built SdkCore, or into the first error met on the way.
 * compile_sdk_config owns the JSON value and edits it in place: the internal section is cut out
 * first, the enabled device types are read next, and what is left goes to the core. The skeleton
 * path from the cut section and the adapter list go into the algorithms module instead. The
 * helpers report through std::expected and their errors pass up unchanged, while the core's own
 * error is rebuilt as an FfiError.
 */
#include "ffi/api/sdk_config.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithms/module/algorithms_module.hpp"
#include "core/ids/ids.hpp"
#include "core/text/debug_quote.hpp"
#include "ffi/state/sdk_modules.hpp"

namespace movra::ffi {
namespace {

// Returns std::unexpected rather than an expected, so one helper serves functions with different
// value types.
std::unexpected<FfiError> invalid(std::string message) {
  return std::unexpected(FfiError::invalid_argument(std::move(message)));
}

// The built-in skeleton package path, when the section names one.
std::expected<std::optional<std::string>, FfiError> take_bootstrap(json::Object& root) {
  // There are three results to tell apart: an error, an empty optional when the section is absent,
  // and a path. Absence is no fault, so callers must test the optional as well as the expected.
  auto found = root.find("_movra_internal");
  if (found == root.end()) return std::optional<std::string>{};
  // Taken out whatever follows, so the core never sees it.
  json::Value section = std::move(found->second);
  root.erase(found);
  if (!section.is_object()) return invalid("internal SDK bootstrap must be an object");
  const json::Object& members = section.get_ref<const json::Object&>();
  // Size 1 together with the known key means exactly that key: {} fails on the size and a single
  // misspelt key on contains(). The at() below relies on this.
  if (members.size() != 1 || !members.contains("builtin_skeleton_package"))
    return invalid("internal SDK bootstrap has an unexpected field set");
  const json::Value& path = members.at("builtin_skeleton_package");
  if (!path.is_string() || path.get_ref<const std::string&>().empty())
    return invalid("internal built-in skeleton package path must be non-empty");
  return std::optional<std::string>(path.get<std::string>());
}

// The types of the enabled devices, in order.
std::expected<std::vector<DeviceType>, FfiError> enabled_device_types(const json::Object& root) {
  // A missing "devices" yields an empty list, which passes the later type check. Repeated types
  // are kept, so two enabled gloves give two entries.
  std::vector<DeviceType> types;
  auto devices = root.find("devices");
  if (devices == root.end()) return types;
  if (!devices->second.is_array()) return invalid("devices must be an array");
  for (const json::Value& device : devices->second.get_ref<const json::Array&>()) {
    // A device without "enabled" counts as enabled. A disabled one is skipped before its type is
    // read, so {"enabled": false} with no type passes here.
    if (const json::Value* enabled = json::find_member(device, "enabled")) {
      if (!enabled->is_boolean()) return invalid("device enabled must be a boolean");
      if (!enabled->get<bool>()) continue;
    }
    const json::Value* type = json::find_member(device, "type");
    if (!type || !type->is_string()) return invalid("device type is required");
    auto valid = DeviceType::create(type->get<std::string>());
    if (!valid) return invalid(valid.error().message());
    types.push_back(std::move(*valid));
  }
  return types;
}

// The one device type this library's modules serve.
constexpr std::string_view kGloveDeviceType = "glove";

// A device type no module of this library serves, named with the ones it
// has.
FfiError unknown_device_type(const DeviceType& type) {
  // `shown` is copied into the message first and moved into selector_value later. Braced
  // initializers are evaluated in order, so the move must stay after the last other use.
  std::string shown = bounded_escaped(type.text());
  return FfiError::unavailable(
      "configured device type is not available in this FFI artifact",
      MissingDetails{.message = "configured device type " + shown +
                                " is not available in this FFI artifact; available device types: " +
                                std::string(kGloveDeviceType),
                     .selector_kind = "device type",
                     .selector_value = std::move(shown),
                     .candidates = {std::string(kGloveDeviceType)}});
}

// The adapters of this library: movra_hand alone.
std::expected<algorithms::NativeAbiAdapterList, FfiError> native_adapters() {
  algorithms::NativeAbiAdapterList adapters;
  if (!algorithms::register_native_abi_adapter(adapters, std::make_shared<const hand::MovraHandAdapter>())) {
    return std::unexpected(
        FfiError::invalid_argument("movra_hand is the sole adapter for its ABI family and major"));
  }
  return adapters;
}

}  // namespace

std::expected<SdkCore, FfiError> compile_sdk_config(json::Value config) {
  if (!config.is_object()) return invalid("SDK config must be an object");
  json::Object& root = config.get_ref<json::Object&>();
  auto skeleton_package = take_bootstrap(root);
  if (!skeleton_package) return std::unexpected(std::move(skeleton_package.error()));
  auto types = enabled_device_types(root);
  if (!types) return std::unexpected(std::move(types.error()));

  auto adapters = native_adapters();
  if (!adapters) return std::unexpected(std::move(adapters.error()));
  std::optional<std::filesystem::path> skeleton_path;
  // The outer expected was checked above; this tests the inner optional, and an absent section
  // leaves skeleton_path empty.
  if (*skeleton_package) skeleton_path = std::filesystem::path(**skeleton_package);
  SdkModuleSet modules = make_sdk_modules(
      std::make_unique<algorithms::AlgorithmsModule>(std::move(*adapters), std::move(skeleton_path)));
  // Stops at the first unserved type in configuration order. Malformed device entries were already
  // refused by enabled_device_types, so they win over this error.
  for (const DeviceType& type : *types) {
    if (type.text() != kGloveDeviceType) return std::unexpected(unknown_device_type(type));
  }
  std::vector<SdkModule*> lent;
  lent.reserve(modules.size());
  // The core gets raw pointers while `modules` keeps ownership, so `modules` must outlive the
  // create call below.
  for (const auto& module : modules) lent.push_back(module.get());
  // `root` refers into `config` and must not be used once it is moved here.
  auto core = SdkCore::create(std::move(config), lent);
  if (!core) {
    // `missing` points into core's error and may be null; the details are copied into the new
    // error, and null becomes nullopt.
    const MissingDetails* missing = core.error().missing();
    return std::unexpected(FfiError::invalid_argument(
        core.error().message(), missing != nullptr ? std::optional<MissingDetails>(*missing) : std::nullopt));
  }
  return std::move(*core);
}

}  // namespace movra::ffi
