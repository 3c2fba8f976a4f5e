/*
 * Checks a glove source, a hand target and an optional bone file path in turn, and packs what
 * passed into a HandRoute. The first fault ends the check, so its order decides which message a
 * doubly wrong route gets. Nothing here calls the native library.
 */
#include "algorithm-adapter-hand/package/route.hpp"

#include "core/json/utf8.hpp"
#include "glove/source/source.hpp"

namespace movra::hand {

std::expected<HandRoute, std::string> check_hand_route(
    std::string_view subject, const SourceId& source, const TargetId& target,
    const std::optional<std::filesystem::path>& bone_configuration) {
  const std::string prefix = "movra_hand " + std::string(subject);
  auto glove = GloveSource::parse(source);
  if (!glove) return std::unexpected(prefix + " source is invalid: " + glove.error().message());
  if (!glove->side()) {
    return std::unexpected(prefix + " requires a resolved physical glove source side");
  }
  if (target.target_type().text() != "hand") {
    return std::unexpected(prefix + " target must have type hand");
  }
  if (!target.side()) return std::unexpected(prefix + " target requires a side");
  const std::string& side = target.side()->text();
  if (side != "left" && side != "right") {
    return std::unexpected("unsupported movra_hand target side: " + side);
  }
  // The target side becomes the library's number, so "right" gives 0 and "left" gives 1; the bone
  // path stays empty when none is given.
  HandRoute route{*glove->side(), side == "right" ? kMhSideRight : kMhSideLeft, {}};
  if (bone_configuration) {
    route.bone_configuration = bone_configuration->native();
    if (json::utf8_fault(route.bone_configuration)) {
      return std::unexpected(std::string("movra_hand bone configuration path must be UTF-8"));
    }
  }
  return route;
}

}  // namespace movra::hand
