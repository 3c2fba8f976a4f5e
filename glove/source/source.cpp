#include "glove/source/source.hpp"

#include <utility>
#include <vector>

#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace movra {
namespace {

constexpr std::string_view kEmptyName = "glove source name must not be empty or ~";
constexpr std::string_view kInvalidName = "invalid glove source name";
constexpr std::string_view kSideRequired = "glove source side is required";
constexpr std::string_view kSideValue = "glove source side must be left, right, or ~";
constexpr std::string_view kForm = "glove source must be glove.<name-or-~>.<side-or-~>";

DeviceRuntimeError fail(std::string_view message) { return DeviceRuntimeError(std::string(message)); }

std::expected<void, DeviceRuntimeError> check_name(const std::optional<std::string>& name) {
  if (!name) return {};
  if (name->empty() || *name == "~") return std::unexpected(fail(kEmptyName));
  if (name->find('.') != std::string::npos || contains_unicode_whitespace(*name) ||
      text::contains_control_character(*name))
    return std::unexpected(fail(kInvalidName));
  return {};
}

std::expected<SourceId, DeviceRuntimeError> formatted_id(const std::optional<std::string>& name,
                                                         std::string_view side) {
  std::string text = "glove.";
  text += name ? std::string_view(*name) : std::string_view("~");
  text += '.';
  text += side;
  auto id = SourceId::create(std::move(text));
  if (!id) return std::unexpected(DeviceRuntimeError(id.error().message()));
  return std::move(*id);
}

}  // namespace

std::optional<GloveSide> parse_glove_side(std::string_view text) noexcept {
  if (text == "left") return GloveSide::Left;
  if (text == "right") return GloveSide::Right;
  return std::nullopt;
}

json::Object glove_side_value(std::optional<GloveSide> side) {
  json::Object out;
  if (side) out.emplace("side", std::string(to_text(*side)));
  return out;
}

std::expected<GloveSource, DeviceRuntimeError> GloveSource::create(std::optional<std::string> name,
                                                                   GloveSide side) {
  if (auto checked = check_name(name); !checked) return std::unexpected(std::move(checked.error()));
  auto id = formatted_id(name, to_text(side));
  if (!id) return std::unexpected(std::move(id.error()));
  return GloveSource(std::move(*id), std::move(name), side);
}

std::expected<GloveSource, DeviceRuntimeError> GloveSource::unsided(std::optional<std::string> name) {
  if (auto checked = check_name(name); !checked) return std::unexpected(std::move(checked.error()));
  auto id = formatted_id(name, "~");
  if (!id) return std::unexpected(std::move(id.error()));
  return GloveSource(std::move(*id), std::move(name), std::nullopt);
}

std::expected<GloveSource, DeviceRuntimeError> GloveSource::parse(const SourceId& id) {
  const std::string_view text = id.text();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3) return std::unexpected(fail(kSideRequired));
  std::optional<GloveSide> side;
  if (parts[2] != "~") {
    side = parse_glove_side(parts[2]);
    if (!side) return std::unexpected(fail(kSideValue));
  }
  if (parts[0] != "glove" || parts[1].empty() || parts.size() > 3) return std::unexpected(fail(kForm));
  std::optional<std::string> name;
  if (parts[1] != "~") {
    if (contains_unicode_whitespace(parts[1]) || text::contains_control_character(parts[1]))
      return std::unexpected(fail(kInvalidName));
    name = std::string(parts[1]);
  }
  return GloveSource(id, std::move(name), side);
}

std::string glove_device_label(const std::optional<std::string>& name, std::optional<std::string_view> side) {
  if (name) return bounded_escaped(*name);
  return "<unnamed:" + std::string(side.value_or("unknown")) + ">";
}

}  // namespace movra
