// Target inference over the raw configuration value.
#include "algorithms/module/target_inference/target_inference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/config/records.hpp"
#include "core/ids/ids.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::algorithms {
namespace {

using Failure = std::unexpected<std::string>;

// A member that is present and not null.
const json::Value* present(const json::Value& object, std::string_view key) {
  // Anything but an object counts as having no members, so callers can pass raw configuration
  // values unchecked. The returned pointer refers into the value and is valid only as long as that
  // member stays in place.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// A member of another kind is treated like a missing one: a "side" of 5 reads as no side at all,
// not as an error.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = present(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Unlike present(), this counts a null member as there.
bool has_key(const json::Value& object, std::string_view key) { return object.find(key) != object.end(); }

// The package id of one "algorithms" entry in either form the configuration
// reader accepts: an object's string "id", or the one string of the array
// form ["id"], read by the same record reader. None for any other shape.
std::optional<std::string> entry_id(const json::Value& entry) {
  // An object entry needs only a string "id" here; the record reader is used for the array form
  // alone.
  if (entry.is_object()) return string_member(entry, "id");
  if (!entry.is_array()) return std::nullopt;
  auto algorithm = TargetAlgorithm::from_value(entry);
  if (!algorithm) return std::nullopt;
  return std::move(algorithm->id);
}

// The JSON library's == finds 1 equal to 1.0, so numbers are told apart by
// kind here: non-negative integers, negative integers and floats.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) {
      if (!a.is_number_float() || !b.is_number_float()) return false;
      const double x = a.get<double>();
      const double y = b.get<double>();
      return !std::isnan(x) && x == y;  // NaN equals nothing
    }
    // The unsigned test comes before the int64 read, so a value above the int64 range is never
    // converted to a negative number.
    const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_negative != b_negative) return false;
    if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
    // Both are non-negative here, so a 5 stored as signed and a 5 stored as unsigned compare
    // equal.
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves that the key sets are the same, so one
    // direction is enough. Key order plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;  // strings, booleans, null
}

// Only a boolean true omits a device. A missing or null "omit", or one of another kind such as 1
// or "true", leaves it enabled.
bool is_omitted(const json::Value& device) {
  const json::Value* omit = present(device, "omit");
  return omit != nullptr && omit->is_boolean() && omit->get<bool>();
}

// Turns each supported target into a candidate. It dereferences record.package unchecked;
// infer_target passes only records accepted by matches_id, which rejects a null package.
std::vector<InferenceCandidate> package_candidates(const ResolvedNativePackage& record) {
  std::vector<InferenceCandidate> out;
  const auto& descriptor = record.package->descriptor();
  for (const auto& endpoint : record.retargeting.supported_targets) {
    InferenceCandidate c{endpoint.kind, std::nullopt, endpoint.side};
    // An unnamed entry carries no resource, which lets it merge with any resource of a later
    // package in the chain.
    if (endpoint.name)
      c.resource = PackageResource{descriptor.package_id, descriptor.package_version, *endpoint.name};
    out.push_back(std::move(c));
  }
  return out;
}

// Matches an id only when the package came from the store and the store
// marked it current when it handed it out; the SDK-private skeleton package
// has no runtime package and so never matches.
bool matches_id(const ResolvedNativePackage& record, const std::string& id) {
  if (!record.package) return false;
  const auto& runtime = record.package->runtime_package();
  return runtime.has_value() && runtime->is_default && record.package->descriptor().package_id == id;
}

// A device qualifies when its side does not contradict the configured one and each package in the
// chain has at least one source pattern that fits it. A side missing on either part is no
// contradiction, and a package without source patterns rules out every device.
bool device_qualifies(const json::Value& device, const std::optional<std::string>& configured_side,
                      const std::vector<const ResolvedNativePackage*>& chain) {
  const auto device_side = string_member(device, "side");
  if (configured_side && device_side && *configured_side != *device_side) return false;
  for (const auto* record : chain) {
    bool any = false;
    for (const auto& pattern : record->retargeting.supported_sources) {
      if (source_entry_matches_device(pattern, device)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

// Picks the single qualifying device and returns its source. The algorithms value is needed only
// for the error text.
std::expected<std::string, std::string> infer_source(std::size_t index, const json::Value& ids_text_holder,
                                                     const std::vector<const json::Value*>& devices,
                                                     const std::optional<std::string>& configured_side,
                                                     const std::vector<const ResolvedNativePackage*>& chain) {
  // Omitted devices are looked at only when no enabled one qualifies. One enabled and one omitted
  // match therefore gives the enabled device, while two matches in the same pass are ambiguous.
  for (const bool omitted : {false, true}) {
    const json::Value* chosen = nullptr;
    for (const auto* device : devices) {
      if (is_omitted(*device) != omitted || !device_qualifies(*device, configured_side, chain)) continue;
      if (chosen != nullptr) {
        return Failure("target " + std::to_string(index) +
                       " source inference is ambiguous; configure source");
      }
      chosen = device;
    }
    if (chosen != nullptr) {
      const json::Value* source = present(*chosen, "source");
      if (source == nullptr || !source->is_string()) {
        return Failure(omitted ? "normalized omitted device requires source"
                               : "normalized device requires source");
      }
      return source->get<std::string>();
    }
  }
  return Failure("target " + std::to_string(index) +
                 " inference found no compatible enabled source; algorithms=[" +
                 algorithm_ids_text(ids_text_holder) + "]");
}

// Resolves the algorithm chain, narrows the candidates package by package, settles the source and
// its device's side, and then requires exactly one remaining candidate. Keys are written only
// after all checks, so a failing target is left unchanged. A target with type, side and source
// already set still goes through these checks if it has algorithms.
std::expected<void, std::string> infer_target(std::size_t index, json::Value& target,
                                              const std::vector<const json::Value*>& devices,
                                              std::span<const ResolvedNativePackage> packages) {
  const std::string at = "target " + std::to_string(index);
  if (!target.is_object()) return Failure(at + " must be an object");
  const auto algorithms_it = target.find("algorithms");
  const bool has_algorithms =
      algorithms_it != target.end() && algorithms_it->is_array() && !algorithms_it->empty();
  if (!has_algorithms) {
    // Without algorithms nothing can be inferred, so the target passes only if both keys are there
    // already. A missing side is accepted.
    if (has_key(target, "type") && has_key(target, "source")) return {};
    return Failure(at + " requires algorithms for inference");
  }
  const json::Value& algorithms = *algorithms_it;
  const std::string ids_text = algorithm_ids_text(algorithms);

  // Holds pointers into packages, in the order of the algorithms. An id listed twice puts the same
  // record in the chain twice.
  std::vector<const ResolvedNativePackage*> chain;
  std::vector<InferenceCandidate> candidates;
  for (const auto& entry : algorithms) {
    const auto id = entry_id(entry);
    if (!id) return Failure(at + " algorithm id is required");
    const ResolvedNativePackage* match = nullptr;
    // The search goes on after a hit, because a second record matching the same id has to be
    // reported rather than ignored.
    for (const auto& record : packages) {
      if (!matches_id(record, *id)) continue;
      if (match != nullptr) return Failure("ambiguous retargeting package: " + bounded_escaped(*id));
      match = &record;
    }
    if (match == nullptr) return Failure("unknown retargeting package: " + bounded_escaped(*id));
    chain.push_back(match);
    auto own = package_candidates(*match);
    // The first package supplies the starting set; each later one can only narrow it.
    if (chain.size() == 1) {
      candidates = std::move(own);
      continue;
    }
    // Pairs each candidate so far with each of this package's. A pair survives if the types are
    // equal and side and resource do not conflict, and a value missing on one part is taken from
    // the other. For example, type T without side or resource and T with side left and resource R
    // merge into T, left, R.
    std::vector<InferenceCandidate> merged;
    bool incompatible_resources = false;
    for (const auto& old : candidates) {
      for (const auto& next : own) {
        if (old.type != next.type) continue;
        if (old.side && next.side && *old.side != *next.side) continue;
        if (old.resource && next.resource && *old.resource != *next.resource) {
          incompatible_resources = true;
          continue;
        }
        InferenceCandidate c{old.type, old.resource ? old.resource : next.resource,
                             old.side ? old.side : next.side};
        // Different pairs can merge to the same result: T.left and T without a side both give
        // T.left against a next T.left. Keeping both would later look like an ambiguous target.
        if (std::ranges::find(merged, c) == merged.end()) merged.push_back(std::move(c));
      }
    }
    // An empty result without a resource conflict is not reported here. The set then stays empty
    // for the rest of the chain and ends in the "no compatible candidate" failure below.
    if (merged.empty() && incompatible_resources) {
      return Failure(at + " algorithm chain targets incompatible package resources");
    }
    candidates = std::move(merged);
  }

  std::optional<std::string> configured_type;
  // Only a string type filters the candidates. A null one is filled in at the end; a value of
  // another kind neither filters nor gets replaced.
  if (const auto it = target.find("type"); it != target.end() && it->is_string()) {
    auto checked = TargetType::create(it->get<std::string>());
    if (!checked) return Failure(checked.error().message());
    configured_type = it->get<std::string>();
  }
  std::optional<std::string> configured_side;
  if (const auto it = target.find("side"); it != target.end() && it->is_string()) {
    auto checked = Side::create(it->get<std::string>());
    if (!checked) return Failure(checked.error().message());
    configured_side = it->get<std::string>();
  }

  std::string source;
  // A configured source is taken as it is: the packages' source patterns are consulted only when
  // the source has to be inferred.
  if (const auto it = target.find("source"); it != target.end() && !it->is_null()) {
    if (!it->is_string()) return Failure(at + " normalized source must be a string");
    source = it->get<std::string>();
  } else {
    // The algorithms reference points into target, so it is read here, before any key is added to
    // target.
    auto inferred = infer_source(index, algorithms, devices, configured_side, chain);
    if (!inferred) return Failure(std::move(inferred.error()));
    source = std::move(*inferred);
  }

  // The side of the device behind the source: enabled devices first.
  const json::Value* side_device = nullptr;
  for (const bool omitted : {false, true}) {
    for (const auto* device : devices) {
      if (is_omitted(*device) == omitted && string_member(*device, "source") == source) {
        side_device = device;
        break;
      }
    }
    if (side_device != nullptr) break;
  }
  std::optional<std::string> device_side;
  // A source that no configured device has is no error; the side then comes from the target or the
  // candidate.
  if (side_device != nullptr) {
    if (auto side = string_member(*side_device, "side")) {
      auto checked = Side::create(*side);
      if (!checked) return Failure(checked.error().message());
      device_side = std::move(side);
    }
  }
  // When the two sides conflict no candidate is kept, so the target fails with the "no compatible
  // candidate" text.
  const bool sides_agree = !(configured_side && device_side && *configured_side != *device_side);

  std::vector<const InferenceCandidate*> kept;
  if (sides_agree) {
    for (const auto& c : candidates) {
      if (configured_type && *configured_type != c.type) continue;
      // A candidate without a side fits any side, here and in the next test.
      if (configured_side && c.side && *configured_side != *c.side) continue;
      if (device_side && c.side && *device_side != *c.side) continue;
      kept.push_back(&c);
    }
  }
  // For example, a package offering T.left and T.right, with no side known from target or device,
  // fails here and lists both.
  if (kept.size() > 1) {
    std::string texts;
    for (const auto* c : kept) {
      if (!texts.empty()) texts += ", ";
      texts += candidate_text(*c);
    }
    return Failure("ambiguous target inference for " + at + ": " + texts + "; configure type or side");
  }
  if (kept.empty()) {
    return Failure(at + " inference found no compatible candidate; algorithms=[" + ids_text +
                   "] type=" + bounded_escaped(configured_type.value_or("~")) + " side=" +
                   bounded_escaped(configured_side.value_or("~")) + " source=" + bounded_escaped(source));
  }

  const InferenceCandidate& chosen = *kept.front();
  // Looks the key up afresh on each call, since the assignments below add members to target.
  const auto missing = [&](std::string_view key) {
    const auto it = target.find(key);
    return it == target.end() || it->is_null();
  };
  if (missing("type")) target["type"] = chosen.type;
  if (missing("side")) {
    if (configured_side) {
      target["side"] = *configured_side;
    } else if (device_side) {
      // The device's side goes before the candidate's. If neither has one, the key stays absent or
      // null.
      target["side"] = *device_side;
    } else if (chosen.side) {
      target["side"] = *chosen.side;
    }
  }
  if (missing("source")) target["source"] = source;
  return {};
}

}  // namespace

bool source_entry_matches_device(const SourcePattern& pattern, const json::Value& device) {
  // A device without a string "type" matches no pattern.
  if (string_member(device, "type") != pattern.kind) return false;
  // Without an object of fields, the kind alone decides.
  if (!pattern.fields.is_object()) return true;
  for (auto it = pattern.fields.begin(); it != pattern.fields.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& wanted = *it;
    const json::Value* value = present(device, key);
    // The side is the one lenient field: a device without a side still matches, but a different
    // side does not.
    if (key == "side") {
      if (value != nullptr && !same_json(*value, wanted)) return false;
    } else if (key == "name" && wanted.is_string() && wanted.get_ref<const std::string&>() == "~") {
      if (value != nullptr) return false;
    } else if (value == nullptr || !same_json(*value, wanted)) {
      return false;
    }
  }
  return true;
}

std::string algorithm_ids_text(const json::Value& algorithms) {
  std::string out;
  if (!algorithms.is_array()) return out;
  bool first = true;
  for (const auto& entry : algorithms) {
    // The flag decides on the comma, not whether out is empty, so an entry with empty text still
    // keeps its place in the list.
    if (!first) out += ",";
    first = false;
    const auto id = entry_id(entry);
    out += id ? bounded_escaped(*id) : std::string("<missing>");
  }
  return out;
}

std::string candidate_text(const InferenceCandidate& candidate) {
  return candidate.type + "." + candidate.side.value_or("~");
}

std::expected<void, std::string> infer_targets(json::Value& config,
                                               std::span<const ResolvedNativePackage> packages) {
  // A configuration that is not an object, or has no "targets" array, succeeds unchanged.
  if (!config.is_object()) return {};
  std::vector<const json::Value*> devices;
  if (const auto it = config.find("devices"); it != config.end() && it->is_array()) {
    // These pointers stay valid during the loop below, because only members of single targets are
    // added and the "devices" array is not touched.
    for (const auto& device : *it) devices.push_back(&device);
  }
  const auto targets = config.find("targets");
  if (targets == config.end() || !targets->is_array()) return {};
  for (std::size_t i = 0; i < targets->size(); ++i) {
    // The index is zero-based and appears in the messages, so the first entry is "target 0".
    if (auto ok = infer_target(i, (*targets)[i], devices, packages); !ok) return ok;
  }
  return {};
}

}  // namespace movra::algorithms
