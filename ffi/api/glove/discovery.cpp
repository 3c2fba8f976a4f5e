// movra_glove_discover_devices: the machine's gloves as JSON, without an
// instance.
#include "ffi/api/glove/discovery.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ffi/api/glove/testing/discovery_access.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/json_output.hpp"
#include "glove/discovery/run/discover.hpp"
#include "glove/serial/discovery/port_access.hpp"
#include "movra/movra.h"

namespace movra::ffi {
namespace {

constexpr std::string_view kDiscoveryLabel = "glove discovery";

struct ListerSlot {
  std::mutex mutex;
  std::shared_ptr<const SerialPortLister> lister;
};

ListerSlot& lister_slot() {
  static auto* slot = new ListerSlot();
  return *slot;
}

std::shared_ptr<const SerialPortLister> discovery_lister() {
  std::lock_guard lock(lister_slot().mutex);
  return lister_slot().lister;
}

CallOutcome glove_discover_devices_body(JsonOutputBuffer* output) {
  auto view = open_json_output(output, kDiscoveryLabel);
  if (!view) return std::move(view).error();
  auto found = glove_discover_devices();
  if (!found) return std::move(found).error();
  return write_json_output(*view, kDiscoveryLabel, [&](std::string& out) -> std::expected<void, std::string> {
    out += discovery_result_json(*found);
    return {};
  });
}

}  // namespace

std::expected<std::vector<DiscoveredGlove>, FfiError> glove_discover_devices() {
  // A SystemSerialPortAccess over a null lister lists the machine's ports.
  auto access = std::make_shared<SystemSerialPortAccess>(discovery_lister());
  auto found = discover_gloves_with(std::move(access), nullptr);
  if (!found) return std::unexpected(FfiError::internal(std::move(found).error()));
  return std::move(*found);
}

// Defined here, beside the lister's slot, which no other file sees.
void GloveDiscoveryTestAccess::set_port_lister(std::shared_ptr<const SerialPortLister> lister) {
  std::lock_guard lock(lister_slot().mutex);
  lister_slot().lister = std::move(lister);
}

}  // namespace movra::ffi

extern "C" {

// Neither resolves nor admits: discovery belongs to no instance.
MOVRA_API movra_status movra_glove_discover_devices(movra_json_output_buffer* output) {
  return movra::ffi::ffi_call_boundary([&] { return movra::ffi::glove_discover_devices_body(output); });
}
}
