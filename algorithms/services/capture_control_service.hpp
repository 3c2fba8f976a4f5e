#pragma once
// The capture control service: the actions an application (a topic write,
// a capture session function or the console) sends to the automatic capture
// of one glove source. The algorithms module implements it and publishes it
// in the "service" registry as "capture_control_service" "default".

#include <expected>
#include <string>
#include <string_view>

#include "core/ids/ids.hpp"

namespace movra {

class CaptureControlService {
 public:
  virtual ~CaptureControlService() = default;

  // Each answers the pending interaction `request_id` (or retries the stage
  // `stage_id`) of the source's capture; the ids are passed as written. A
  // refusal is the service's own text.
  virtual std::expected<void, std::string> confirm(const SourceId& source, std::string_view request_id) = 0;
  virtual std::expected<void, std::string> skip(const SourceId& source, std::string_view request_id) = 0;
  virtual std::expected<void, std::string> cancel(const SourceId& source, std::string_view request_id) = 0;
  virtual std::expected<void, std::string> retry(const SourceId& source, std::string_view stage_id) = 0;

 protected:
  CaptureControlService() = default;
};

}  // namespace movra
