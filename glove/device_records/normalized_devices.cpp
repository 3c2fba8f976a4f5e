// The listing of normalized glove entries.

#include "glove/device_records/normalized_devices.hpp"

#include "core/ids/ids.hpp"

namespace movra {

// Walks the entries once, turning each glove entry's source text into a SourceId and then a
// GloveSource, and returns the first refusal in place of the items gathered so far.
std::expected<std::vector<NormalizedGloveDevice>, std::string> normalized_glove_devices(
    std::span<const json::Value> devices) {
  std::vector<NormalizedGloveDevice> listed;
  for (const json::Value& entry : devices) {
    const json::Value* type = json::find_member(entry, "type");
    // The type is tested before the source, so a robot entry with no source is skipped and not
    // refused.
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "glove") continue;

    std::optional<std::string> name;
    if (const json::Value* n = json::find_member(entry, "name"); n != nullptr && n->is_string()) {
      name = n->get<std::string>();
    }
    const json::Value* omit = json::find_member(entry, "omit");
    // Testing the kind before the get means omit set to 1 reads as false and does not refuse the
    // entry.
    const bool omitted = omit != nullptr && omit->is_boolean() && omit->get<bool>();

    const json::Value* source = json::find_member(entry, "source");
    if (source == nullptr || !source->is_string()) {
      return std::unexpected(std::string(kNormalizedGloveRequiresSource));
    }
    auto id = SourceId::create(source->get<std::string>());
    if (!id) return std::unexpected(id.error().message());
    auto glove = GloveSource::parse(*id);
    if (!glove) return std::unexpected(glove.error().message());
    listed.push_back(NormalizedGloveDevice{std::move(*glove), std::move(name), omitted});
  }
  return listed;
}

}  // namespace movra
