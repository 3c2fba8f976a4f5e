#pragma once
// Glove discovery as the C interface runs it: every candidate serial port of
// the machine probed for a glove or receiver, each port's failure an entry
// of its own. Takes no SDK instance; a port an instance holds is refused by
// the endpoint's exclusive open (PORT_BUSY) and never written to.

#include <expected>
#include <memory>
#include <vector>

#include "ffi-core/ffi_error.hpp"
#include "glove/discovery/records.hpp"
#include "glove/serial/discovery/ports.hpp"

namespace movra::ffi {

// The discovery over the machine's ports (or the testing lister's); a
// failed candidate listing is Internal with its own text.
[[nodiscard]] std::expected<std::vector<DiscoveredGlove>, FfiError> glove_discover_devices();

// Replaces the machine's port listing for every later discovery (null
// restores it), so tests can run the export over simulator ports.
void set_glove_discovery_lister_for_testing(std::shared_ptr<const SerialPortLister> lister);

}  // namespace movra::ffi
