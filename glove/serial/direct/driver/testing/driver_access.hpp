/*
 * Gives tests a view of a driver's internal state that its own operations don't return, plus one
 * way to set it. The accessors read the members directly and take no lock, and those that return a
 * reference are valid only as long as the driver lives. The setter skips the source and topic
 * handling of enable_stream.
 */
#pragma once
// Reaches into a SerialGloveDriver for tests and benchmarks: its link, its
// streams and wishes, its recovery and reports.

#include <cstdint>
#include <optional>
#include <string>

#include "glove/serial/direct/driver/driver.hpp"

namespace movra {

struct SerialGloveDriverTestAccess {
  using Driver = SerialGloveDriver;

  [[nodiscard]] static const SourceId& source(const Driver& d) noexcept { return d.spec_.source; }
  [[nodiscard]] static const SharedDirectFrameProcessor& frame_processor(const Driver& d) noexcept {
    return d.frame_processor_;
  }
  [[nodiscard]] static const std::optional<std::string>& port_name(const Driver& d) noexcept {
    return d.port_name_;
  }
  [[nodiscard]] static bool connected(const Driver& d) noexcept { return d.connected_; }
  // Tells whether a broker is held, not whether its link still works.
  [[nodiscard]] static bool has_broker(const Driver& d) noexcept { return d.broker_.has_value(); }
  [[nodiscard]] static bool streaming(const Driver& d) noexcept { return d.streaming_; }
  [[nodiscard]] static bool imu_enabled(const Driver& d) noexcept { return d.imu_enabled_; }
  [[nodiscard]] static bool telemetry_wanted(const Driver& d) noexcept { return d.telemetry_wanted_; }
  [[nodiscard]] static bool imu_wanted(const Driver& d) noexcept { return d.imu_wanted_; }
  [[nodiscard]] static bool reconnect_required(const Driver& d) noexcept { return d.reconnect_required_; }
  // Tells whether a thread object is held; a receive loop that has ended still counts until the
  // driver drops the object.
  [[nodiscard]] static bool receive_thread_running(const Driver& d) noexcept {
    return d.receive_thread_.has_value();
  }
  [[nodiscard]] static bool recovery_recorded(const Driver& d) noexcept { return d.recovery_ != nullptr; }
  [[nodiscard]] static std::uint64_t reconnect_count(const Driver& d) noexcept { return d.reconnect_count_; }
  [[nodiscard]] static std::uint64_t connection_reports(const Driver& d) noexcept {
    return d.connection_reports_;
  }
  [[nodiscard]] static Driver::ReportState report_state(const Driver& d) noexcept { return d.report_state_; }
  // The streams a start enables, as enable_stream would set them.
  static void set_stream_wishes(Driver& d, bool telemetry, bool imu) noexcept {
    // Both wishes are overwritten, so passing false withdraws a wish set earlier.
    d.telemetry_wanted_ = telemetry;
    d.imu_wanted_ = imu;
  }
};

}  // namespace movra
