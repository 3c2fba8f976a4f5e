#pragma once
// The retargeting service: the algorithms side that turns a glove source's
// frames into robot hand commands. The algorithms module implements it and
// publishes it in the "service" registry as "retargeting_service" "default".
// The glove side calls it while holding the runtime lock, so an
// implementation must not take that lock again.

#include <expected>
#include <string>

#include "core/ids/ids.hpp"

namespace movra {

class RetargetingService {
 public:
  virtual ~RetargetingService() = default;

  // Switches on the built-in skeleton route of the source; the target id of
  // the skeleton target now in effect, or the service's own refusal text.
  virtual std::expected<TargetId, std::string> activate_builtin_skeleton(const SourceId& source) = 0;

 protected:
  RetargetingService() = default;
};

}  // namespace movra
