// The haptics record: reading a command, checking it, and its JSON forms.
#include "glove/topics/haptics/haptics.hpp"

#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/json/record.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/debug_quote.hpp"
#include "glove/decoder/decoder.hpp"
#include "glove/payload/payload.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using json::Node;
using json::Read;

using FingerStrengths = std::vector<std::pair<std::size_t, std::int32_t>>;

// The record reader's field entry, named through the shape that holds it.
using Field = json::FieldRule;

constexpr Field kFields[] = {{"strengths", true}};
constexpr json::RecordShape kShape{"struct Haptics", kFields, json::UnknownMembers::Skip, true,
                                   "struct Haptics with 1 element"};

Read<std::int32_t> read_i32(const Node& node) {
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  const json::Value& v = node.value();
  // Unsigned first: nlohmann also calls an unsigned number an integer.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(highest)) return std::unexpected(node.invalid_value("i32"));
    return static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i < lowest || i > highest) return std::unexpected(node.invalid_value("i32"));
    return static_cast<std::int32_t>(i);
  }
  return std::unexpected(node.invalid_type("i32"));
}

// Any key is taken here; finger names are judged only after the whole map
// read well, so a type fault anywhere wins over an unknown finger.
Read<HapticsStrengths> read_strengths(const Node& node) {
  if (!node->is_object()) return std::unexpected(node.invalid_type("a map"));
  HapticsStrengths out;
  for (const auto& [key, value] : node->get_ref<const json::Object&>()) {
    // Refused as every other record of the written topics refuses a key given twice.
    if (node.has_duplicate(key)) return std::unexpected(node.duplicate_field(key));
    auto strength = read_i32(node.member(key, value));
    if (!strength) return std::unexpected(std::move(strength.error()));
    out.emplace(key, *strength);
  }
  return out;
}

// Line and column of the byte at `offset`, counted the way the JSON reader
// counts them for an offending byte.
json::Position position_of_byte(std::string_view text, std::size_t offset) {
  json::Position pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = static_cast<std::uint32_t>(offset + 1 - line_start);
  return pos;
}

// Where the second element of the array starts, given where its first one
// ends. The text already parsed, so a comma and a value follow.
std::optional<json::Position> second_element_start(std::string_view text, json::Position first_end) {
  std::size_t offset = 0;
  for (std::uint32_t line = 1; line < first_end.line && offset < text.size(); ++offset) {
    if (text[offset] == '\n') ++line;
  }
  if (first_end.column == 0) return std::nullopt;
  offset += first_end.column;  // just past the first element's last byte
  while (offset < text.size() && text::is_json_whitespace(text[offset])) ++offset;
  if (offset >= text.size() || text[offset] != ',') return std::nullopt;
  ++offset;
  while (offset < text.size() && text::is_json_whitespace(text[offset])) ++offset;
  if (offset >= text.size()) return std::nullopt;
  return position_of_byte(text, offset);
}

// The record rules. An array form longer than one element is refused as
// trailing characters standing on the second element, as a reader that
// stops after the record's last field would see it. `text` is the text the
// node was parsed from, empty for an in-memory value.
Read<HapticsStrengths> read_document(const Node& node, std::string_view text) {
  HapticsStrengths strengths;
  auto read = json::read_record(node, kShape, [&](std::size_t, const Node& member) -> Read<void> {
    auto map = read_strengths(member);
    if (!map) return std::unexpected(std::move(map.error()));
    strengths = std::move(*map);
    return {};
  });
  if (read) return strengths;
  const json::Value& v = node.value();
  if (read.error().kind == json::ReadErrorKind::InvalidLength && v.is_array() &&
      v.size() > kShape.fields.size()) {
    json::ReadError trailing{json::ReadErrorKind::Syntax, "trailing characters", std::nullopt};
    const auto first_end = node.element(0, v[0]).custom({}).position;
    if (first_end) trailing.position = second_element_start(text, *first_end);
    return std::unexpected(std::move(trailing));
  }
  return std::unexpected(std::move(read.error()));
}

std::expected<Haptics, std::string> from_strengths(const HapticsStrengths& strengths) {
  FingerStrengths fingers;
  fingers.reserve(strengths.size());
  for (const auto& [key, strength] : strengths) {
    const auto finger = parse_finger_name(key);
    if (!finger) {
      return std::unexpected(std::string(kGloveHapticsUnknownFingerPrefix) + std::string(bounded_head(key)) +
                             bounded_rest(key));
    }
    fingers.emplace_back(*finger, strength);
  }
  return Haptics::from_finger_strengths(fingers);
}

}  // namespace

std::expected<Haptics, std::string> Haptics::from_finger_strengths(
    std::span<const std::pair<std::size_t, std::int32_t>> strengths) {
  Haptics out;
  for (const auto& [finger, strength] : strengths) {
    if (finger >= kGloveFingerNames.size()) throw InvariantFailure("glove haptics finger index out of range");
    if (strength < 0 || strength > 100) return std::unexpected(std::string(kGloveHapticsStrengthOutOfRange));
    out.strengths.insert_or_assign(std::string(kGloveFingerNames[finger]), strength);
  }
  return out;
}

std::expected<Haptics, std::string> Haptics::from_json_text(std::string_view text) {
  auto strengths = json::read_text(text, [&](const Node& node) { return read_document(node, text); });
  if (!strengths) return std::unexpected(strengths.error().message());
  return from_strengths(*strengths);
}

std::expected<Haptics, std::string> Haptics::from_json_value(const json::Value& value) {
  auto strengths = read_document(Node(value), {});
  if (!strengths) return std::unexpected(strengths.error().message());
  return from_strengths(*strengths);
}

void Haptics::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("strengths").begin_object();
  for (const auto& [finger, strength] : strengths)
    out.key(finger).number(static_cast<std::int64_t>(strength));
  out.end_object();
  out.end_object();
}

json::Value Haptics::to_json_value() const {
  json::Value inner = json::Value::object();
  for (const auto& [finger, strength] : strengths) inner[finger] = static_cast<std::int64_t>(strength);
  json::Value out = json::Value::object();
  out["strengths"] = std::move(inner);
  return out;
}

}  // namespace movra
