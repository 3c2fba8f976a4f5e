// The configuration compiler's steps, in their order.
#include "core/resolution/compiler.hpp"

#include <set>
#include <unordered_set>

#include "core/config/records.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/invariant.hpp"

namespace movra {

namespace {

using json::Array;
using json::Object;
using json::Value;

using Failure = std::unexpected<std::string>;

// Returns the std::unexpected itself, so the same helper fits results whose error is std::string
// and, by conversion, those whose error is Refusal.
Failure fail(std::string text) { return std::unexpected(std::move(text)); }

// True just for an object whose "omit" is the boolean true. An array-form element or a non-boolean
// "omit" counts as kept, so callers run check_omit first to have a wrong type refused instead of
// ignored.
bool is_omitted(const Value& device) {
  if (!device.is_object()) return false;
  const Value* omit = json::find_member(device, "omit");
  return omit && omit->is_boolean() && omit->get<bool>();
}

// The "source" of a device element when it is a string.
const std::string* device_source(const Value& device) {
  // The pointer goes into the JSON value itself, so it holds only until that value is changed or
  // moved. Targets are read through this too once their selector has been replaced by a source id.
  const Value* source = json::find_member(device, "source");
  return source && source->is_string() ? &source->get_ref<const std::string&>() : nullptr;
}

// The "devices" array, added empty when absent.
std::expected<Array*, std::string> devices_array(Value& config) {
  // The returned pointer goes into `config`. compile asks for it again whenever it needs the array
  // and does not hold it across module calls.
  if (!config.is_object()) return fail("SDK config must be an object");
  Object& obj = config.get_ref<Object&>();
  auto it = obj.find("devices");
  if (it == obj.end()) it = obj.emplace("devices", Value::array()).first;
  if (!it->second.is_array()) return fail("devices must be an array");
  return &it->second.get_ref<Array&>();
}

// The omit rule of first_device_pass on its own. compile repeats it after module hooks that were
// handed the config, because what they leave there has not been checked yet and is_omitted would
// read a non-boolean as "kept".
std::expected<void, std::string> check_omit(const Value& config) {
  const Value* devices = json::find_member(config, "devices");
  if (!devices) return {};
  if (!devices->is_array()) return fail("devices must be an array");
  for (const Value& device : devices->get_ref<const Array&>()) {
    if (!device.is_object()) continue;
    const Value* omit = json::find_member(device, "omit");
    if (omit && !omit->is_boolean()) return fail("device omit must be a boolean");
  }
  return {};
}

// Devices, first pass: check omit and enabled, then drop disabled devices.
std::expected<void, std::string> first_device_pass(Value& config) {
  // get_ref throws on a value that is not an object, so compile must have checked that before
  // calling.
  Object& obj = config.get_ref<Object&>();
  auto it = obj.find("devices");
  if (it == obj.end()) return {};
  if (!it->second.is_array()) return fail("devices must be an array");
  Array& devices = it->second.get_ref<Array&>();
  // The whole array is checked before anything is erased, so a disabled device with a bad "omit"
  // still fails. Within one device "omit" goes first: {"omit": "yes", "enabled": 1} reports omit.
  for (const Value& device : devices) {
    if (!device.is_object()) continue;
    const Value* omit = json::find_member(device, "omit");
    if (omit && !omit->is_boolean()) return fail("device omit must be a boolean");
    const Value* enabled = json::find_member(device, "enabled");
    if (enabled && !enabled->is_boolean()) return fail("device enabled must be a boolean");
  }
  // Removes the elements with "enabled": false. An absent "enabled" means enabled, and array-form
  // elements stay whatever they contain.
  std::erase_if(devices, [](const Value& device) {
    const Value* enabled = json::find_member(device, "enabled");
    return enabled && enabled->is_boolean() && !enabled->get<bool>();
  });
  return {};
}

// Refuses the two things a user might write that compile itself produces later: a
// "_source_constraints" member and a string "source". Other wrong source types pass here and are
// refused by collect_selectors, under the TargetNormalization stage.
std::expected<void, std::string> first_target_pass(const Value& config) {
  const Value* targets = json::find_member(config, "targets");
  if (!targets) return {};
  if (!targets->is_array()) return fail("targets must be an array");
  for (const Value& target : targets->get_ref<const Array&>()) {
    if (!target.is_object()) continue;
    if (json::find_member(target, "_source_constraints"))
      return fail(std::string(kUserSourceConstraintsRefusal));
    const Value* source = json::find_member(target, "source");
    if (source && source->is_string())
      return fail("target source must be a device selector, not a source id");
  }
  return {};
}

// A copy of one target's selector with the target's index in "targets". The index stays right
// because no target is added or removed until the resolved source has been written back.
struct Selector {
  std::size_t position;
  Value selector;
};

// Skips targets that are not objects and those with an absent or null source;
// MovraConfig::normalize judges them later. For targets [5, {"source": {"type": "glove"}}] the
// result is one entry with position 1.
std::expected<std::vector<Selector>, std::string> collect_selectors(const Value& config) {
  if (!config.is_object()) return fail("SDK config must be an object");
  std::vector<Selector> selectors;
  const Value* targets = json::find_member(config, "targets");
  if (!targets) return selectors;
  if (!targets->is_array()) return fail("targets must be an array");
  const Array& arr = targets->get_ref<const Array&>();
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_object()) continue;
    const Value* source = json::find_member(arr[i], "source");
    if (!source || source->is_null()) continue;
    if (!source->is_object()) return fail("target source selector must be an object");
    selectors.push_back({i, *source});
  }
  return selectors;
}

}  // namespace

// Puts the selector to the modules in their order and wants exactly one answer. An empty optional
// means the module does not handle this selector, while an error ends the search at once and is
// passed on unchanged.
std::expected<TargetSourceResolution, Refusal> resolve_target_source_selector(
    const std::vector<json::Value>& devices, const json::Value& selector, ModuleList modules) {
  const Value* type = json::find_member(selector, "type");
  if (!type || !type->is_string()) return fail("target source selector requires type");
  const std::string& type_text = type->get_ref<const std::string&>();
  std::optional<TargetSourceResolution> resolved;
  std::string resolved_by;
  for (SdkModule* module : modules) {
    auto answer = module->resolve_target_source(devices, selector);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->has_value()) continue;
    // A second answer is a conflict even if it names the same source. The search stops there, so
    // the message has the first two answering modules in module order and later ones are not
    // asked.
    if (resolved) {
      return fail("target source selector type " + bounded_escaped(type_text) +
                  " was resolved by multiple modules: " + resolved_by + ", " + module->name());
    }
    resolved = std::move(**answer);
    resolved_by = module->name();
  }
  if (!resolved)
    return fail("no module can resolve target source selector type: " + bounded_escaped(type_text));
  return std::move(*resolved);
}

// Takes the config by value and returns the reworked JSON. `stage` is set ahead of each phase, so
// on failure the caller reads there which phase refused. The order matters: disabled devices go
// before a module sees the list, selectors are resolved while omitted devices are still present,
// and omitted devices go last.
std::expected<json::Value, Refusal> ConfigCompiler::compile(
    json::Value config, const std::filesystem::path& data_root, ModuleList modules,
    const DebugTraceRecorder& recorder, const DiagnosticsHub& hub, ConfigResolutionStage& stage) {
  stage = ConfigResolutionStage::ConfigValidation;
  if (!config.is_object()) return fail("SDK config must be an object");
  if (auto ok = first_device_pass(config); !ok) return fail(std::move(ok.error()));
  if (auto ok = first_target_pass(config); !ok) return fail(std::move(ok.error()));

  // The array is fetched anew for each module. Device validation finishes for the whole module
  // list before the first prepare_devices call below.
  for (SdkModule* module : modules) {
    auto devices = devices_array(config);
    if (!devices) return fail(std::move(devices.error()));
    if (auto error = module->validate_devices(**devices)) return fail(std::move(*error));
  }
  for (SdkModule* module : modules) {
    auto prepared = module->prepare_devices(config, recorder, hub);
    if (!prepared) {
      // The module knows better than this function how far preparation got, so its stage replaces
      // ConfigValidation. When `missing` is set it travels on inside the Refusal, which a plain
      // text failure would lose.
      stage = prepared.error().stage;
      DevicePreparationFailure& failure = prepared.error();
      if (failure.missing)
        return std::unexpected(Refusal(std::move(failure.message), std::move(*failure.missing)));
      return fail(std::move(failure.message));
    }
  }
  if (auto ok = check_omit(config); !ok) return fail(std::move(ok.error()));

  stage = ConfigResolutionStage::TargetNormalization;
  auto selectors = collect_selectors(config);
  if (!selectors) return fail(std::move(selectors.error()));

  // Copies of the devices, kept ones first and omitted ones after, each group in config order.
  // With d0 omitted, d1 kept and d2 omitted, modules get d1, d0, d2.
  std::vector<Value> resolution_devices;
  if (const Value* devices = json::find_member(config, "devices"); devices && devices->is_array()) {
    for (const Value& d : devices->get_ref<const Array&>())
      if (!is_omitted(d)) resolution_devices.push_back(d);
    for (const Value& d : devices->get_ref<const Array&>())
      if (is_omitted(d)) resolution_devices.push_back(d);
  }

  std::vector<std::pair<std::size_t, TargetSourceResolution>> resolutions;
  for (const Selector& s : *selectors) {
    auto resolution = resolve_target_source_selector(resolution_devices, s.selector, modules);
    if (!resolution) return std::unexpected(std::move(resolution.error()));
    resolutions.emplace_back(s.position, std::move(*resolution));
  }
  for (auto& [position, resolution] : resolutions) {
    Value& target = config["targets"][position];
    // collect_selectors records objects only, so no user input leads here; the throw guards that
    // agreement between the two steps.
    if (!target.is_object()) throw InvariantFailure("a target with a source selector must be an object");
    target["source"] = resolution.source;
    // Written only when there is something to say, so a selector that yields no constraints leaves
    // no empty member in the target.
    if (!resolution.constraints.empty()) target["_source_constraints"] = Value(resolution.constraints);
  }

  // Modules see targets with their resolved source ids and constraints, and the omitted devices
  // are still listed.
  for (SdkModule* module : modules) {
    if (auto error = module->validate_targets(config, data_root)) return std::unexpected(std::move(*error));
  }
  if (auto ok = check_omit(config); !ok) return fail(std::move(ok.error()));

  // Targets bound only to omitted devices go with them.
  std::set<std::string> kept_sources;
  std::set<std::string> omitted_sources;
  if (const Value* devices = json::find_member(config, "devices"); devices && devices->is_array()) {
    for (const Value& d : devices->get_ref<const Array&>()) {
      if (const std::string* source = device_source(d))
        (is_omitted(d) ? omitted_sources : kept_sources).insert(*source);
    }
  }
  // Holds positions, not the removal itself: the trial below must still see these targets. A
  // source that a kept device shares with an omitted one protects its target, and a source found
  // on no device is left for normalization to judge.
  std::unordered_set<std::size_t> dropped;
  if (const Value* targets = json::find_member(config, "targets"); targets && targets->is_array()) {
    const Array& arr = targets->get_ref<const Array&>();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!arr[i].is_object()) continue;
      const std::string* source = device_source(arr[i]);
      if (source && omitted_sources.contains(*source) && !kept_sources.contains(*source)) dropped.insert(i);
    }
  }

  stage = ConfigResolutionStage::ConfigValidation;
  {
    // Every declared device and every target, as if all devices were in the system.
    Value trial = config;
    // Without "omit" and with "enabled" true, an omitted device counts fully, so one that repeats
    // the source of a kept device is refused here.
    if (Value* devices = trial.contains("devices") ? &trial["devices"] : nullptr;
        devices && devices->is_array()) {
      for (Value& d : devices->get_ref<Array&>()) {
        if (!d.is_object()) continue;
        d.erase("omit");
        d["enabled"] = true;
      }
    }
    // Only the verdict is used. The normalized form is thrown away and compile goes on with the
    // JSON in `config`.
    auto normalized = MovraConfig::normalize(trial, data_root);
    if (!normalized) return fail(std::move(normalized.error()));
  }

  if (!dropped.empty()) {
    Array& targets = config["targets"].get_ref<Array&>();
    Array kept;
    // Positions refer to the array before removal, hence a new array instead of erasing in place.
    // With three targets and dropped {1}, targets 0 and 2 remain in that order.
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (!dropped.contains(i)) kept.push_back(std::move(targets[i]));
    targets = std::move(kept);
  }
  // Also adds the empty array when no module ran, since the loop that would have added it had
  // nothing to do: {} becomes {"devices":[]}.
  auto devices = devices_array(config);
  if (!devices) return fail(std::move(devices.error()));
  // Must come before the "omit" members are erased, as is_omitted reads them. What is left for the
  // loop below is "omit": false.
  std::erase_if(**devices, is_omitted);
  for (Value& d : **devices)
    if (d.is_object()) d.erase("omit");
  return config;
}

}  // namespace movra
