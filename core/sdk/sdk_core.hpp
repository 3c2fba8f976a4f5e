// The assembled SDK of one instance: the robot system built from the
// configuration, the device catalog and, when a debug trace is recorded, the
// configuration as given and as normalized.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/errors/system_build_error.hpp"
#include "core/json/value.hpp"
#include "core/models/device_catalog.hpp"
#include "core/registry/module.hpp"
#include "core/system/robot_system.hpp"

namespace movra {

// Texts of states a sound program never reaches; they stop construction.
inline constexpr std::string_view kSystemBufferCapacityInvalid =
    "system buffer default capacity should be valid";
inline constexpr std::string_view kNormalizedConfigNotSerializable =
    "normalized SDK configuration should serialize to JSON";

// History kept per system topic unless a key says otherwise.
inline constexpr std::size_t kSystemTopicHistory = 128;

struct SdkCore {
  RobotSystem system;
  std::vector<DeviceCatalogSource> device_catalog;
  std::optional<json::Value> user_config;      // only with a debug trace recorder
  std::optional<json::Value> resolved_config;  // only with a debug trace recorder

  // Builds the instance's SDK from `config` and the ordered modules (glove
  // module first), borrowed for the call. Runs on the creating thread. A
  // failure after the debug trace exists is recorded and flushed before it is
  // returned.
  [[nodiscard]] static std::expected<SdkCore, SystemBuildError> create(json::Value config,
                                                                       std::span<SdkModule* const> modules);

  // Records "sdk_initialized" once per recorder and emits its diagnostic on
  // every call. Reports nothing and throws nothing.
  void announce_initialized(std::string_view sdk_version, std::uint32_t abi_version) const noexcept;
};

}  // namespace movra
