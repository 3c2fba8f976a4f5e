// The calibration record's identity, writer and reader.
#include "algorithms/calibration/store/record.hpp"

#include <array>

#include "core/digest/sha256.hpp"
#include "core/json/record.hpp"
#include "core/text/utf8.hpp"
#include "core/version/pep440.hpp"
#include "core/yaml/yaml.hpp"

namespace movra::algorithms {

namespace {

using Error = CalibrationStoreError;
template <class T>
using Result = std::expected<T, Error>;

// One identity item: 0x01, the length as 8 big-endian bytes, the bytes; or
// 0x00 for an absent text.
void add_item(digest::Sha256& hash, const std::optional<std::string_view>& text) {
  // The marker and length make the item sequence unambiguous: "ab" then "c" hashes differently
  // from "a" then "bc", and an absent text (one 0x00) differs from an empty one (0x01 and eight
  // zero bytes).
  if (!text) {
    // The explicit length is needed because a view built from the literal alone would stop at the
    // zero byte and be empty.
    hash.update(std::string_view("\x00", 1));
    return;
  }
  std::array<char, 9> head{};
  head[0] = 1;
  std::uint64_t n = text->size();
  // Fills from the lowest byte at index 8 back to index 1. A length of 300 (0x012C) puts 0x2C in
  // head[8] and 0x01 in head[7], and the rest stay zero. The fixed byte order keeps identities
  // equal across machines.
  for (int i = 8; i >= 1; --i, n >>= 8) head[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
  hash.update(std::string_view(head.data(), head.size()));
  hash.update(*text);
}

// The result borrows from `s`, so it is valid only while that string lives unchanged.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// An absent text is written as an explicit null, so the key is present in each record;
// string_or_null reads it back as absent.
json::Value text_or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

json::Value algorithm_json(const std::string& id, const std::optional<std::string>& version) {
  return json::Value::object({{"id", id}, {"version", text_or_null(version)}});
}

// A member read by the string-or-null rule: missing and null are absent.
Result<std::optional<std::string>> string_or_null(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find_member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  // A value of another type is a fault and not treated as absent, so an unquoted number in the
  // YAML is refused here.
  if (!v->is_string())
    return std::unexpected(Error::invalid_record(std::string(key) + " must be a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

// The version may be absent, but a present one must parse as PEP 440. The parsed form is dropped
// and the text kept as written, so "1.0" and "1.0.0" stay different in the identity although PEP
// 440 treats them as equal.
Result<std::optional<std::string>> version_member(const json::Value& algorithm) {
  auto version = string_or_null(algorithm, "version");
  if (!version) return version;
  if (*version && !version::Pep440Version::parse(**version))
    return std::unexpected(Error::invalid_version(**version));
  return version;
}

Result<std::string> non_empty_string(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find_member(object, key);
  // The type test must precede get_ref, which needs a string. Only the empty text is refused; a
  // single space passes.
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return std::unexpected(Error::invalid_record(std::string(key) + " must be a non-empty string"));
  }
  return v->get<std::string>();
}

}  // namespace

// Hashes the fields that decide which calibration a record belongs to, in a fixed order. The
// record id, creation time, capture digest, metadata, artifact and data stay out, so records
// differing only in those get the same identity. Changing a tag, the order or the set of items
// changes the folder name decode() expects, and existing records would be refused.
std::string calibration_record_identity(const CalibrationRecord& r) {
  digest::Sha256 hash;
  add_item(hash, "movra.calibration.identity.v1");
  add_item(hash, r.source.text());
  add_item(hash, r.target.text());
  add_item(hash, r.retargeting_algorithm_id);
  add_item(hash, view(r.retargeting_algorithm_version));
  add_item(hash, r.calibration_algorithm_id);
  add_item(hash, view(r.calibration_algorithm_version));
  add_item(hash, view(r.operator_id));
  // The group is added only when one of its members is set, so a record without a bone
  // configuration hashes as if the group did not exist. With just one set, the other still adds
  // its absent marker.
  if (r.bone_config_source || r.bone_config_fingerprint) {
    add_item(hash, "movra.calibration.bone-config.identity.v1");
    add_item(hash, view(r.bone_config_source));
    add_item(hash, view(r.bone_config_fingerprint));
  }
  if (r.package_id || r.package_version) {
    // The group tag keeps the two optional pairs apart: without tags, a bone configuration of "x"
    // and "y" would hash the same as a package of "x" and "y".
    add_item(hash, "movra.calibration.package.identity.v1");
    add_item(hash, view(r.package_id));
    add_item(hash, view(r.package_version));
  }
  // The SHA-256 digest gives 64 hex digits, so the name is always 71 characters long.
  return "record-" + hash.finish_hex();
}

// Compares the very fields that calibration_record_identity() hashes. A field added to one must be
// added to the other, or records with equal identities could land in different folders.
bool CalibrationRecord::same_identity(const CalibrationRecord& o) const {
  return source == o.source && target == o.target && retargeting_algorithm_id == o.retargeting_algorithm_id &&
         retargeting_algorithm_version == o.retargeting_algorithm_version &&
         calibration_algorithm_id == o.calibration_algorithm_id &&
         calibration_algorithm_version == o.calibration_algorithm_version && package_id == o.package_id &&
         package_version == o.package_version && operator_id == o.operator_id &&
         bone_config_source == o.bone_config_source && bone_config_fingerprint == o.bone_config_fingerprint;
}

// Adds to the identity the fields that may differ between records of one folder. Time, metadata
// and data go through json::strict_equal, so its rule for numbers applies and not that of the
// built-in operator.
bool operator==(const CalibrationRecord& a, const CalibrationRecord& b) {
  return a.same_identity(b) && a.record_id == b.record_id &&
         a.capture_payload_sha256 == b.capture_payload_sha256 &&
         json::strict_equal(json::Value(a.created_at), json::Value(b.created_at)) &&
         json::strict_equal(json::Value(a.metadata), json::Value(b.metadata)) && a.artifact == b.artifact &&
         json::strict_equal(a.data, b.data);
}

// Writes the fields as they are, without checking the record id, the identity or the artifact;
// those checks belong to decode().
std::expected<std::string, CalibrationStoreError> CalibrationRecord::encode() const {
  json::Value meta = json::Value::object();
  // Only the artifact's metadata goes into the document. Its bytes live in their own file, which
  // decode() checks against this digest.
  meta["artifact"] = artifact ? artifact->to_json() : json::Value(nullptr);
  meta["bone_config_fingerprint"] = text_or_null(bone_config_fingerprint);
  meta["bone_config_source"] = text_or_null(bone_config_source);
  meta["calibration_algorithm"] = algorithm_json(calibration_algorithm_id, calibration_algorithm_version);
  meta["capture_payload_sha256"] = text_or_null(capture_payload_sha256);
  meta["created_at"] = created_at;
  meta["metadata"] = json::Value(metadata);
  meta["operator_id"] = text_or_null(operator_id);
  meta["package"] =
      json::Value::object({{"id", text_or_null(package_id)}, {"version", text_or_null(package_version)}});
  meta["record_id"] = record_id;
  meta["retargeting_algorithm"] = algorithm_json(retargeting_algorithm_id, retargeting_algorithm_version);
  // decode() recognises a record by this text; a document without it is passed over as no record.
  meta["schema"] = kCalibrationRecordSchema;
  meta["source"] = source.text();
  meta["target"] = target.text();
  // The calibrator's data has a top-level key of its own, so its member names cannot collide with
  // those of the store.
  json::Value doc = json::Value::object({{"_metadata", std::move(meta)}, {"data", data}});
  auto text = yaml::write(doc);
  if (!text) return std::unexpected(Error::yaml(std::move(text.error().message)));
  return std::move(*text);
}

// Has three outcomes: a record, an empty optional for a readable document that is not of this
// schema, and an error for broken YAML or a faulty record. The checks run in a fixed order and
// stop at the first fault, so reordering them changes which error a record with several faults
// reports.
std::expected<std::optional<CalibrationRecord>, CalibrationStoreError> CalibrationRecord::decode(
    std::string_view text, const std::filesystem::path& record_file) {
  const auto none = std::optional<CalibrationRecord>();
  // A YAML document of this schema; any other document is no record.
  auto doc = yaml::read(text);
  if (!doc) return std::unexpected(Error::yaml(doc.error().message()));
  const json::Value* meta = json::find_member(*doc, "_metadata");
  // Up to the schema test a mismatch means a foreign document and gives an empty result. Once the
  // schema matches, a fault in a required member is an error.
  if (meta == nullptr || !meta->is_object()) return none;
  const json::Value* schema = json::find_member(*meta, "schema");
  if (schema == nullptr || !schema->is_string() ||
      schema->get_ref<const std::string&>() != kCalibrationRecordSchema) {
    return none;
  }
  // The algorithms and their versions.
  const json::Value* retargeting = json::find_member(*meta, "retargeting_algorithm");
  if (retargeting == nullptr || !retargeting->is_object()) {
    return std::unexpected(Error::invalid_record("retargeting_algorithm must be an object"));
  }
  const json::Value* calibration = json::find_member(*meta, "calibration_algorithm");
  if (calibration == nullptr || !calibration->is_object()) {
    return std::unexpected(Error::invalid_record("calibration_algorithm must be an object"));
  }
  // Versions are checked before the ids, so an algorithm with both a bad version and no id is
  // reported as InvalidVersion.
  auto retargeting_version = version_member(*retargeting);
  if (!retargeting_version) return std::unexpected(std::move(retargeting_version.error()));
  auto calibration_version = version_member(*calibration);
  if (!calibration_version) return std::unexpected(std::move(calibration_version.error()));
  // The package; one that is no mapping is no package.
  std::optional<std::string> package_id, package_version;
  if (const json::Value* package = json::find_member(*meta, "package");
      package != nullptr && package->is_object()) {
    // Within a mapping the members are held to the string-or-null rule, so a numeric id fails the
    // record, whereas a package that is a list is simply ignored.
    auto id = string_or_null(*package, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto version = string_or_null(*package, "version");
    if (!version) return std::unexpected(std::move(version.error()));
    package_id = std::move(*id);
    package_version = std::move(*version);
  }
  // The artifact's metadata, read but not yet checked.
  std::optional<CalibrationArtifactMetadata> artifact;
  // A missing member and the null that encode() writes both mean a record without an artifact.
  if (const json::Value* a = json::find_member(*meta, "artifact"); a != nullptr && !a->is_null()) {
    auto read = CalibrationArtifactMetadata::read(json::Node(*a));
    if (!read) return std::unexpected(Error::invalid_record(read.error().message()));
    artifact = std::move(*read);
  }
  // Source and target.
  const json::Value* source_text = json::find_member(*meta, "source");
  if (source_text == nullptr || !source_text->is_string()) {
    return std::unexpected(Error::invalid_record("source must be a string"));
  }
  // SourceId and TargetId apply their own rules to the text; their faults are passed on as
  // InvalidRecord.
  auto source = SourceId::create(source_text->get<std::string>());
  if (!source) return std::unexpected(Error::invalid_record(source.error().message()));
  const json::Value* target_text = json::find_member(*meta, "target");
  if (target_text == nullptr || !target_text->is_string()) {
    return std::unexpected(Error::invalid_record("target must be a string"));
  }
  auto target = TargetId::parse(target_text->get_ref<const std::string&>());
  if (!target) return std::unexpected(Error::invalid_record(target.error().message()));
  // The algorithm ids and the capture digest.
  auto retargeting_id = non_empty_string(*retargeting, "id");
  if (!retargeting_id) return std::unexpected(std::move(retargeting_id.error()));
  auto calibration_id = non_empty_string(*calibration, "id");
  if (!calibration_id) return std::unexpected(std::move(calibration_id.error()));
  auto capture_digest = string_or_null(*meta, "capture_payload_sha256");
  if (!capture_digest) return std::unexpected(std::move(capture_digest.error()));
  // The calibrator's data and metadata.
  const json::Value* data = json::find_member(*doc, "data");
  json::Object metadata;
  // Only a missing member leaves the map empty. A present one, null included, goes to read_map,
  // and its fault becomes InvalidRecord.
  if (const json::Value* m = json::find_member(*meta, "metadata"); m != nullptr) {
    auto map = json::read_map(json::Node(*m));
    if (!map) return std::unexpected(Error::invalid_record(map.error().message()));
    metadata = std::move(*map);
  }
  // The operator, the bone configuration, the record id and its time.
  auto operator_id = string_or_null(*meta, "operator_id");
  if (!operator_id) return std::unexpected(std::move(operator_id.error()));
  auto bone_source = string_or_null(*meta, "bone_config_source");
  if (!bone_source) return std::unexpected(std::move(bone_source.error()));
  auto bone_fingerprint = string_or_null(*meta, "bone_config_fingerprint");
  if (!bone_fingerprint) return std::unexpected(std::move(bone_fingerprint.error()));
  auto record_id = non_empty_string(*meta, "record_id");
  if (!record_id) return std::unexpected(std::move(record_id.error()));
  const json::Value* created_at = json::find_member(*meta, "created_at");
  // Any number is accepted, so a time written without a fraction is valid too; it is stored as a
  // double.
  if (created_at == nullptr || !created_at->is_number()) {
    return std::unexpected(Error::invalid_record("created_at must be a number"));
  }
  // Each expected value has been tested by now, so dereferencing and moving out of them is valid.
  // Designated initialisers must follow the declaration order of the members. A document without
  // "data" gets an empty object, so it reads the same as one that holds an empty mapping.
  CalibrationRecord record{
      .record_id = std::move(*record_id),
      .source = std::move(*source),
      .target = std::move(*target),
      .retargeting_algorithm_id = std::move(*retargeting_id),
      .retargeting_algorithm_version = std::move(*retargeting_version),
      .calibration_algorithm_id = std::move(*calibration_id),
      .calibration_algorithm_version = std::move(*calibration_version),
      .package_id = std::move(package_id),
      .package_version = std::move(package_version),
      .capture_payload_sha256 = std::move(*capture_digest),
      .operator_id = std::move(*operator_id),
      .bone_config_source = std::move(*bone_source),
      .bone_config_fingerprint = std::move(*bone_fingerprint),
      .created_at = created_at->get<double>(),
      .metadata = std::move(metadata),
      .artifact = std::move(artifact),
      .data = data != nullptr ? *data : json::Value::object(),
  };
  // A record lives in the folder named after its identity.
  const std::string identity = calibration_record_identity(record);
  // The identity is recomputed from the decoded fields, so editing, say, the target in the file
  // without renaming its folder is detected here. The folder name is the last component of the
  // parent: "/c/record-x/record.yaml" gives "record-x", and a bare "record.yaml" gives an empty
  // name and is refused.
  const std::string folder = record_file.parent_path().filename().string();
  if (folder.empty() || !text::is_valid_utf8(folder) || folder != identity) {
    return std::unexpected(Error::invalid_record("record identity directory must be " + identity));
  }
  // An artifact is trusted only once its file matches its metadata.
  if (record.artifact) {
    // Runs last because it is the only step that touches the disk, and it reads and hashes the
    // whole artifact. A failure discards the record even though its text was valid.
    if (auto verified = verify_calibration_artifact(record_file, *record.artifact); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
  }
  return std::optional<CalibrationRecord>(std::move(record));
}

}  // namespace movra::algorithms
