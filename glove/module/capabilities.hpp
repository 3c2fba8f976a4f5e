#pragma once
// The capabilities a directly attached glove's driver factory registers for
// the glove beyond the driver interface: serial control (factory calibration
// and the control plane) and haptics control. Both reach the live link
// without keeping the driver alive.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "glove/serial/direct/broker/serial_control.hpp"

namespace movra {

// Registered as "serial_control_capability" under "default".
class SerialControlCapability {
 public:
  explicit SerialControlCapability(GloveConnectionHandle handle) : handle_(std::move(handle)) {}

  [[nodiscard]] const GloveConnectionHandle& handle() const noexcept { return handle_; }

 private:
  GloveConnectionHandle handle_;
};

// Registered as "haptics_control_capability" under "default". The shared
// cell is its user's, and starts at 0.
class HapticsControlCapability {
 public:
  HapticsControlCapability(std::string source, GloveConnectionHandle link)
      : source_(std::move(source)),
        link_(std::move(link)),
        cell_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  // The live haptics link, through GloveConnectionHandle::upgrade.
  [[nodiscard]] const GloveConnectionHandle& link() const noexcept { return link_; }
  [[nodiscard]] const std::shared_ptr<std::atomic<std::uint64_t>>& cell() const noexcept { return cell_; }

 private:
  std::string source_;
  GloveConnectionHandle link_;
  std::shared_ptr<std::atomic<std::uint64_t>> cell_;
};

}  // namespace movra
