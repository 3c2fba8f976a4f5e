#pragma once
// Reaches into a ReceiverPhysicalDriver for tests: its link, the port it
// reports and each glove's stream state.

#include <cstdint>
#include <optional>
#include <string>

#include "glove/serial/receiver/driver/driver.hpp"

namespace movra {

struct ReceiverPhysicalDriverTestAccess {
  [[nodiscard]] static bool connected(const ReceiverPhysicalDriver& driver) noexcept {
    return driver.connection_.has_value();
  }
  [[nodiscard]] static std::optional<ReceiverBrokerHandle> broker_handle(
      const ReceiverPhysicalDriver& driver) {
    if (!driver.connection_) return std::nullopt;
    return driver.connection_->broker.handle();
  }
  [[nodiscard]] static const std::optional<std::string>& port_label(
      const ReceiverPhysicalDriver& driver) noexcept {
    return driver.port_label_;
  }
  // 0 for a source the driver does not serve.
  [[nodiscard]] static std::uint64_t stream_epoch(const ReceiverPhysicalDriver& driver,
                                                  const SourceId& source) {
    auto table = driver.sources_->lock(kReceiverSourceLockPoisoned);
    auto found = table->find(source.text());
    return found == table->end() ? 0 : found->second.stream_epoch.value();
  }
  [[nodiscard]] static bool started(const ReceiverPhysicalDriver& driver, const SourceId& source) {
    auto table = driver.sources_->lock(kReceiverSourceLockPoisoned);
    auto found = table->find(source.text());
    return found != table->end() && found->second.started;
  }
};

}  // namespace movra
