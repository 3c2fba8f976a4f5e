/*
 * Turns captured glove frames into a YAML artifact and a small data object by driving a native
 * calibrator handle. Creation checks the route, makes the handle under the setup lock and gives it
 * to an object that destroys it at the end. A calibration must repeat the route stored at
 * creation; it then adds the usable frames, runs the native fit, and checks the numbers and the
 * YAML before building an outcome. Failures inside the fit travel as plain strings until the
 * public entry point gives them their error kind.
 */
#include "algorithm-adapter-hand/calibrator/calibrator.hpp"

#include <cmath>

#include "algorithm-adapter-hand/conversion/conversion.hpp"
#include "algorithm-adapter-hand/package/route.hpp"
#include "algorithms/calibration/store/artifact.hpp"
#include "core/json/utf8.hpp"

namespace movra::hand {

namespace {

// One bit for each finger, bits 0 to 4: 1 + 2 + 4 + 8 + 16 = 0x1f. A frame without a valid pinky
// has 0x0f and does not match.
constexpr std::uint32_t kAllFingers = 0x1f;

}  // namespace

// Takes ownership of the handle, which must not be null because the destructor passes it on
// unchecked. The symbol table is copied, but its functions live in the library, so package_ must
// outlast every call made through it.
MovraHandCalibrator::MovraHandCalibrator(std::shared_ptr<const algorithms::LoadedNativePackage> package,
                                         const MovraHandSymbols& symbols, MhCalibrator* calibrator,
                                         SourceId source, TargetId target, std::int32_t target_side,
                                         GloveSide source_side)
    : package_(std::move(package)),
      symbols_(symbols),
      calibrator_(calibrator),
      source_(std::move(source)),
      target_(std::move(target)),
      target_side_(target_side),
      source_side_(source_side) {}

MovraHandCalibrator::~MovraHandCalibrator() {
  // The native calibrator first; the route copies and the package (which
  // keeps the library loaded) after it, as members.
  symbols_.calibrator_destroy(calibrator_);
}

std::expected<algorithms::CalibrationOutcome, algorithms::CalibrationExecutionError>
MovraHandCalibrator::calibrate(std::span<const algorithms::CaptureStageSample> samples,
                               const SourceId& source, const TargetId& target) {
  auto outcome = fit(samples, source, target);
  if (!outcome) {
    return std::unexpected(algorithms::CalibrationExecutionError{
        algorithms::CalibrationExecutionError::Kind::AlgorithmFailed, std::move(outcome.error())});
  }
  return std::move(*outcome);
}

std::expected<std::unique_ptr<MovraHandCalibrator>, std::string> create_hand_calibrator(
    const std::shared_ptr<const algorithms::LoadedNativePackage>& package, const MovraHandPackage& hand,
    const SourceId& source, const TargetId& target,
    const std::optional<std::filesystem::path>& bone_configuration) {
  // The route is checked before the lock is taken, so a bad route is refused without waiting for
  // another setup or fit to finish.
  auto route = check_hand_route("calibration", source, target, bone_configuration);
  if (!route) return std::unexpected(std::move(route.error()));
  const MovraHandSymbols& symbols = hand.symbols();
  // Held until the function returns, so it also covers destroying a handle left over from a failed
  // creation.
  auto setup = hand_setup_lock().lock(kHandSetupLockPoisoned);
  MhCalibrator* handle = nullptr;
  auto created =
      hand.sdk_create_calibrator(view_of(hand.hand_resource()), view_of(route->bone_configuration), &handle);
  if (!created) {
    // A library that made a handle and still failed leaves nothing behind.
    if (handle != nullptr) symbols.calibrator_destroy(handle);
    return std::unexpected(std::move(created.error()));
  }
  // Success without a handle is refused here, because the calibrator object uses its handle
  // without testing it.
  if (handle == nullptr) {
    return std::unexpected(std::string("movra_hand calibrator creation returned null with success status"));
  }
  return std::make_unique<MovraHandCalibrator>(package, symbols, handle, source, target, route->target_side,
                                               route->source_side);
}

json::Value hand_calibration_data(const MhCalibrationResult& result) {
  // The value type keeps members in byte order of their names.
  json::Value data = json::Value::object();
  data["raw_scale"] = result.raw_scale;
  data["scale"] = result.scale;
  data["palm_offset_local"] = {result.palm_offset_local[0], result.palm_offset_local[1],
                               result.palm_offset_local[2]};
  return data;
}

std::expected<algorithms::CalibrationOutcome, std::string> MovraHandCalibrator::fit(
    std::span<const algorithms::CaptureStageSample> samples, const SourceId& source, const TargetId& target) {
  // TargetId compares text, type, name and side; an absent name or side
  // equals only an absent one.
  if (source.text() != source_.text() || !(target == target_)) {
    return std::unexpected(std::string("movra_hand calibrator route does not match its creation route"));
  }
  // The lock is held to the end of the function, so feeding, fitting and reading the result form
  // one uninterrupted sequence. Other setup work in the process waits for the whole of it.
  auto setup = hand_setup_lock().lock(kHandSetupLockPoisoned);
  const MovraHandSymbols& s = symbols_;
  // Reads the calibrator's last error right after the failed call, before another call on the
  // handle can replace it.
  const auto native_error = [&](MhStatus status, std::string_view context) {
    return std::unexpected(format_native_error(s, status, s.calibrator_last_error(calibrator_), context));
  };
  // An empty sample list passes straight through to the native fit, which decides whether there is
  // enough data. A stage without frames still has its id checked.
  for (const algorithms::CaptureStageSample& sample : samples) {
    if (sample.stage_id.empty()) {
      return std::unexpected(std::string("movra_hand calibration stage id must not be empty"));
    }
    for (const algorithms::CaptureFrame& frame : sample.frames) {
      // Conversion comes first, so a malformed frame ends the calibration even if its mask would
      // have had it skipped.
      auto converted = convert_feature_payload(frame.payload, target_side_);
      if (!converted) return std::unexpected(std::move(converted.error()));
      // The side is checked before the mask: a frame of the other hand is an error and not a frame
      // to skip, even when fingers are missing.
      if (converted->payload().hand_side != source_side_) {
        return std::unexpected(
            std::string("movra_hand glove payload side does not match the calibration source side"));
      }
      // An incomplete frame is dropped without an error. If too few remain, that shows up as a
      // failure of the fit below.
      if (converted->input().fingertip_local_mask != kAllFingers) continue;
      const MhStatus status =
          s.calibrator_add_frame(calibrator_, view_of(sample.stage_id), &converted->input());
      if (status != MH_STATUS_OK) return native_error(status, "movra_hand calibrator add frame failed");
    }
  }
  if (const MhStatus status = s.calibrator_fit(calibrator_); status != MH_STATUS_OK) {
    return native_error(status, "movra_hand calibrator fit failed");
  }
  MhCalibrationResult result{};
  // Size and version are filled in before the call to describe this struct to the library. They
  // are checked again afterwards, because the library can write to them: a smaller size or a
  // different version is refused, while a larger size is accepted.
  result.struct_size = sizeof(MhCalibrationResult);
  result.abi_version = MH_ABI_VERSION;
  if (const MhStatus status = s.calibrator_get_result(calibrator_, &result); status != MH_STATUS_OK) {
    return native_error(status, "movra_hand calibrator result failed");
  }
  if (result.struct_size < sizeof(MhCalibrationResult) || result.abi_version != MH_ABI_VERSION) {
    return std::unexpected(std::string("movra_hand calibrator result has an invalid ABI header"));
  }
  // These are the five numbers that go into the data object. JSON has no NaN or infinity, so they
  // are checked before it is built.
  const double values[] = {result.raw_scale, result.scale, result.palm_offset_local[0],
                           result.palm_offset_local[1], result.palm_offset_local[2]};
  for (const double value : values) {
    if (!std::isfinite(value)) {
      return std::unexpected(std::string("movra_hand calibrator result values must be finite"));
    }
  }
  // Starting from an empty view means that a library which reports success without setting it is
  // caught by the check below.
  MhStringView view{nullptr, 0};
  if (const MhStatus status = s.calibrator_result_yaml(calibrator_, &view); status != MH_STATUS_OK) {
    return native_error(status, "movra_hand calibrator YAML failed");
  }
  if (view.data == nullptr || view.len == 0) {
    return std::unexpected(std::string("movra_hand calibrator YAML returned an empty borrowed view"));
  }
  // The view is the calibrator's memory: copy it before anything else
  // touches the calibrator.
  std::string yaml(view.data, view.len);
  // The artifact is declared as UTF-8, so the bytes have to keep that promise before it is
  // created.
  if (auto fault = json::utf8_fault(yaml)) {
    return std::unexpected("movra_hand calibrator YAML is not UTF-8: " + *fault);
  }
  auto artifact = algorithms::CalibrationArtifact::create(std::string(kHandSystemArtifact),
                                                          std::string(kHandSystemMediaType),
                                                          std::string(kHandSystemEncoding), std::move(yaml));
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  return algorithms::CalibrationOutcome{std::move(*artifact), hand_calibration_data(result)};
}

}  // namespace movra::hand
