#pragma once
// Target inference: a configured target that names an algorithm package may
// leave out its "type", "side" and "source"; they are filled in, in the raw
// configuration value, from the package's retargeting manifest and the
// configured devices. Keys are only ever added (missing or null ones), never
// rewritten. Runs on the thread that creates the instance.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "algorithms/module/package_resolution/package_resolution.hpp"
#include "algorithms/retargeting/manifest/manifest.hpp"
#include "core/json/value.hpp"

namespace movra::algorithms {

// A resource one package declares in a "supported_targets" entry.
struct PackageResource {
  std::string package_id;
  std::string package_version;  // the package's version text
  std::string name;             // the entry's name

  bool operator==(const PackageResource&) const = default;
};

// One possible identity of a target.
struct InferenceCandidate {
  std::string type;
  std::optional<PackageResource> resource;
  std::optional<std::string> side;

  bool operator==(const InferenceCandidate&) const = default;
};

// Fills in the targets of `config` in place. The first failing target ends
// it with its text; edits of earlier targets stay in the value, so a caller
// drops the whole configuration on failure. Only packages that came from the
// store and were its current version when handed out match an id.
[[nodiscard]] std::expected<void, std::string> infer_targets(json::Value& config,
                                                             std::span<const ResolvedNativePackage> packages);

// Whether `device` (a configured device object) satisfies `pattern`. Null
// counts as missing; numbers are equal only within one kind (non-negative
// integers, negative integers, floats), so 1 never equals 1.0 and NaN
// equals nothing.
[[nodiscard]] bool source_entry_matches_device(const SourcePattern& pattern, const json::Value& device);

// Each entry's id (an object's string "id" or the one string of the array
// form), or "<missing>", joined with ",".
[[nodiscard]] std::string algorithm_ids_text(const json::Value& algorithms);

// "{type}.{side}", "~" for an absent side.
[[nodiscard]] std::string candidate_text(const InferenceCandidate& candidate);

}  // namespace movra::algorithms
