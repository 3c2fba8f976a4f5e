/*
 * Decides, for each configured target, which algorithm package serves it and whether a stored
 * calibration record can be used. `resolve_retargeting_bindings` checks the targets in order,
 * picks a package and a device, tests the route, and passes the result to
 * `resolve_binding_calibration`. That function builds a query and has `find_calibration_record`
 * choose the best record; `build_retargeting_binding` takes the same path for a single route whose
 * bone configuration is known. Nothing is shared between calls, and the first error ends the whole
 * resolution.
 */
#include "algorithms/retargeting/bindings/bindings.hpp"

#include <compare>
#include <set>
#include <utility>

#include "core/registry/typed_registry.hpp"
#include "core/text/debug_quote.hpp"
#include "core/version/pep440.hpp"

namespace movra::algorithms {

RetargetingBindingError RetargetingBindingError::duplicate_target(const TargetId& target) {
  return {Kind::DuplicateTarget, "duplicate target configuration: " + bounded_escaped(target.text())};
}

RetargetingBindingError RetargetingBindingError::missing_source(const TargetId& target) {
  return {Kind::MissingSource, "target source is required: " + bounded_escaped(target.text())};
}

RetargetingBindingError RetargetingBindingError::unknown_algorithm(std::string algorithm_id) {
  return {Kind::UnknownAlgorithm, "unknown retargeting algorithm: " + algorithm_id};
}

RetargetingBindingError RetargetingBindingError::ambiguous_algorithm(std::string algorithm_id,
                                                                     std::vector<std::string> reasons) {
  // The separator is added only once there is text before it, so "a" and "b" give "a, b" with
  // nothing leading or trailing.
  std::string joined;
  for (const std::string& reason : reasons) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += reason;
  }
  return {Kind::AmbiguousAlgorithm,
          "ambiguous retargeting algorithm version for " + algorithm_id + ": " + joined};
}

RetargetingBindingError RetargetingBindingError::unsupported_route(std::string algorithm_id,
                                                                   std::string source,
                                                                   const TargetId& target) {
  return {Kind::UnsupportedRoute, "algorithm " + bounded_escaped(algorithm_id) + " does not support " +
                                      bounded_escaped(source) + " -> " + bounded_escaped(target.text())};
}

RetargetingBindingError RetargetingBindingError::source_pattern_failed(std::string source,
                                                                       std::string reason) {
  return {Kind::SourcePatternFailed,
          "failed to match source pattern for " + bounded_escaped(source) + ": " + reason};
}

RetargetingBindingError RetargetingBindingError::calibration_lookup_failed(std::string reason) {
  return {Kind::CalibrationLookupFailed, "calibration store lookup failed: " + reason};
}

RetargetingBindingError RetargetingBindingError::too_many_algorithms(const TargetId& target) {
  return {Kind::TooManyAlgorithms,
          "target " + bounded_escaped(target.text()) + " may select at most one algorithm package"};
}

// A field left empty here is not compared at all, so a query without a package version accepts
// records of every version of that package.
void set_query_package(CalibrationRecordQuery& query, std::optional<std::string> package_id,
                       std::optional<std::string> package_version) {
  query.package_id = std::move(package_id);
  query.package_version = std::move(package_version);
}

// Setting both bounds to the same value turns the range into an exact match: "2.0" rejects 1.9 and
// 2.1. The first assignment must copy, because the second moves the string away.
void set_query_calibration_version(CalibrationRecordQuery& query, std::optional<std::string> version) {
  query.lowest_calibration_version = version;
  query.highest_calibration_version = std::move(version);
}

// Unlike the package fields, these are compared even when empty, so passing nothing does not widen
// the search.
void set_query_bone_configuration(CalibrationRecordQuery& query, std::optional<std::string> source,
                                  std::optional<std::string> fingerprint) {
  query.bone_config_source = std::move(source);
  query.bone_config_fingerprint = std::move(fingerprint);
}

namespace {

using version::Pep440Version;

// Tests identity only; the calibration version is a range and is left to the caller. The
// retargeting version must be equal as stored, with no version ordering applied.
bool record_fits_query(const CalibrationRecord& record, const CalibrationRecordQuery& query) {
  if (record.source != query.source || record.target != query.target ||
      record.retargeting_algorithm_id != query.retargeting_algorithm_id ||
      record.calibration_algorithm_id != query.calibration_algorithm_id ||
      record.retargeting_algorithm_version != query.retargeting_algorithm_version) {
    return false;
  }
  if (query.package_id && record.package_id != query.package_id) {
    return false;
  }
  if (query.package_version && record.package_version != query.package_version) {
    return false;
  }
  // Compared without a check for presence: a query with no bone configuration does not match a
  // record made with one.
  return record.operator_id == query.operator_id && record.bone_config_source == query.bone_config_source &&
         record.bone_config_fingerprint == query.bone_config_fingerprint;
}

// Keeps three cases apart: no text means an open bound, readable text gives a version, and
// unreadable text is an error and not an open bound.
std::expected<std::optional<Pep440Version>, CalibrationStoreError> parse_bound(
    const std::optional<std::string>& text) {
  if (!text) {
    return std::optional<Pep440Version>{};
  }
  std::optional<Pep440Version> version = Pep440Version::parse(*text);
  if (!version) {
    return std::unexpected(CalibrationStoreError::invalid_version(*text));
  }
  return version;
}

// Whether `a` is the better of two accepted records.
bool later_record(const CalibrationRecord& a, const CalibrationRecord& b) {
  // The newer record wins. On equal times the lower `record_id` does, so the choice does not
  // depend on the order in which the records are stored.
  const std::strong_ordering order = std::strong_order(a.created_at, b.created_at);
  if (order != std::strong_ordering::equal) {
    return order == std::strong_ordering::greater;
  }
  return a.record_id < b.record_id;
}

}  // namespace

// Goes through the records once and keeps the best so far. The result tells "nothing fits this
// route" (None) from "something fits but its version is not acceptable" (NoneAccepted), which
// callers turn into different binding states.
std::expected<CalibrationRecordLookup, CalibrationStoreError> find_calibration_record(
    std::span<const CalibrationRecord> records, const CalibrationRecordQuery& query) {
  bool any_candidate = false;
  bool bounds_read = false;
  std::optional<Pep440Version> lowest;
  std::optional<Pep440Version> highest;
  const CalibrationRecord* best = nullptr;
  for (const CalibrationRecord& record : records) {
    if (!record_fits_query(record, query)) {
      continue;
    }
    // Set before the version is looked at, so a fitting record that is skipped below still makes
    // the outcome NoneAccepted.
    any_candidate = true;
    // A record without a version cannot be placed in a range, so it is never chosen, even when the
    // query sets no bounds.
    if (!record.calibration_algorithm_version) {
      continue;
    }
    std::optional<Pep440Version> version = Pep440Version::parse(*record.calibration_algorithm_version);
    // An unreadable version in a fitting record ends the lookup with an error, even if a good
    // record was already found. Records that do not fit the query are never parsed.
    if (!version) {
      return std::unexpected(CalibrationStoreError::invalid_version(*record.calibration_algorithm_version));
    }
    // The bounds are parsed once, at the first fitting record that has a version. With no such
    // record they are not read, and a malformed bound goes unreported.
    if (!bounds_read) {
      auto low = parse_bound(query.lowest_calibration_version);
      if (!low) {
        return std::unexpected(low.error());
      }
      auto high = parse_bound(query.highest_calibration_version);
      if (!high) {
        return std::unexpected(high.error());
      }
      lowest = std::move(*low);
      highest = std::move(*high);
      bounds_read = true;
    }
    // Both ends are inclusive and a missing bound is open: with only a lowest of 1.2, versions 1.2
    // and 3.0 pass and 1.1 does not.
    if ((lowest && *version < *lowest) || (highest && *version > *highest)) {
      continue;
    }
    if (best == nullptr || later_record(record, *best)) {
      // Points into the caller's span and is copied into the result at the end, so the result does
      // not depend on the records staying alive.
      best = &record;
    }
  }
  if (best != nullptr) {
    return CalibrationRecordLookup{CalibrationRecordLookup::Outcome::Found, *best};
  }
  return CalibrationRecordLookup{
      any_candidate ? CalibrationRecordLookup::Outcome::NoneAccepted : CalibrationRecordLookup::Outcome::None,
      std::nullopt};
}

// The tests run from cheapest to most specific: no workflow, forced, then the lookup.
// `bone_configuration` may be null, and the query then keeps the bone fields it was created with.
std::expected<BindingCalibration, RetargetingBindingError> resolve_binding_calibration(
    const PackageCapabilities& capabilities, const SourceId& source, const TargetId& target,
    const BindingCalibrationInputs& inputs, const BoneConfiguration* bone_configuration) {
  // Comes before the force flags, so forcing has no effect on a package that has no calibration
  // workflow.
  if (capabilities.calibration.calibration_workflow.empty()) {
    return BindingNotRequired{};
  }
  // Either flag skips the lookup, so a usable stored record is ignored and the binding asks for a
  // new calibration.
  if (inputs.calibration.force || inputs.capture_force) {
    return BindingMissing{capabilities.calibration};
  }
  CalibrationRecordQuery query = CalibrationRecordQuery::create(
      source, target, capabilities.retargeting.id,
      capabilities.retargeting.version ? std::optional<std::string_view>(*capabilities.retargeting.version)
                                       : std::nullopt,
      capabilities.calibration.id);
  set_query_package(query, capabilities.package_id(), capabilities.package_version());
  query.operator_id = inputs.calibration.operator_id;
  // Without a version the bounds stay as the query was created, and no exact version is demanded.
  if (capabilities.calibration.version) {
    set_query_calibration_version(query, capabilities.calibration.version);
  }
  if (bone_configuration != nullptr) {
    set_query_bone_configuration(query, bone_configuration->source, bone_configuration->fingerprint);
  }
  auto found = find_calibration_record(inputs.records, query);
  if (!found) {
    return std::unexpected(RetargetingBindingError::calibration_lookup_failed(found.error().message()));
  }
  // Found always carries a record, which is what makes the dereference below valid. NoneAccepted
  // becomes Incompatible, so the caller can tell an unsuitable record from having none at all.
  switch (found->outcome) {
    case CalibrationRecordLookup::Outcome::Found:
      return BindingStored{std::move(*found->record)};
    case CalibrationRecordLookup::Outcome::NoneAccepted:
      return BindingIncompatible{capabilities.calibration};
    case CalibrationRecordLookup::Outcome::None:
      break;
  }
  return BindingMissing{capabilities.calibration};
}

// The configuration is lent by address for the lookup and moved into the binding only afterwards;
// moving it earlier would leave the query with emptied strings.
std::expected<RetargetingBinding, RetargetingBindingError> build_retargeting_binding(
    const SourceId& source, const TargetId& target, const PackageCapabilities& capabilities,
    const BindingCalibrationInputs& inputs, BoneConfiguration bone_configuration) {
  auto calibration = resolve_binding_calibration(capabilities, source, target, inputs, &bone_configuration);
  if (!calibration) {
    return std::unexpected(std::move(calibration.error()));
  }
  return RetargetingBinding{std::move(*calibration),       source.text(), target, capabilities,
                            std::move(bone_configuration), false};
}

// Gives one binding per target, in the order of `targets`. Any error discards the bindings already
// built, so callers never see a partial list.
std::expected<std::vector<RetargetingBinding>, RetargetingBindingError> resolve_retargeting_bindings(
    std::span<const Target> targets, std::span<const DeviceSpec> devices, const TypedRegistry& matchers,
    std::span<const PackageCapabilities> capabilities, const BindingCalibrationInputs& inputs) {
  std::vector<RetargetingBinding> bindings;
  std::set<std::string> seen;
  for (const Target& target : targets) {
    const TargetId id = TargetId::from_target(target);
    // Targets are told apart by the text of their id, so two entries with the same text are an
    // error even if their other settings differ.
    if (!seen.insert(id.text()).second) {
      return std::unexpected(RetargetingBindingError::duplicate_target(id));
    }
    if (target.algorithms.size() > 1) {
      return std::unexpected(RetargetingBindingError::too_many_algorithms(id));
    }
    if (!target.source) {
      return std::unexpected(RetargetingBindingError::missing_source(id));
    }
    const SourceId& source = *target.source;
    // A target without an algorithm is valid: it becomes an unbound binding, and neither its
    // device nor its source patterns are checked. The last field is true only for these.
    if (target.algorithms.empty()) {
      bindings.push_back(
          RetargetingBinding{BindingUnbound{}, source.text(), id, std::nullopt, std::nullopt, true});
      continue;
    }
    const std::string& algorithm_id = target.algorithms.front().id;
    const PackageCapabilities* selected = nullptr;
    // Counts matches and does not stop at the first, so that no default package and several of
    // them give different errors. After both checks `selected` is not null.
    std::size_t defaults = 0;
    for (const PackageCapabilities& candidate : capabilities) {
      if (candidate.package && candidate.package_id() == algorithm_id && candidate.is_store_default()) {
        selected = &candidate;
        ++defaults;
      }
    }
    if (defaults == 0) {
      return std::unexpected(RetargetingBindingError::unknown_algorithm(algorithm_id));
    }
    if (defaults > 1) {
      return std::unexpected(RetargetingBindingError::ambiguous_algorithm(
          algorithm_id, {"multiple default package capabilities"}));
    }
    // The first enabled device with this source is used; a disabled one counts as absent. Its type
    // is needed for the pattern match below.
    const DeviceSpec* device = nullptr;
    for (const DeviceSpec& candidate : devices) {
      if (candidate.enabled && candidate.source == source) {
        device = &candidate;
        break;
      }
    }
    if (device == nullptr) {
      return std::unexpected(RetargetingBindingError::source_pattern_failed(
          source.text(), "target source is not an enabled configured device"));
    }
    // One matching pattern is enough and later ones are not tried. A pattern that cannot be
    // evaluated before a match is found ends the resolution with its error.
    bool matched = false;
    for (const SourcePattern& pattern : selected->retargeting.supported_sources) {
      auto verdict = match_source_pattern(pattern, source, device->type.text(), matchers);
      if (!verdict) {
        return std::unexpected(
            RetargetingBindingError::source_pattern_failed(source.text(), verdict.error()));
      }
      if (*verdict) {
        matched = true;
        break;
      }
    }
    // The source and the target must both be supported; the error names the whole route and does
    // not say which side failed.
    if (!matched || !selected->retargeting.supports_target(id)) {
      return std::unexpected(RetargetingBindingError::unsupported_route(algorithm_id, source.text(), id));
    }
    // No bone configuration is known at this point, so none is given to the query and the binding
    // records none.
    auto calibration = resolve_binding_calibration(*selected, source, id, inputs, nullptr);
    if (!calibration) {
      return std::unexpected(std::move(calibration.error()));
    }
    bindings.push_back(
        RetargetingBinding{std::move(*calibration), source.text(), id, *selected, std::nullopt, false});
  }
  return bindings;
}

}  // namespace movra::algorithms
