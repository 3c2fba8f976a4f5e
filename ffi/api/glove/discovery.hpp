#pragma once
// Glove discovery as the C interface runs it: every candidate serial port of
// the machine probed for a glove or receiver, each port's failure an entry
// of its own. Takes no SDK instance; a port an instance holds is refused by
// the endpoint's exclusive open (PORT_BUSY) and never written to.

#include <expected>
#include <vector>

#include "ffi-core/ffi_error.hpp"
#include "glove/discovery/records.hpp"

namespace movra::ffi {

// The discovery over the machine's ports (or those of the lister tests
// install: GloveDiscoveryTestAccess); a failed candidate listing is Internal
// with its own text.
[[nodiscard]] std::expected<std::vector<DiscoveredGlove>, FfiError> glove_discover_devices();

}  // namespace movra::ffi
