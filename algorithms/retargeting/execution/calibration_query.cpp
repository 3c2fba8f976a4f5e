/*
 * Builds the starting query for a calibration record from the route and its algorithms, copying
 * the viewed ids into owned strings; later steps add the remaining criteria.
 */
#include "algorithms/retargeting/execution/calibration_query.hpp"

namespace movra::algorithms {

CalibrationRecordQuery CalibrationRecordQuery::create(
    SourceId source, TargetId target, std::string_view retargeting_algorithm_id,
    std::optional<std::string_view> retargeting_algorithm_version,
    std::string_view calibration_algorithm_id) {
  // Filled in member order, where the calibration algorithm id precedes the optional version,
  // unlike in the parameter list.
  CalibrationRecordQuery query{std::move(source), std::move(target), std::string(retargeting_algorithm_id),
                               std::string(calibration_algorithm_id), std::nullopt};
  if (retargeting_algorithm_version) {
    query.retargeting_algorithm_version = std::string(*retargeting_algorithm_version);
  }
  return query;
}

}  // namespace movra::algorithms
