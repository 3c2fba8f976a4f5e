#pragma once
// Reaches into glove discovery for tests: a port listing of their own in
// place of the machine's. The members are defined beside the listing's
// state, in ffi/api/glove/discovery.cpp.

#include <memory>

#include "glove/serial/discovery/ports.hpp"

namespace movra::ffi {

struct GloveDiscoveryTestAccess {
  // Replaces the machine's port listing for every later discovery (null
  // restores it), so tests can run the export over simulator ports.
  static void set_port_lister(std::shared_ptr<const SerialPortLister> lister);
};

}  // namespace movra::ffi
