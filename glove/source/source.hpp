#pragma once
// Every glove of an instance is a source of the core's source space, named
// "glove.<name>.<side>" with "~" for a part that is not given. Drivers, the
// topic functions and the configuration read a glove's name and side back
// from that text, so the text form is built and parsed in this one place.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/device_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "glove/payload/payload.hpp"

namespace movra {

// Exactly "left" or "right"; every other text (other case, blanks, "~")
// gives none.
[[nodiscard]] std::optional<GloveSide> parse_glove_side(std::string_view text) noexcept;

// {"side": "left" | "right"}, or {} without a side: a glove's derived
// "settings".
[[nodiscard]] json::Object glove_side_value(std::optional<GloveSide> side);

// How refusals name a configured glove: its name in its bounded form, else
// "<unnamed:" and its side text ("unknown" without one) and ">".
[[nodiscard]] std::string glove_device_label(const std::optional<std::string>& name,
                                             std::optional<std::string_view> side);

// One glove source. A plain value; every failure is a DeviceRuntimeError
// with a fixed message and no cause.
class GloveSource {
 public:
  // "glove.{name or ~}.{side}".
  [[nodiscard]] static std::expected<GloveSource, DeviceRuntimeError> create(std::optional<std::string> name,
                                                                             GloveSide side);
  // "glove.{name or ~}.~".
  [[nodiscard]] static std::expected<GloveSource, DeviceRuntimeError> unsided(
      std::optional<std::string> name);
  // Reads an existing identifier; the id is a copy of `id`. The side part is
  // judged before the form, so "x.y.up" reports the side.
  [[nodiscard]] static std::expected<GloveSource, DeviceRuntimeError> parse(const SourceId& id);

  [[nodiscard]] const SourceId& id() const noexcept { return id_; }
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return name_; }
  [[nodiscard]] std::optional<GloveSide> side() const noexcept { return side_; }

  // Gives up the id; the name goes with the value.
  [[nodiscard]] SourceId into_source_id() && { return std::move(id_); }

  bool operator==(const GloveSource&) const = default;

 private:
  GloveSource(SourceId id, std::optional<std::string> name, std::optional<GloveSide> side)
      : id_(std::move(id)), name_(std::move(name)), side_(side) {}

  SourceId id_;
  std::optional<std::string> name_;
  std::optional<GloveSide> side_;
};

}  // namespace movra
