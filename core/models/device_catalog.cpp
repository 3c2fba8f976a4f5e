// Building the device catalog from the configuration and writing its JSON.
#include "core/models/device_catalog.hpp"

#include "core/models/json_support.hpp"

namespace movra {

// Type, side and id are turned into their text here, so an entry keeps its own copies. An unset
// side stays unset instead of becoming an empty string, which lets write_json tell the two apart.
DeviceCatalogTarget DeviceCatalogTarget::from_target(const Target& target) {
  return DeviceCatalogTarget{
      target.type.text(),
      target.name,
      target.side ? std::optional<std::string>(target.side->text()) : std::nullopt,
      TargetId::from_target(target),
  };
}

// The writer puts tokens down in call order, so the order of these calls is the member order of
// the text. Each key must be followed by exactly one value.
void DeviceCatalogTarget::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("type").string(type);
  out.key("name");
  models_detail::write_text_or_null(out, name);
  out.key("side");
  models_detail::write_text_or_null(out, side);
  out.key("target_id").string(target_id.text());
  out.end_object();
}

std::string DeviceCatalogTarget::to_json_text() const {
  json::TextWriter out;
  write_json(out);
  return out.take();
}

DeviceCatalogSource DeviceCatalogSource::from_device(std::span<const Target> targets,
                                                     const DeviceSpec& device) {
  // The entry starts with no targets; its source_id is the text each target is matched against
  // below.
  DeviceCatalogSource entry{device.type.text(), device.name, device.side, device.source.text(), {}};
  for (const Target& target : targets) {
    // A target without a source is listed under no device. Nothing marks a target as taken, so two
    // enabled devices with the same source text both list it.
    if (target.source && target.source->text() == entry.source_id) {
      entry.targets.push_back(DeviceCatalogTarget::from_target(target));
    }
  }
  return entry;
}

void DeviceCatalogSource::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("type").string(type);
  out.key("name");
  models_detail::write_text_or_null(out, name);
  out.key("side");
  models_detail::write_text_or_null(out, side);
  out.key("source_id").string(source_id);
  out.key("targets").begin_array();
  // The shared writer places the commas: the first target finds the array empty and gets none, the
  // second gets one.
  for (const DeviceCatalogTarget& target : targets) target.write_json(out);
  out.end_array();
  out.end_object();
}

std::string DeviceCatalogSource::to_json_text() const {
  json::TextWriter out;
  write_json(out);
  return out.take();
}

DeviceCatalog build_device_catalog(const MovraConfig& config) {
  DeviceCatalog catalog;
  for (const DeviceSpec& device : config.devices) {
    // Skipping the device also drops its targets from the catalog, unless another enabled device
    // has the same source text.
    if (!device.enabled) continue;
    catalog.push_back(DeviceCatalogSource::from_device(config.targets, device));
  }
  return catalog;
}

void write_device_catalog_json(json::TextWriter& out, const DeviceCatalog& catalog) {
  out.begin_array();
  for (const DeviceCatalogSource& source : catalog) source.write_json(out);
  out.end_array();
}

std::string device_catalog_json(const DeviceCatalog& catalog) {
  json::TextWriter out;
  write_device_catalog_json(out, catalog);
  return out.take();
}

}  // namespace movra
