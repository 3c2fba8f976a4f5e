#pragma once
// The capture plan: before any frame is captured, which packages a capture
// of a source serves, which of the source's calibration routes it prepares,
// and which stages the operator goes through with how many samples each.
// Every operation here only reads the registry and takes no lock.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "algorithms/capture/errors/capture_errors.hpp"
#include "algorithms/capture/sample/sample.hpp"
#include "algorithms/registry/registry.hpp"
#include "core/ids/ids.hpp"

namespace movra::algorithms {

// What the caller offers a capture for.
struct CaptureCandidates {
  // The host's capture start and status: package ids in any order,
  // duplicates allowed.
  struct PackageIds {
    std::vector<std::string> ids;
  };
  // Automatic calibration: the active configured targets of the source.
  struct Targets {
    std::vector<TargetId> targets;
  };
  std::variant<PackageIds, Targets> value;
};

struct CapturePlanPackage {
  std::string id;
  std::string version;  // SemVer text
  bool operator==(const CapturePlanPackage&) const = default;
};

struct CaptureStagePlan {
  std::string stage_id;
  std::string prompt;
  std::uint64_t required_sample_count = 0;
  bool optional = false;
  bool operator==(const CaptureStagePlan&) const = default;
};

struct PreparedCaptureRun;
struct CaptureStatus;

struct CapturePlan {
  // 64 lower-case hex digits: SHA-256 of the compact JSON array of the
  // package ids in plan order. It names the capture file, so it must never
  // change for the same ids.
  std::string identity;
  std::vector<std::string> package_ids;
  std::vector<CapturePlanPackage> resolved_packages;  // one per package id, same order
  std::vector<CaptureStagePlan> stages;               // merged, in first-declaration order
  std::vector<ResolvedNativePackage> packages;        // the run's packages, same order

  // The status of the run's plan against the stage samples the capture
  // store offers for it (as CaptureStore::find gives them). Takes the run.
  [[nodiscard]] static CaptureStatus public_view(std::shared_ptr<const PreparedCaptureRun> run,
                                                 const std::map<std::string, CaptureStageSample>& stored);
};

// Built once by prepare_capture, then shared read-only by the session, the
// completed capture, the calibration plan and automatic batches.
struct PreparedCaptureRun {
  std::string source;
  std::string side;  // as the caller gave it
  std::string operator_id;
  std::vector<ResolvedNativePackage> packages;  // plan package order, with their route's bone configuration
  std::vector<ConfiguredCalibrationRoute> routes;  // selected, in the source's route order
  std::vector<TargetId> targets;                   // each route's target, same order
  CapturePlan plan;
};

enum class CaptureStatusState : std::uint8_t { NotRequired = 0, Ready = 1, NeedsCapture = 2 };
// "not_required", "ready", "needs_capture".
[[nodiscard]] std::string_view name(CaptureStatusState state) noexcept;

struct CaptureStatusStage {
  std::string stage_id;
  std::uint64_t required_sample_count = 0;
  bool needs_capture = false;  // the store offers no sample for the stage
  bool operator==(const CaptureStatusStage&) const = default;
};

struct CaptureStatus {
  CaptureStatusState state = CaptureStatusState::NotRequired;
  CapturePlan plan;
  std::vector<CaptureStatusStage> stages;  // one per plan stage, in plan order
  std::shared_ptr<const PreparedCaptureRun> run;
};

// The ids sorted by bytes and deduplicated. Refused: the first id that is
// not an ASCII letter or digit followed by letters, digits, '-', '.' or '_'
// (invalid_package_id); no ids (empty_candidates).
[[nodiscard]] std::expected<std::vector<std::string>, CapturePlanError> normalize_candidate_package_ids(
    const std::vector<std::string>& ids);

// The registry's AlgorithmRegistry::find_source_route: the first of the
// source's routes (in registry order) that serves the side (its target has
// no side, or this one, byte for byte) and runs the package; null if none.
[[nodiscard]] const ConfiguredCalibrationRoute* find_source_route(const AlgorithmRegistry& registry,
                                                                  std::string_view source,
                                                                  std::string_view side,
                                                                  std::string_view package_id);

// The plan of packages in plan order: each package's workflow stages merged
// (a repeated stage id asks once, for the larger count, and is optional only
// when every declaration is), and the identity of the ids.
[[nodiscard]] std::expected<CapturePlan, CapturePlanError> resolve_capture_plan(
    std::vector<std::string> package_ids, std::vector<ResolvedNativePackage> packages);

[[nodiscard]] std::expected<std::shared_ptr<const PreparedCaptureRun>, CapturePlanError> prepare_capture(
    const std::shared_ptr<const AlgorithmRegistry>& registry, std::string_view source, std::string_view side,
    std::string_view operator_id, const CaptureCandidates& candidates);

// SHA-256 (lower-case hex) of the compact JSON array of the ids: '"', '\'
// and controls escaped, everything else (also '/' and non-ASCII) raw.
[[nodiscard]] std::string capture_plan_identity(const std::vector<std::string>& package_ids);

}  // namespace movra::algorithms
