// Glove device and output selection.
#include "ffi/api/glove/selection.hpp"

#include <utility>

#include "core/errors/overloaded.hpp"
#include "core/errors/refusal.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "ffi-core/abi.hpp"
#include "ffi-core/feature_error_mapping.hpp"
#include "ffi/boundary/records.hpp"
#include "ffi/state/glove_runtime.hpp"
#include "glove/source/source.hpp"
#include "platform/invariant.hpp"

namespace movra::ffi {
namespace {

// Turns a caller's choice of glove or glove output into exactly one catalog entry, or into a
// structured refusal. The decoders validate the C selector records into borrowed text,
// from_selector makes a criterion of the device texts, and select_glove_device filters the
// catalog's glove entries with it. The resulting handle owns a copy of its entry, and
// select_output then applies the same one-match rule to that entry's outputs. Zero or several
// matches become error values carrying labels, which the two map functions at the end turn into
// FfiError.
constexpr std::string_view kBothGiven = "glove device selector accepts either name or side, not both";
constexpr std::string_view kBadSide = "glove device side must be left or right";

// The labels a message lists: as many as a refusal lists, then how many more.
std::string joined(const std::vector<std::string>& labels) {
  return joined_candidates(listed_candidates(labels));
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// One text field of a selector; `subject` is "glove device name", "glove
// device side" or "glove output name".
std::expected<std::optional<std::string_view>, FfiError> decode_selector_text(const FfiBytes& field,
                                                                              std::string_view subject) {
  // Three shapes of an empty field are kept apart: null with length 0 means omitted, non-null with
  // length 0 is refused here, and text made only of whitespace is refused further down. Every
  // other combination goes to abi_bytes.
  if (field.length == 0 && field.data == nullptr) return std::nullopt;
  if (field.length == 0) {
    return std::unexpected(
        FfiError::invalid_argument(std::string(subject) + " pointer must be null when omitted"));
  }
  auto bytes = abi_bytes(field.data, field.length);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // UTF-8 is checked before blankness because the trimming in is_blank works on Unicode whitespace
  // and needs well-formed text.
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(FfiError::invalid_argument(std::string(subject) + " must be UTF-8"));
  if (is_blank(*bytes))
    return std::unexpected(FfiError::invalid_argument(std::string(subject) + " must not be empty"));
  return *bytes;
}

bool is_side_text(std::string_view side) { return side == "left" || side == "right"; }

}  // namespace

std::expected<DecodedGloveDeviceSelector, FfiError> decode_glove_device_selector(
    const GloveDeviceSelector* selector) {
  if (auto checked = check_record(selector, "glove device selector", min_size::kGloveDeviceSelector);
      !checked)
    return std::unexpected(std::move(checked).error());
  // The fields are read from this local record, while the returned views refer to the text the
  // fields point at, so they outlive the local.
  const GloveDeviceSelector record = load_record(*selector);
  auto name = decode_selector_text(record.name, "glove device name");
  if (!name) return std::unexpected(std::move(name).error());
  auto side = decode_selector_text(record.side, "glove device side");
  if (!side) return std::unexpected(std::move(side).error());
  // Tested only after both fields decoded, so a malformed side is reported ahead of the conflict.
  // The conflict in turn comes before the side's value: name "a" with side "up" gives the
  // both-given message, not the left-or-right one.
  if (*name && *side) return std::unexpected(FfiError::invalid_argument(std::string(kBothGiven)));
  if (*side && !is_side_text(**side))
    return std::unexpected(FfiError::invalid_argument(std::string(kBadSide)));
  return DecodedGloveDeviceSelector{.name = *name, .side = *side};
}

std::expected<std::optional<std::string_view>, FfiError> decode_glove_output_selector(
    const GloveOutputSelector* selector) {
  if (auto checked = check_record(selector, "glove output selector", min_size::kGloveOutputSelector);
      !checked)
    return std::unexpected(std::move(checked).error());
  const GloveOutputSelector record = load_record(*selector);
  return decode_selector_text(record.name, "glove output name");
}

// Repeats the decoder's both-given and side checks, so the criterion holds the same rules for
// callers that pass texts directly. A blank name is accepted here and turned down later, in
// select_glove_device.
std::expected<GloveDeviceSelection, FfiError> GloveDeviceSelection::from_selector(
    std::optional<std::string_view> name, std::optional<std::string_view> side) {
  if (name && side) return std::unexpected(FfiError::invalid_argument(std::string(kBothGiven)));
  if (name) return by_name(std::string(*name));
  if (side) {
    if (!is_side_text(*side)) return std::unexpected(FfiError::invalid_argument(std::string(kBadSide)));
    return by_side(std::string(*side));
  }
  // Neither text given: the criterion accepts any entry, so the selection succeeds just when the
  // catalog lists a single glove.
  return unique();
}

std::string_view GloveDeviceSelection::kind_text() const noexcept {
  switch (kind_) {
    case Kind::Unique:
      return "unique";
    case Kind::Name:
      return "name";
    case Kind::Side:
      return "side";
  }
  // Reached only if kind_ holds a value outside the enumerators; each real kind returns inside the
  // switch.
  return "unique";
}

// Comparison is exact, with no trimming or case folding, and an entry lacking the compared field
// does not match. Dereferencing value_ is sound because the constructor is private and by_name and
// by_side both fill it; Unique returns before touching it.
bool GloveDeviceSelection::matches(const DeviceCatalogSource& entry) const {
  switch (kind_) {
    case Kind::Unique:
      return true;
    case Kind::Name:
      return entry.name && *entry.name == *value_;
    case Kind::Side:
      return entry.side && *entry.side == *value_;
  }
  return false;
}

// selection must be set for NotFound and Ambiguous, since both branches dereference it. EmptyName
// is the one kind that may leave it empty.
std::string GloveDeviceSelectionError::message() const {
  switch (kind) {
    case Kind::EmptyName:
      return "glove device name must not be empty";
    case Kind::NotFound:
      // A name gets its own wording with the bare escaped text. Other kinds show the wrapped
      // value: a missing left glove reads as matches side Some("left"), and a catalog without
      // gloves as matches unique None.
      if (selection->kind() == GloveDeviceSelection::Kind::Name) {
        return "no enabled glove device named " + bounded_escaped(*selection->value()) +
               "; configured names: " + joined(labels);
      }
      return "no enabled glove device matches " + std::string(selection->kind_text()) + " " +
             selector_value_text(selection->value()) + "; configured devices: " + joined(labels);
    case Kind::Ambiguous:
      return "multiple enabled glove devices match " + std::string(selection->kind_text()) + " " +
             selector_value_text(selection->value()) + "; candidates: " + joined(labels);
  }
  return {};
}

// Unlike the device error, an absent name is legal in the last two kinds: it means no output was
// named, and it prints as None.
std::string GloveOutputSelectionError::message() const {
  switch (kind) {
    case Kind::EmptyName:
      return "glove output name must not be empty";
    case Kind::NotFound:
      return "no configured glove output matches " + selector_value_text(name) +
             "; configured names: " + joined(labels);
    case Kind::Ambiguous:
      return "multiple configured glove outputs match " + selector_value_text(name) +
             "; candidates: " + joined(labels);
  }
  return {};
}

std::string glove_device_label(const DeviceCatalogSource& entry) {
  std::optional<std::string_view> side;
  if (entry.side) side = *entry.side;
  // The namespace is spelled out because plain glove_device_label would find this one-argument
  // function and hide the two-argument one outside ffi. The side view borrows from entry for the
  // length of the call.
  return movra::glove_device_label(entry.name, side);
}

std::string glove_output_label(const DeviceCatalogTarget& output) { return output_name_label(output.name); }

std::string output_name_label(const std::optional<std::string>& name) {
  return name ? bounded_escaped(*name) : std::string("<unnamed>");
}

std::string selector_value_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + bounded_quoted(*value) + ")";
}

// The details carry the caller's value in the bounded form its message
// quotes, so a huge name is not kept twice more.
FfiError selection_error(bool not_found, std::string message, std::string kind,
                         std::optional<std::string_view> selected, std::vector<std::string> candidates) {
  // Stays empty when the selection had no value, as with a unique device or an unnamed output; the
  // details then report a kind without a value.
  std::optional<std::string> value;
  if (selected) value = bounded_escaped(*selected);
  // The same limit joined applies to the message, so the structured list and the text name the
  // same number of candidates.
  candidates = listed_candidates(std::move(candidates));
  if (not_found) {
    return FfiError::NotFound{.message = std::move(message),
                              .selector_kind = std::move(kind),
                              .candidates = std::move(candidates),
                              .selector_value = std::move(value)};
  }
  return FfiError::Ambiguous{.message = std::move(message),
                             .selector_kind = std::move(kind),
                             .candidates = std::move(candidates),
                             .selector_value = std::move(value)};
}

SourceId GloveDeviceHandle::source_id() const {
  auto id = SourceId::create(device_.source_id);
  // An id that fails here means the catalog itself is broken, not that the caller erred, so it is
  // thrown instead of returned.
  if (!id) throw InvariantFailure("device catalog source ids are valid");
  return std::move(*id);
}

std::expected<DeviceCatalogTarget, GloveOutputSelectionFailure> GloveDeviceHandle::select_output(
    std::optional<std::string_view> name) const {
  // Checked first, so a domain that is not open is reported even when the name is blank as well.
  if (auto open = GloveRuntime::check_open(*runtime_); !open) return std::unexpected(std::move(open).error());
  // A default-constructed error already has kind EmptyName, so nothing needs filling in.
  if (name && is_blank(*name)) return std::unexpected(GloveOutputSelectionError{});
  // Pointers into device_.targets, which this const method does not change; the single match is
  // copied out on return.
  std::vector<const DeviceCatalogTarget*> matching;
  for (const DeviceCatalogTarget& output : device_.targets) {
    // Without a name every output matches, with or without a name of its own. For outputs "a" and
    // "b", asking for "b" leaves one match, asking for nothing leaves two and ends as Ambiguous,
    // and asking for "c" leaves none and ends as NotFound listing both.
    if (!name || (output.name && *output.name == *name)) matching.push_back(&output);
  }
  if (matching.size() == 1) return *matching.front();
  GloveOutputSelectionError error;
  if (name) error.name = std::string(*name);
  if (matching.empty()) {
    error.kind = GloveOutputSelectionError::Kind::NotFound;
    for (const DeviceCatalogTarget& output : device_.targets)
      error.labels.push_back(glove_output_label(output));
  } else {
    error.kind = GloveOutputSelectionError::Kind::Ambiguous;
    for (const DeviceCatalogTarget* output : matching) error.labels.push_back(glove_output_label(*output));
  }
  return std::unexpected(std::move(error));
}

std::expected<GloveDeviceHandle, GloveDeviceSelectionFailure> select_glove_device(
    const std::shared_ptr<SdkRuntime>& runtime, const GloveDeviceSelection& selection) {
  if (auto open = GloveRuntime::check_open(*runtime); !open) return std::unexpected(std::move(open).error());
  auto entries = GloveRuntime::list_sources(*runtime);
  if (!entries) return std::unexpected(std::move(entries).error());
  // Comes after the open check and the listing, so a failure of either takes precedence over a
  // blank name.
  if (selection.kind() == GloveDeviceSelection::Kind::Name && is_blank(*selection.value())) {
    return std::unexpected(GloveDeviceSelectionError{});
  }
  // These point into entries, which dies with this call; the handle therefore takes its own copy
  // of the entry, along with a share of the runtime.
  std::vector<const DeviceCatalogSource*> matching;
  for (const DeviceCatalogSource& entry : *entries) {
    if (selection.matches(entry)) matching.push_back(&entry);
  }
  // Two gloves with the same configured name both match, so they are refused as Ambiguous instead
  // of the first one winning.
  if (matching.size() == 1) return GloveDeviceHandle(*matching.front(), runtime);
  GloveDeviceSelectionError error;
  // Set before the kind is chosen, because both kinds below make message() and the mapping
  // dereference it.
  error.selection = selection;
  if (matching.empty()) {
    error.kind = GloveDeviceSelectionError::Kind::NotFound;
    // With nothing matched, all entries are listed to show what could have been asked for; the
    // other branch lists only the entries in conflict.
    for (const DeviceCatalogSource& entry : *entries) error.labels.push_back(glove_device_label(entry));
  } else {
    error.kind = GloveDeviceSelectionError::Kind::Ambiguous;
    for (const DeviceCatalogSource* entry : matching) error.labels.push_back(glove_device_label(*entry));
  }
  return std::unexpected(std::move(error));
}

FfiError map_device_selection_error(GloveDeviceSelectionFailure failure) {
  return std::visit(Overloaded{
                        [](GloveApiError&& error) { return map_feature_error(std::move(error)); },
                        [](GloveDeviceSelectionError&& error) -> FfiError {
                          // Built before the labels are moved out below, since the message lists
                          // them too.
                          std::string message = error.message();
                          // Has to return here: an EmptyName error carries no selection, and the
                          // call below dereferences it.
                          if (error.kind == GloveDeviceSelectionError::Kind::EmptyName) {
                            return FfiError::invalid_argument(std::move(message));
                          }
                          return selection_error(error.kind == GloveDeviceSelectionError::Kind::NotFound,
                                                 std::move(message),
                                                 std::string(error.selection->kind_text()),
                                                 error.selection->value(), std::move(error.labels));
                        },
                    },
                    std::move(failure));
}

FfiError map_output_selection_error(GloveOutputSelectionFailure failure) {
  return std::visit(Overloaded{
                        [](GloveApiError&& error) { return map_feature_error(std::move(error)); },
                        [](GloveOutputSelectionError&& error) -> FfiError {
                          std::string message = error.message();
                          if (error.kind == GloveOutputSelectionError::Kind::EmptyName) {
                            return FfiError::invalid_argument(std::move(message));
                          }
                          // The selector kind is "name" even when no name was given; the missing
                          // selector value is what tells the two cases apart.
                          return selection_error(error.kind == GloveOutputSelectionError::Kind::NotFound,
                                                 std::move(message), "name", error.name,
                                                 std::move(error.labels));
                        },
                    },
                    std::move(failure));
}

}  // namespace movra::ffi
