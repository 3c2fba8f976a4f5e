/*
 * Stores capture sets as JSON files, one for each combination of operator, source, side and plan
 * identity, and looks them up again. A save checks the set against its plan, hashes the compact
 * payload text, writes both in an envelope to a temporary file, reads that file back and then
 * renames it into place. The lookups list the folder, run each JSON file through the same envelope
 * reader and pass over what does not verify. Stores on one root share a mutex inside the process,
 * and a folder lock keeps the clean-up at opening apart from saves in other processes.
 */
#include "algorithms/capture/store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <mutex>
#include <set>

#include "core/digest/sha256.hpp"
#include "core/ids/text_rules.hpp"
#include "core/ids/uuid.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/whitespace.hpp"
#include "platform/folder_lock.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/fs.hpp"
#include "platform/own_folders.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;
using json::assign;
using json::FieldRule;
using json::Node;
using json::Read;
using json::RecordShape;
using json::UnknownMembers;

constexpr std::string_view kPoisoned = "capture store lock poisoned";

// Writes the payload both for hashing and for the file, so the two texts can differ in white space
// but not in member order or number form. If they did, the read-back in save would end in a digest
// mismatch. The set's own payload_sha256 is not written, as it is the hash of this text.
void write_set(json::TextWriter& w, const CaptureSet& set) {
  w.begin_object();
  w.key("operator_id").string(set.operator_id);
  w.key("source_id").string(set.source_id);
  w.key("side").string(set.side);
  w.key("created_at").number(set.created_at);
  w.key("requirements").begin_array();
  for (const CaptureSetRequirement& r : set.requirements) {
    w.begin_object();
    w.key("stage_id").string(r.stage_id);
    w.key("required_sample_count").number(r.required_sample_count);
    w.key("optional").boolean(r.optional);
    w.end_object();
  }
  w.end_array();
  w.key("stage_samples").begin_array();
  for (const CaptureStageSample& sample : set.stage_samples) {
    w.begin_object();
    w.key("stage_id").string(sample.stage_id);
    w.key("frames").begin_array();
    for (const CaptureFrame& frame : sample.frames) {
      w.begin_object();
      w.key("payload").value(frame.payload);
      w.key("timestamp").number(frame.timestamp);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// The digest has to be that of the set's payload_text. The file is laid out with white space while
// the hash was taken without it, which is why the reader strips the payload first: "side": "left"
// is hashed as "side":"left".
std::string envelope_text(const CaptureSet& set, const std::string& digest) {
  json::TextWriter w(json::TextWriter::Layout::Pretty);
  w.begin_object();
  w.key("format_version").number(std::uint64_t{1});
  w.key("payload_sha256").string(digest);
  w.key("payload");
  write_set(w, set);
  w.end_object();
  return w.take();
}

// The payload text as its writer hashed it: white space outside string
// literals dropped, everything else copied.
std::string strip_outside_strings(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  bool escaped = false;
  for (const char c : raw) {
    if (in_string) {
      out += c;
      // An escaped character never ends the string. In "a\" b" the quote after the backslash is
      // copied and the string goes on, so the space before b is kept; in "\\" the second backslash
      // uses up the escape and the next quote closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (text::is_json_whitespace(c)) continue;
    out += c;
    if (c == '"') in_string = true;
  }
  return out;
}

// A read error is passed on as it is; a number that reads but is infinite or NaN becomes an error
// made from this node.
Read<double> read_finite(const Node& node) {
  auto number = json::read_f64(node);
  if (!number) return number;
  if (!std::isfinite(*number)) return std::unexpected(node.invalid_value("a finite number"));
  return number;
}

// The rule takes the text and returns either the text to keep or an error, whose message is turned
// into an error of this node. What the rule returns is stored, not the string that was read.
template <class Rule>
Read<std::string> read_segment(const Node& node, Rule rule) {
  auto text = json::read_string(node);
  if (!text) return text;
  auto checked = rule(std::move(*text));
  if (!checked) return std::unexpected(node.custom(checked.error().message()));
  return std::move(*checked);
}

// A member's position in this table is the index the reading lambda receives, so the table and the
// branches on i must be changed together. The same holds for the other field tables below.
constexpr FieldRule kFrameFields[] = {{"payload", true}, {"timestamp", true}};
// Members the table does not name are skipped, not refused. They still count in the digest, which
// is taken over the raw payload text.
constexpr RecordShape kFrameShape{"struct CaptureFrame", kFrameFields, UnknownMembers::Skip, false, ""};

Read<CaptureFrame> read_frame(const Node& node) {
  CaptureFrame frame;
  auto r = json::read_record(node, kFrameShape, [&](std::size_t i, const Node& v) -> Read<void> {
    // A payload may be any JSON value, so no reader checks it. The move relies on the document in
    // read_capture_envelope being a non-const local: casting const away from a truly const object
    // and moving out of it would be undefined.
    if (i == 0) {
      // The document is this reader's own and is dropped after the read, so
      // the payload moves out of it instead of being copied: copying every
      // frame's tree was most of a find's cost. Positions are by index, so
      // later faults are still placed.
      frame.payload = std::move(const_cast<json::Value&>(v.value()));
      return {};
    }
    return assign(frame.timestamp, read_finite(v));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return frame;
}

constexpr FieldRule kSampleFields[] = {{"stage_id", true}, {"frames", true}};
constexpr RecordShape kSampleShape{"struct CaptureStageSample", kSampleFields, UnknownMembers::Skip, false,
                                   ""};

// Checks the form alone. Whether the frames are enough needs the requirements, so that is left to
// CaptureSet::validate.
Read<CaptureStageSample> read_sample(const Node& node) {
  CaptureStageSample sample;
  auto r = json::read_record(node, kSampleShape, [&](std::size_t i, const Node& v) -> Read<void> {
    if (i == 0) return assign(sample.stage_id, json::read_string(v));
    return assign(sample.frames, json::read_list(v, read_frame));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return sample;
}

constexpr FieldRule kRequirementFields[] = {
    {"stage_id", true}, {"required_sample_count", true}, {"optional", true}};
constexpr RecordShape kRequirementShape{"struct CaptureSetRequirement", kRequirementFields,
                                        UnknownMembers::Skip, false, ""};

Read<CaptureSetRequirement> read_requirement(const Node& node) {
  CaptureSetRequirement requirement;
  auto r = json::read_record(node, kRequirementShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(requirement.stage_id, json::read_string(v));
      case 1:
        return assign(requirement.required_sample_count, json::read_u64(v));
      // Stands for index 2, optional. A field added to the table would also land here until it
      // gets a case of its own.
      default:
        return assign(requirement.optional, json::read_bool(v));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return requirement;
}

constexpr FieldRule kSetFields[] = {{"operator_id", true}, {"source_id", true},    {"side", true},
                                    {"created_at", true},  {"requirements", true}, {"stage_samples", true}};
constexpr RecordShape kSetShape{"struct CaptureSet", kSetFields, UnknownMembers::Skip, false, ""};

// Source and side pass through their text rules while being read; the operator is taken as any
// string here, and validate later refuses a blank one.
Read<CaptureSet> read_set(const Node& node) {
  CaptureSet set;
  auto r = json::read_record(node, kSetShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(set.operator_id, json::read_string(v));
      case 1:
        return assign(set.source_id, read_segment(v, parse_identifier_segment));
      case 2:
        return assign(set.side, read_segment(v, parse_target_segment));
      case 3:
        return assign(set.created_at, read_finite(v));
      case 4:
        return assign(set.requirements, json::read_list(v, read_requirement));
      default:
        return assign(set.stage_samples, json::read_list(v, read_sample));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return set;
}

constexpr FieldRule kEnvelopeFields[] = {
    {"format_version", true}, {"payload_sha256", true}, {"payload", true}};
constexpr RecordShape kEnvelopeShape{"struct RawEnvelope", kEnvelopeFields, UnknownMembers::Skip, false, ""};

CaptureStoreError io_error(const platform::IoError& error) { return CaptureStoreError::io(error.message()); }

// Each folder made on the way is flushed into its parent: a set saved in a
// folder that never reached the disk would vanish with it.
std::optional<CaptureStoreError> make_directories(const fs::path& root) {
  // An empty result means success, so callers treat a value as the failure.
  if (auto made = platform::create_durable_directory_tree(root); !made) return io_error(made.error());
  return std::nullopt;
}

bool json_extension(const std::string& name) { return fs::path(name).extension() == ".json"; }

// A save's temporary file: "." + "capture-<64 hex>.json" + "." + 32 hex + ".tmp".
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view prefix = ".capture-";
  constexpr std::string_view middle = ".json.";
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t kToken = 32;
  // The full length is 9 + 64 + 6 + 32 + 4 = 115 characters. Checking it first keeps the fixed
  // offsets below within the name.
  if (name.size() != prefix.size() + 64 + middle.size() + kToken + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
      name.substr(prefix.size() + 64, middle.size()) != middle)
    return false;
  // The token starts at 9 + 64 + 6 = 79. Each part is checked because a match here leads to the
  // file being deleted.
  const std::string_view token = name.substr(prefix.size() + 64 + middle.size(), kToken);
  return digest::is_sha256_hex(name.substr(prefix.size(), 64), true) &&
         std::ranges::all_of(token, text::is_ascii_lower_hex_digit);
}

// Removes the temporary files that interrupted saves left in `root`, once no
// save runs in any process (each holds the saves lock from its temporary
// file's creation to its end), so none of them is still being written.
// Quiet: what cannot be removed now is left for a later opening.
void remove_leftover_temporaries(platform::FolderLock& lock) {
  auto entries = platform::list_directory(lock.folder());
  if (!entries) return;
  std::vector<std::string> leftovers;
  for (const platform::DirectoryEntry& entry : *entries) {
    // The kind is checked as well as the name, so a folder with a matching name is left alone.
    if (entry.kind == platform::EntryKind::File && is_temporary_name(entry.name))
      leftovers.push_back(entry.name);
  }
  (void)lock.remove_what_dead_saves_left(leftovers);
}

// What orders the stored sets that passed every check.
struct Candidate {
  std::string name;
  // True for the file whose name belongs to the requested plan identity; other files can still
  // match by their contents.
  bool expected = false;
  double created_at = 0;
};

}  // namespace

std::string CaptureStoreError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "capture store I/O failed: " + detail_;
    case Kind::Json:
      return "capture store JSON failed: " + detail_;
    case Kind::Invalid:
      return "invalid capture set: " + detail_;
  }
  // Reached by a kind that none of the cases names.
  return detail_;
}

// Returns the first fault found, or nothing when the set holds together. It compares the set with
// its own requirements; validate_against_plan adds the comparison with a plan.
std::optional<std::string> CaptureSet::validate() const {
  if (trim_unicode_whitespace(operator_id).empty() || !std::isfinite(created_at)) {
    return "capture set metadata is incomplete";
  }
  // The keys are views into the requirements' own ids and the values point at them, so the map
  // copies nothing and must not outlive this call.
  std::map<std::string_view, const CaptureSetRequirement*> required;
  for (const CaptureSetRequirement& r : requirements) {
    if (!required.try_emplace(r.stage_id, &r).second) return "capture plan contains duplicate stages";
  }
  std::set<std::string_view> seen;
  for (const CaptureStageSample& sample : stage_samples) {
    const auto found = required.find(sample.stage_id);
    if (found == required.end())
      return "capture set contains unknown stage " + bounded_escaped(sample.stage_id);
    if (!seen.insert(sample.stage_id).second)
      return "capture set contains duplicate stage " + bounded_escaped(sample.stage_id);
    // More frames than required are fine, fewer are not: with 2 required, 3 pass and 1 is refused.
    // This also holds for an optional stage, as the flag excuses a missing sample but not a short
    // one.
    if (sample.frames.size() < found->second->required_sample_count) {
      return "capture stage " + bounded_escaped(sample.stage_id) + " has " +
             std::to_string(sample.frames.size()) + " frames, requires " +
             std::to_string(found->second->required_sample_count);
    }
    for (const CaptureFrame& frame : sample.frames) {
      if (!std::isfinite(frame.timestamp))
        return "capture stage " + bounded_escaped(sample.stage_id) + " has a non-finite timestamp";
    }
  }
  // The loop above sees the samples that are present, so a required stage without one has to be
  // looked for from the requirements' side.
  for (const CaptureSetRequirement& r : requirements) {
    if (!r.optional && !seen.contains(r.stage_id))
      return "capture set is missing required stage " + bounded_escaped(r.stage_id);
  }
  return std::nullopt;
}

std::optional<std::string> CaptureSet::validate_against_plan(
    const std::vector<CaptureStagePlan>& stages) const {
  if (auto broken = validate()) return broken;
  // The comparison goes pair by pair, so the same stages in another order do not match. The prompt
  // is left out because a set does not store it.
  const bool same = std::ranges::equal(requirements, stages, [](const auto& r, const auto& s) {
    return r.stage_id == s.stage_id && r.required_sample_count == s.required_sample_count &&
           r.optional == s.optional;
  });
  if (!same) return "capture set does not match the supplied plan";
  return std::nullopt;
}

// The default layout must put no white space outside strings, as the reader hashes the payload
// with that white space removed and has to arrive at the same text.
std::string CaptureSet::payload_text() const {
  json::TextWriter w;
  write_set(w, *this);
  return w.take();
}

// The same four values give the same name, so a repeated save replaces its earlier file. Changing
// the order or the prefix would give new names: sets already stored would still be found by their
// contents, but no longer as the expected file, and a new save would not replace them.
fs::path capture_file_path(const fs::path& root, std::string_view operator_id, std::string_view source_id,
                           std::string_view side, std::string_view plan_identity) {
  digest::Sha256 hash;
  // Each item is preceded by its length, so that where one ends is part of the hash. Without it
  // "ab" then "c" would hash like "a" then "bc".
  for (const std::string_view item : {operator_id, source_id, side, plan_identity}) {
    std::uint64_t length = item.size();
    unsigned char prefix[8];
    // Fills the 8 bytes from the end, high byte first, the same on every machine: length 300 gives
    // 0x2C in prefix[7], 0x01 in prefix[6] and zeros before them.
    for (int i = 7; i >= 0; --i) {
      prefix[i] = static_cast<unsigned char>(length & 0xFF);
      length >>= 8;
    }
    hash.update(std::string_view(reinterpret_cast<const char*>(prefix), sizeof prefix));
    hash.update(item);
  }
  return root / ("capture-" + hash.finish_hex() + ".json");
}

// Goes from the outside in: JSON, envelope members, version, digest, then the set. A set returned
// from here is well-formed and matches its digest, but its stages and counts are unchecked, so the
// callers run validate or validate_against_plan on it.
std::expected<RawEnvelope, CaptureStoreError> read_capture_envelope(std::string_view bytes) {
  auto doc = json::parse_with_locations(bytes);
  if (!doc) return std::unexpected(CaptureStoreError::json(doc.error().message()));
  const Node root(*doc);
  std::uint32_t format_version = 0;
  RawEnvelope envelope;
  auto read = json::read_record(root, kEnvelopeShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(format_version, json::read_u32(v));
      case 1:
        return assign(envelope.payload_sha256, json::read_string(v));
      default:
        // Just the type is checked at this point. The contents wait until version and digest have
        // passed, so a file of another version is reported as that and not as a malformed set.
        if (!v->is_object()) return std::unexpected(v.invalid_type("struct CaptureSet"));
        return {};
    }
  });
  if (!read) return std::unexpected(CaptureStoreError::json(read.error().message()));
  if (format_version != 1) {
    return std::unexpected(
        CaptureStoreError::invalid("unsupported capture format version " + std::to_string(format_version)));
  }
  // The digest covers the payload's own stretch of the input bytes, not a text written again from
  // the parsed tree, so number spelling and member order count exactly as stored.
  const auto payload_at = doc->locations->member(json::Locations::kRoot, "payload");
  const std::string digest =
      digest::sha256_hex(strip_outside_strings(doc->locations->raw_text(bytes, payload_at)));
  if (digest != envelope.payload_sha256) {
    return std::unexpected(CaptureStoreError::invalid("capture payload digest mismatch"));
  }
  const json::Value& payload = *json::find_member(doc->value, "payload");
  // Reading moves the frame payloads out of doc, so nothing may use them there afterwards.
  auto set = read_set(root.member("payload", payload));
  if (!set) return std::unexpected(CaptureStoreError::json(set.error().message()));
  // The digest stays in the envelope's field; the set's payload_sha256 is not filled in here.
  envelope.set = std::move(*set);
  return envelope;
}

// Gives every store on one root in this process the same mutex, so their saves and lookups exclude
// each other. The registry holds weak pointers: a mutex lives as long as some store keeps it, and
// a later opening makes a new one.
std::shared_ptr<platform::PoisonMutex> capture_store_root_lock(const fs::path& root) {
  static std::mutex registry_lock;
  static std::map<fs::path, std::weak_ptr<platform::PoisonMutex>> registry;
  // Normalising works on the text alone: a/./b and a/b share a mutex, while a link to the folder
  // or a relative spelling of an absolute path gets its own.
  const fs::path key = root.lexically_normal();
  const std::lock_guard held(registry_lock);
  // A root not seen before gets an empty entry here, whose lock yields null just as an expired one
  // does, so both cases go on to make a new mutex.
  std::weak_ptr<platform::PoisonMutex>& entry = registry[key];
  if (auto alive = entry.lock()) return alive;
  auto fresh = std::make_shared<platform::PoisonMutex>();
  entry = fresh;
  return fresh;
}

// Carries K4 (docs/stores.md).
std::expected<CaptureStore, CaptureStoreError> CaptureStore::open(fs::path root, WarningSink warnings) {
  auto lock = capture_store_root_lock(root);
  if (auto failed = make_directories(root)) return std::unexpected(std::move(*failed));
  {
    // save takes the same mutex, so no save of this process is under way while leftovers are
    // removed.
    const auto held = lock->lock(kPoisoned);
    // A lock file that is a link or no regular file is refused here, before
    // any save meets it; one that cannot be opened (a data home this process
    // may only read) only leaves the leftovers for another opening.
    auto folder_lock = platform::FolderLock::open(root);
    if (!folder_lock && folder_lock.error().kind == platform::LockError::Kind::NotRegularFile)
      return std::unexpected(CaptureStoreError::io(folder_lock.error().message()));
    if (folder_lock && folder_lock->writable()) remove_leftover_temporaries(*folder_lock);
  }
  // The mutex has been released with the block above. Keeping the shared pointer in the store is
  // what lets later openings of this root find the same mutex.
  return CaptureStore(std::move(root), std::move(lock), std::move(warnings));
}

// Carries L5, K1, K3, K5 and F3 (docs/stores.md).
std::expected<std::shared_ptr<const CaptureSet>, CaptureStoreError> CaptureStore::save(
    const CapturePlan& plan, CaptureSet set) const {
  // Comes before any lock or folder is touched, so a set that does not fit its plan leaves the
  // disk as it was.
  if (auto broken = set.validate_against_plan(plan.stages)) {
    return std::unexpected(CaptureStoreError::invalid(std::move(*broken)));
  }
  const auto held = lock_->lock(kPoisoned);
  // Repeated although open did it, so that a folder removed since then is made again.
  if (auto failed = make_directories(root_)) return std::unexpected(std::move(*failed));
  // Held until the temporary file is renamed or removed, so that no other
  // process's opening takes it for a crashed save's. Where the file system
  // keeps no locks the save goes on uncoordinated, as the store warns once.
  auto folder_lock = platform::FolderLock::open(root_);
  if (!folder_lock) return std::unexpected(CaptureStoreError::io(folder_lock.error().message()));
  std::optional<platform::FolderLock::Hold> saving;
  // The lock is taken in shared mode, so saves in several processes can run side by side.
  if (auto held = folder_lock->lock_saves_shared()) {
    // Moved to the outer variable because the inner one ends with this if, and the hold has to
    // last until the function returns.
    saving = std::move(*held);
  } else if (held.error().kind == platform::LockError::Kind::Unsupported) {
    uncoordinated_.tell(held.error(), warnings_);
  } else {
    return std::unexpected(CaptureStoreError::io(held.error().message()));
  }
  const fs::path target = capture_file_path(root_, set.operator_id, set.source_id, set.side, plan.identity);
  auto token = ids::random_uuid_hex();
  if (!token) return std::unexpected(io_error(token.error()));
  // Hashed from the compact text before the envelope is built, as the envelope carries the digest
  // ahead of the payload.
  const std::string digest = digest::sha256_hex(set.payload_text());
  const std::string text = envelope_text(set, digest);

  // Whatever the read-back finds wrong, the rename does not happen.
  std::optional<CaptureStoreError> refusal;
  platform::AtomicReplaceOptions options;
  // The name has to keep the form is_temporary_name accepts, or a file left by a crash would not
  // be recognised at the next opening. The random token keeps two saves of the same target from
  // sharing one temporary file.
  options.temporary_path = root_ / ("." + target.filename().string() + "." + *token + ".tmp");
  options.check_before_rename = [&](const fs::path& temporary) {
    auto bytes = platform::read_whole_file_no_follow(temporary);
    if (!bytes) {
      refusal = io_error(bytes.error());
      return false;
    }
    // The same reader serves the lookups, so a file they could not parse or verify is not renamed
    // into place.
    auto read = read_capture_envelope(*bytes);
    if (!read) {
      refusal = std::move(read.error());
      return false;
    }
    if (auto broken = read->set.validate_against_plan(plan.stages)) {
      refusal = CaptureStoreError::invalid(std::move(*broken));
      return false;
    }
    // created_at, the requirements and the frames are not compared one by one: the reader has
    // matched the stored digest to the payload text, so an equal digest covers them.
    if (read->set.operator_id != set.operator_id || read->set.source_id != set.source_id ||
        read->set.side != set.side || read->payload_sha256 != digest) {
      refusal = CaptureStoreError::invalid("staged capture metadata changed during serialization");
      return false;
    }
    return true;
  };
  // The folder is flushed after the rename (the default), so a set reported
  // saved survives a power loss.
  auto replaced = platform::atomic_replace_file(target, text, options);
  if (!replaced) {
    // A false answer from the check also ends up here as a failed replace, and refusal holds its
    // actual cause, so it goes before the general I/O error.
    if (refusal) return std::unexpected(std::move(*refusal));
    return std::unexpected(io_error(replaced.error()));
  }
  // The rename has already happened, so a failed folder flush is passed to the warning sink and
  // the save still counts as done.
  if (replaced->warning && warnings_) {
    warnings_("capture store saved " + target.filename().string() +
              " but could not flush its folder: " + replaced->warning->message());
  }
  // Set after the text was written; the returned set then carries the digest that contains_payload
  // can be asked for.
  set.payload_sha256 = digest;
  return std::make_shared<const CaptureSet>(std::move(set));
}

// Carries K2 (docs/stores.md).
std::expected<std::map<std::string, CaptureStageSample>, CaptureStoreError> CaptureStore::find(
    std::string_view operator_id, std::string_view source_id, std::string_view side,
    const CapturePlan& plan) const {
  const auto held = lock_->lock(kPoisoned);
  std::map<std::string, CaptureStageSample> found;
  // A root that is absent and one whose kind cannot be determined both give an empty result, not
  // an error.
  if (!platform::entry_kind_if_present(root_, platform::LinkRule::NoFollow).value_or(std::nullopt))
    return found;
  const std::string expected =
      capture_file_path(root_, operator_id, source_id, side, plan.identity).filename().string();
  auto entries = platform::list_directory(root_);
  if (!entries) return std::unexpected(io_error(entries.error()));

  // For each plan stage, the best candidate so far that offers it. The
  // first candidate in the order (expected name, larger created_at, name
  // descending) with a fitting sample supplies a stage, which is the best
  // one offering it: so only one sample per stage is held, never every
  // stored set at once.
  struct Best {
    Candidate key;
    std::vector<CaptureFrame> frames;
  };
  // With the wanted name a file created at 5 beats another created at 9; between two other files
  // the one from 9 wins; at equal times the greater name does. Names within a folder differ, so no
  // two candidates tie and the listing order does not affect the result.
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.expected != b.expected) return a.expected;
    if (const auto order = std::strong_order(a.created_at, b.created_at); order != 0) return order > 0;
    return a.name > b.name;
  };
  // Runs parallel to plan.stages; an empty entry means that no stored set has offered that stage
  // yet.
  std::vector<std::optional<Best>> best(plan.stages.size());
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::File || !json_extension(entry.name)) continue;
    auto bytes = platform::read_whole_file_no_follow(root_ / entry.name);
    if (!bytes) {
      if (bytes.error().code == ENOENT) continue;  // removed since the listing
      // Any other read failure ends the whole search, whereas contains_payload skips such a file.
      return std::unexpected(io_error(bytes.error()));
    }
    auto envelope = read_capture_envelope(*bytes);
    // A file that is damaged, of another version or inconsistent is passed over, so it does not
    // hide the good ones.
    if (!envelope || envelope->set.validate()) continue;
    CaptureSet& set = envelope->set;
    // The contents decide, not the file name, so a set saved under another plan can still supply
    // stages to this one.
    if (set.operator_id != operator_id || set.source_id != source_id || set.side != side) continue;
    const Candidate candidate{entry.name, entry.name == expected, set.created_at};
    for (std::size_t i = 0; i < plan.stages.size(); ++i) {
      const CaptureStagePlan& stage = plan.stages[i];
      // Stages are judged one by one, so the result may combine samples from several files. A
      // candidate that ranks behind the current pick is dropped before its samples are searched.
      if (best[i] && !before(candidate, best[i]->key)) continue;
      // The count is the one this plan asks for, not the one stored with the set, so a sample that
      // was complete for its own plan can be too short here.
      const auto sample = std::ranges::find_if(set.stage_samples, [&](const CaptureStageSample& s) {
        return s.stage_id == stage.stage_id && s.frames.size() >= stage.required_sample_count;
      });
      if (sample == set.stage_samples.end()) continue;
      // Takes the first required_sample_count frames: 3 stored with 2 required gives the first 2.
      // The size check above keeps the end within the list. The frames are moved, so a second plan
      // entry with the same id would get moved-from ones, but the first entry's pick is the one
      // kept below.
      std::vector<CaptureFrame> frames(
          std::make_move_iterator(sample->frames.begin()),
          std::make_move_iterator(sample->frames.begin() +
                                  static_cast<std::ptrdiff_t>(stage.required_sample_count)));
      best[i] = Best{candidate, std::move(frames)};
    }
  }
  for (std::size_t i = 0; i < plan.stages.size(); ++i) {
    // A stage that no stored set could supply gets no key, so callers must expect ids of the plan
    // to be absent.
    if (!best[i]) continue;
    // A plan naming one stage twice takes the first entry's pick.
    found.try_emplace(plan.stages[i].stage_id,
                      CaptureStageSample{plan.stages[i].stage_id, std::move(best[i]->frames)});
  }
  return found;
}

// Carries K2 (docs/stores.md).
std::expected<bool, CaptureStoreError> CaptureStore::contains_payload(std::string_view payload_sha256) const {
  // Looks at every stored set, whatever its operator, source, side or plan.
  const auto held = lock_->lock(kPoisoned);
  if (!platform::entry_kind_if_present(root_, platform::LinkRule::NoFollow).value_or(std::nullopt))
    return false;
  auto entries = platform::list_directory(root_);
  if (!entries) return std::unexpected(io_error(entries.error()));
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::File || !json_extension(entry.name)) continue;
    auto bytes = platform::read_whole_file_no_follow(root_ / entry.name);
    // An unreadable file is skipped, so false means that no file that could be read and verified
    // has this digest.
    if (!bytes) continue;
    auto envelope = read_capture_envelope(*bytes);
    if (!envelope || envelope->set.validate()) continue;
    // The reader has matched this digest to the payload text, so a hit means the content itself is
    // stored, not just a file that claims the digest.
    if (envelope->payload_sha256 == payload_sha256) return true;
  }
  return false;
}

}  // namespace movra::algorithms
