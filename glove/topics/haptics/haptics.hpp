#pragma once
// The haptics record: one vibration strength per finger, the value of each
// glove's haptics state topic and of the public glove.haptics topic, and the
// only way a haptics command enters the system.
//
// Threads: a plain value; every function is safe to call from any thread on
// distinct values, and the const ones on a shared value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace movra {

inline constexpr std::string_view kGloveHapticsUnknownFingerPrefix = "unknown glove haptics finger: ";
inline constexpr std::string_view kGloveHapticsStrengthOutOfRange =
    "glove haptics strength must be in range 0..100";

// Ordered by key bytes, so every traversal sees index, middle, pinky, ring,
// thumb.
using HapticsStrengths = std::map<std::string, std::int32_t>;

struct Haptics {
  // Finger name to strength, 0 (off) to 100 (full). A validated value names
  // only the five fingers; an absent finger is not named by the command (the
  // glove link drives it at 0).
  HapticsStrengths strengths;

  static constexpr std::string_view type_name() { return "movra_sdk_glove::topics::haptics::Haptics"; }

  // Checks each strength in the order given and keys it by the finger's
  // canonical name; the first one outside 0..100 fails the whole call with
  // the range text. A finger given twice keeps its last strength.
  // Precondition: every index is a finger index (0 thumb ... 4 pinky), as
  // parse_finger_name gives them; another index throws InvariantFailure.
  [[nodiscard]] static std::expected<Haptics, std::string> from_finger_strengths(
      std::span<const std::pair<std::size_t, std::int32_t>> strengths);

  // Reads a command from JSON text: an object with the member "strengths"
  // (other members ignored) or a one-element array holding it; each strength
  // an i32. The error is the JSON reader's message, with its position, or
  // the unknown-finger or range text. Unknown fingers are reported before
  // strengths out of range.
  [[nodiscard]] static std::expected<Haptics, std::string> from_json_text(std::string_view text);

  // As from_json_text, for an in-memory value; reader errors carry no
  // position.
  [[nodiscard]] static std::expected<Haptics, std::string> from_json_value(const json::Value& value);

  // {"strengths":{"index":0,"thumb":100}}: every entry in key order.
  void write_json(json::TextWriter& out) const;
  // The same shape as an in-memory value.
  [[nodiscard]] json::Value to_json_value() const;

  bool operator==(const Haptics&) const = default;
};

}  // namespace movra
