#pragma once
// The capabilities a directly attached glove's driver factory registers for
// the glove beyond the driver interface: serial control (factory calibration
// and the control plane) and haptics control. Both reach the live link
// without keeping the driver alive.

#include <atomic>
#include <chrono>
#include <expected>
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

// One glove's live haptics output as the haptics control drives it: the
// direct link's broker, or a test's stand-in. Either call blocks until the
// link answers or its time is up; both may be made from any thread.
class HapticsLink {
 public:
  virtual ~HapticsLink() = default;
  // New strengths, published by the link with `intent_time` as source time.
  [[nodiscard]] virtual HapticsSendResult send_haptics(HapticsStrengths strengths,
                                                       double intent_time) const = 0;
  // Every finger to zero once, the retained state forgotten and the glove's
  // haptics topic cleared.
  [[nodiscard]] virtual HapticsRefreshResult refresh_haptics(std::chrono::nanoseconds timeout) const = 0;

 protected:
  HapticsLink() = default;
  HapticsLink(const HapticsLink&) = default;
  HapticsLink& operator=(const HapticsLink&) = default;
};

// Where a glove's haptics capability finds its live link.
class HapticsLinkSource {
 public:
  virtual ~HapticsLinkSource() = default;
  // Whether the glove's connection still exists and holds a link.
  [[nodiscard]] virtual bool is_live() const = 0;
  // The live link; NotConnected when there is none (any more).
  [[nodiscard]] virtual std::expected<std::shared_ptr<const HapticsLink>, GloveControlError> upgrade()
      const = 0;

 protected:
  HapticsLinkSource() = default;
  HapticsLinkSource(const HapticsLinkSource&) = default;
  HapticsLinkSource& operator=(const HapticsLinkSource&) = default;
};

// A direct glove's links, through its serial-control record: each upgrade
// copies the live broker handle with the haptics epoch of that moment.
class DirectHapticsLinkSource final : public HapticsLinkSource {
 public:
  explicit DirectHapticsLinkSource(GloveConnectionHandle record) : record_(std::move(record)) {}

  [[nodiscard]] bool is_live() const override { return record_.is_live(); }
  [[nodiscard]] std::expected<std::shared_ptr<const HapticsLink>, GloveControlError> upgrade() const override;

 private:
  GloveConnectionHandle record_;
};

// Registered as "haptics_control_capability" under "default". The
// transport-failed flag is the glove's: false until a haptics write fails on
// the transport, shared by every haptics control resolved for the glove and
// kept across reconnections, so the failure that opened the issue is the
// one whose recovery closes it.
class HapticsControlCapability {
 public:
  HapticsControlCapability(std::string source, std::shared_ptr<const HapticsLinkSource> links)
      : source_(std::move(source)),
        links_(std::move(links)),
        transport_failed_(std::make_shared<std::atomic<bool>>(false)) {}

  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] bool is_live() const { return links_->is_live(); }
  [[nodiscard]] std::expected<std::shared_ptr<const HapticsLink>, GloveControlError> upgrade() const {
    return links_->upgrade();
  }
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& transport_failed() const noexcept {
    return transport_failed_;
  }

 private:
  std::string source_;
  std::shared_ptr<const HapticsLinkSource> links_;
  std::shared_ptr<std::atomic<bool>> transport_failed_;
};

}  // namespace movra
