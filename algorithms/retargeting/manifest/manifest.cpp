// The manifest reader: every check in the order its messages are promised,
// the first failure ending the manifest.
#include "algorithms/retargeting/manifest/manifest.hpp"

#include <algorithm>
#include <utility>

#include "core/ids/text_rules.hpp"
#include "core/registry/registry.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"

namespace movra::algorithms {
namespace {

using Expected = std::unexpected<std::string>;

// Openings of the error messages; a field name or a reason is appended to them, so changing one
// changes the text that users see.
constexpr std::string_view kSourceContext = "supported_sources entry";
constexpr std::string_view kTargetContext = "supported_targets entry";
constexpr std::string_view kStageContext = "calibration_workflow.stages entry";
// Source and target entries share this list; any other member makes reject_unsupported_fields
// refuse the entry.
constexpr std::string_view kEntryFields[] = {"kind", "name", "side"};
constexpr std::string_view kStageFields[] = {"id", "prompt", "sample_count", "optional"};

// Joins with one space: "manifest" and "id" give "manifest id", to which callers add the rest of
// the message.
std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out += ' ';
  out += b;
  return out;
}

// The members both kinds of manifest share. They are parsed once and then moved into whichever
// manifest is built.
struct ManifestCommon {
  std::string id;
  std::optional<std::string> version;
  std::optional<json::Value> metadata;
};

// Tests in a fixed order: the removed field, metadata, id, version. A manifest with bad metadata
// and no id is therefore refused for its metadata.
std::expected<ManifestCommon, std::string> parse_manifest_common(const json::Value& object) {
  if (json::find_member(object, "algorithm")) {
    return Expected("manifest must not declare the removed algorithm field");
  }
  ManifestCommon common;
  if (const json::Value* metadata = json::find_member(object, "metadata")) {
    // An explicit null is refused here, whereas a null version counts as absent.
    if (!metadata->is_object()) return Expected("manifest metadata must be an object when provided");
    common.metadata = *metadata;
  }
  auto id = manifest_string_field(object, "id", "manifest");
  if (!id) return Expected(std::move(id.error()));
  common.id = std::move(*id);
  auto version = manifest_optional_string_field(object, "version", "manifest");
  if (!version) return Expected(std::move(version.error()));
  common.version = std::move(*version);
  return common;
}

// Exactly the integers written without sign, fraction or exponent: the JSON
// reader keeps those, and only those, as unsigned numbers. A signed kind
// holds only values built in code, never a text's non-negative integer.
std::optional<std::uint64_t> positive_integer(const json::Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Zero falls through to the empty result at the end. A text's 5 gives 5, while 0, -5 and 5.0
    // give nothing.
    if (u > 0) return u;
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i > 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Reads the fields in the order sample_count, optional, id, prompt, after refusing unknown ones.
// An entry with a sample_count of 0 and no id is thus reported for its count.
std::expected<CalibrationWorkflowStage, std::string> parse_workflow_stage(const json::Value& element) {
  if (!element.is_object()) return Expected("calibration_workflow.stages entries must be objects");
  if (auto r = reject_unsupported_fields(element, kStageFields, kStageContext); !r) {
    return Expected(std::move(r.error()));
  }
  // Absent sample_count and optional keep the defaults of CalibrationWorkflowStage; a null for
  // either is refused, not taken as absent.
  CalibrationWorkflowStage stage;
  if (const json::Value* count = json::find_member(element, "sample_count")) {
    const auto value = positive_integer(*count);
    if (!value) return Expected("calibration_workflow.stages entry sample_count must be a positive integer");
    stage.sample_count = *value;
  }
  if (const json::Value* optional = json::find_member(element, "optional")) {
    if (!optional->is_boolean())
      return Expected("calibration_workflow.stages entry optional must be a boolean");
    stage.optional = optional->get<bool>();
  }
  auto id = manifest_string_field(element, "id", kStageContext);
  if (!id) return Expected(std::move(id.error()));
  // A stage id is the package's name for the stage in progress values,
  // snapshots, capture files and the operator's terminal; its prompt is
  // prose, shown escaped, and may hold any text.
  if (!text::is_clean_reported_text(*id)) {
    // The refused id may hold control characters, so the message carries it through
    // bounded_escaped instead of raw.
    return Expected("calibration_workflow.stages entry id must be UTF-8 without control characters: " +
                    bounded_escaped(*id));
  }
  stage.id = std::move(*id);
  auto prompt = manifest_string_field(element, "prompt", kStageContext);
  if (!prompt) return Expected(std::move(prompt.error()));
  stage.prompt = std::move(*prompt);
  return stage;
}

// A missing or null workflow, and one without "stages", each give an empty list rather than an
// error. Once "stages" is there it must be an array, so null is refused at that level.
std::expected<std::vector<CalibrationWorkflowStage>, std::string> parse_calibration_workflow(
    const json::Value* workflow) {
  std::vector<CalibrationWorkflowStage> stages;
  if (!workflow || workflow->is_null()) return stages;
  if (!workflow->is_object()) return Expected("calibration_workflow must be an object");
  const json::Value* list = json::find_member(*workflow, "stages");
  if (!list) return stages;
  if (!list->is_array()) return Expected("calibration_workflow.stages must be a list");
  stages.reserve(list->size());
  for (const json::Value& element : *list) {
    auto stage = parse_workflow_stage(element);
    // One bad stage refuses the whole workflow; the stages already read are dropped with the
    // vector.
    if (!stage) return Expected(std::move(stage.error()));
    stages.push_back(std::move(*stage));
  }
  return stages;
}

// Finds an optional list member and hands its elements to collect. The return type is whatever
// collect returns for a span, so it must be an expected with a string error that can also be
// default-constructed for the missing-key case.
template <class Collect>
auto read_list(const json::Value& object, std::string_view key, std::string_view not_a_list,
               Collect&& collect) -> decltype(collect(std::span<const json::Value>())) {
  const json::Value* list = json::find_member(object, key);
  // A value-initialised expected holds a value, so a missing key means success with an empty list,
  // not a failure. A null member is present and is refused below as not a list.
  if (!list) return {};
  if (!list->is_array()) return Expected(std::string(not_a_list));
  // The span looks straight into the array's own storage, so the collector must copy out what it
  // keeps beyond the life of object.
  const json::Array& elements = list->get_ref<const json::Array&>();
  return collect(std::span<const json::Value>(elements.data(), elements.size()));
}

// Expects common to have been read from the same object, so its errors come first. Sources are
// read before targets, and with both lists wrong only the sources are reported.
std::expected<RetargetingManifest, std::string> parse_retargeting_manifest(const json::Value& object,
                                                                           ManifestCommon common) {
  if (json::find_member(object, "calibration_workflow")) {
    return Expected("retargeting manifest must not declare calibration_workflow");
  }
  auto sources =
      read_list(object, "supported_sources", "supported_sources must be a list", collect_supported_sources);
  if (!sources) return Expected(std::move(sources.error()));
  auto targets =
      read_list(object, "supported_targets", "supported_targets must be a list", collect_supported_targets);
  if (!targets) return Expected(std::move(targets.error()));
  return RetargetingManifest{std::move(common.id), std::move(common.version), std::move(common.metadata),
                             std::move(*sources), std::move(*targets)};
}

std::expected<CalibrationManifest, std::string> parse_calibration_fields(const json::Value& object,
                                                                         ManifestCommon common) {
  // Tried in this order, so a manifest with both supported_targets and requires_calibration is
  // refused for supported_targets. Being present is enough; the value is not looked at.
  for (std::string_view refused : {"supported_sources", "supported_targets", "requires_calibration"}) {
    if (json::find_member(object, refused)) {
      return Expected("calibration manifest must not declare " + std::string(refused));
    }
  }
  auto stages = parse_calibration_workflow(json::find_member(object, "calibration_workflow"));
  if (!stages) return Expected(std::move(stages.error()));
  return CalibrationManifest{std::move(common.id), std::move(common.version), std::move(common.metadata),
                             std::move(*stages)};
}

// Reads the elements in order and gives all or nothing: the first failure is returned as it
// stands, without the element's position. Duplicates are kept, and an empty span gives an empty
// vector.
template <class T, class Read>
std::expected<std::vector<T>, std::string> collect(std::span<const json::Value> elements, Read&& read) {
  std::vector<T> out;
  out.reserve(elements.size());
  for (const json::Value& element : elements) {
    auto entry = read(element);
    if (!entry) return Expected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

std::string_view to_text(AlgorithmManifestKind kind) noexcept {
  return kind == AlgorithmManifestKind::Retargeting ? "retargeting" : "calibration";
}

std::ostream& operator<<(std::ostream& os, AlgorithmManifestKind kind) { return os << to_text(kind); }

// Checks the kind, then the side, then the two together with the name, and returns the original
// texts rather than the parsed identifiers. The error carries the text that was refused.
std::expected<ManifestEndpoint, InvalidIdentifier> ManifestEndpoint::create(std::string kind,
                                                                            std::optional<std::string> name,
                                                                            std::optional<std::string> side) {
  // Passes a copy, because kind is needed again for the error and for the result.
  auto type = TargetType::create(kind);
  if (!type) return std::unexpected(InvalidIdentifier{kind});
  std::optional<Side> checked_side;
  if (side) {
    auto s = Side::create(*side);
    if (!s) return std::unexpected(InvalidIdentifier{*side});
    checked_side = std::move(*s);
  }
  // The id is built only to learn whether kind, name and side form a valid target; it is discarded
  // on success.
  auto id = TargetId::create(std::move(*type), name, std::move(checked_side));
  if (!id) return std::unexpected(std::move(id.error()));
  return ManifestEndpoint{std::move(kind), std::move(name), std::move(side)};
}

const std::string& AlgorithmManifest::id() const {
  // The lambda names its reference return type because a deduced one would be a copy, leaving the
  // caller with a dangling reference. The same holds for version() and metadata() below.
  return std::visit([](const auto& m) -> const std::string& { return m.id; }, value);
}

const std::optional<std::string>& AlgorithmManifest::version() const {
  return std::visit([](const auto& m) -> const std::optional<std::string>& { return m.version; }, value);
}

const std::optional<json::Value>& AlgorithmManifest::metadata() const {
  return std::visit([](const auto& m) -> const std::optional<json::Value>& { return m.metadata; }, value);
}

// A missing member and one that is not a string share one message, such as "manifest requires id".
// An empty string gets another: "manifest id must be a non-empty string". The text is returned as
// a copy, independent of the JSON value.
std::expected<std::string, std::string> manifest_string_field(const json::Value& object, std::string_view key,
                                                              std::string_view context) {
  const json::Value* member = json::find_member(object, key);
  if (!member || !member->is_string())
    return Expected(std::string(context) + " requires " + std::string(key));
  const std::string& text = member->get_ref<const std::string&>();
  if (text.empty()) return Expected(joined(context, key) + " must be a non-empty string");
  return text;
}

// Keeps two levels apart: the outer expected fails on a bad value, and the inner optional is empty
// when the member is missing or null. An empty string is an error, not another way to say absent.
std::expected<std::optional<std::string>, std::string> manifest_optional_string_field(
    const json::Value& object, std::string_view key, std::string_view context) {
  const json::Value* member = json::find_member(object, key);
  if (!member || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) return Expected(joined(context, key) + " must be a string when provided");
  const std::string& text = member->get_ref<const std::string&>();
  if (text.empty()) return Expected(joined(context, key) + " must be a non-empty string");
  return std::optional<std::string>(text);
}

// The value must already be known to be an object, which callers test first so that they can give
// their own message. Unlike the other checks it gathers several names before failing: extra
// members "b" and "a" end the message with "a, b".
std::expected<void, std::string> reject_unsupported_fields(const json::Value& object,
                                                           std::span<const std::string_view> allowed,
                                                           std::string_view context) {
  std::string names;
  // Objects keep their members in byte order of the keys, so the list is
  // sorted as it is gathered.
  for (const auto& [key, value] : object.get_ref<const json::Object&>()) {
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    if (!names.empty()) names += ", ";
    names += key;
  }
  if (names.empty()) return {};
  return Expected(std::string(context) + " has unsupported fields: " + names);
}

// Turns one entry into a pattern made of a device type and the further fields a source must match.
// The kind is checked before name and side.
std::expected<SourcePattern, std::string> parse_supported_source(const json::Value& element) {
  if (!element.is_object()) return Expected("supported_sources entries must be objects");
  if (auto r = reject_unsupported_fields(element, kEntryFields, kSourceContext); !r) {
    return Expected(std::move(r.error()));
  }
  const json::Value* kind = json::find_member(element, "kind");
  if (!kind || !kind->is_string()) return Expected("supported_sources entry kind is required");
  auto device_type = DeviceType::create(kind->get<std::string>());
  if (!device_type) return Expected(joined(kSourceContext, device_type.error().message()));
  // Fields must stay an empty object when the entry gives neither name nor side, since
  // match_source_pattern takes that as matching any source of the kind.
  SourcePattern pattern{device_type->text(), json::Value::object()};
  for (std::string_view key : {"name", "side"}) {
    auto value = manifest_optional_string_field(element, key, kSourceContext);
    if (!value) return Expected(std::move(value.error()));
    // Missing and null members are not stored: a side of "left" with a null name leaves only the
    // side in the fields.
    if (*value) pattern.fields[std::string(key)] = std::move(**value);
  }
  return pattern;
}

// Reads kind, name and side in that order, so an entry with a bad kind and a bad side is refused
// for its kind. The kind and side must each parse as a target segment before the endpoint is
// built.
std::expected<ManifestEndpoint, std::string> parse_supported_target(const json::Value& element) {
  if (!element.is_object()) return Expected("supported_targets entries must be objects");
  if (auto r = reject_unsupported_fields(element, kEntryFields, kTargetContext); !r) {
    return Expected(std::move(r.error()));
  }
  auto kind = manifest_string_field(element, "kind", kTargetContext);
  if (!kind) return Expected(std::move(kind.error()));
  if (!parse_target_segment(*kind)) return Expected("supported_targets entry has invalid kind");
  auto name = manifest_optional_string_field(element, "name", kTargetContext);
  if (!name) return Expected(std::move(name.error()));
  std::optional<std::string> side;
  // Null counts as no side. Any other value that is not a string gets the same message as a
  // malformed one, unlike name, which has separate wording for a wrong type.
  if (const json::Value* s = json::find_member(element, "side"); s && !s->is_null()) {
    if (!s->is_string() || !parse_target_segment(s->get<std::string>())) {
      return Expected("supported_targets entry has invalid side");
    }
    side = s->get<std::string>();
  }
  // The parts have passed one by one, but create() also tests them together; its message is put
  // behind the entry's context.
  auto endpoint = ManifestEndpoint::create(std::move(*kind), std::move(*name), std::move(side));
  if (!endpoint) return Expected(joined(kTargetContext, endpoint.error().message()));
  return std::move(*endpoint);
}

// Together with its target counterpart below, has the one-argument form that read_list calls with
// the array's elements.
std::expected<std::vector<SourcePattern>, std::string> collect_supported_sources(
    std::span<const json::Value> elements) {
  return collect<SourcePattern>(elements, parse_supported_source);
}

std::expected<std::vector<ManifestEndpoint>, std::string> collect_supported_targets(
    std::span<const json::Value> elements) {
  return collect<ManifestEndpoint>(elements, parse_supported_target);
}

// Does not look at "kind", for callers that already know what they hold; parse_algorithm_manifest
// is the one that chooses by it.
std::expected<CalibrationManifest, std::string> parse_calibration_manifest(const json::Value& value) {
  if (!value.is_object()) return Expected("manifest must be an object");
  auto common = parse_manifest_common(value);
  if (!common) return Expected(std::move(common.error()));
  return parse_calibration_fields(value, std::move(*common));
}

// The kind comes first because it decides which fields are allowed, so an unknown kind is reported
// even when the id is missing too. The shared members follow, then those of the chosen kind.
std::expected<AlgorithmManifest, std::string> parse_algorithm_manifest(json::Value value) {
  if (!value.is_object()) return Expected("manifest must be an object");
  auto kind = manifest_string_field(value, "kind", "manifest");
  if (!kind) return Expected(std::move(kind.error()));
  const bool retargeting = *kind == "retargeting";
  if (!retargeting && *kind != "calibration") return Expected("manifest kind is invalid");
  auto common = parse_manifest_common(value);
  if (!common) return Expected(std::move(common.error()));
  if (retargeting) {
    auto manifest = parse_retargeting_manifest(value, std::move(*common));
    if (!manifest) return Expected(std::move(manifest.error()));
    return AlgorithmManifest{std::move(*manifest)};
  }
  auto manifest = parse_calibration_fields(value, std::move(*common));
  if (!manifest) return Expected(std::move(manifest.error()));
  return AlgorithmManifest{std::move(*manifest)};
}

// Compares kind and side only. An entry without a side accepts any side, or none; an entry with
// side "left" needs a target whose side is "left", so a target without one does not match. An
// empty list supports nothing.
bool RetargetingManifest::supports_target(const TargetId& target) const {
  return std::any_of(supported_targets.begin(), supported_targets.end(), [&](const ManifestEndpoint& entry) {
    if (entry.kind != target.target_type().text()) return false;
    if (!entry.side) return true;
    return target.side() && target.side()->text() == *entry.side;
  });
}

// Separates "does not match", which is false, from "cannot tell", which is an error when no
// matcher is registered.
std::expected<bool, std::string> match_source_pattern(const SourcePattern& pattern, const SourceId& source,
                                                      std::string_view source_device_type,
                                                      const TypedRegistry& registry) {
  // Settled before the registry is asked, so a missing matcher matters only for a pattern of the
  // source's own kind that has fields.
  if (pattern.kind != source_device_type) return false;
  if (pattern.fields.empty()) return true;
  const auto matchers = registry.registrations<SourcePatternMatcherKind>(pattern.kind);
  // Only the first registration for the kind is used, and it must hold a matcher, since it is
  // dereferenced below.
  if (matchers.empty() || !matchers.front().value) {
    return Expected("no source pattern matcher for " + pattern.kind);
  }
  return matchers.front().value->match_source(source, pattern.fields);
}

}  // namespace movra::algorithms
