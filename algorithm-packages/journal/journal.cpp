/*
 * Turns a batch journal into JSON text and back, and guards it with a checksum. Writing recomputes
 * the checksum from the payload members, stores it in the caller's journal, encodes the whole and
 * hands the text to an atomic write. Reading opens the file through a folder cursor, decodes the
 * JSON, then checks the format version, the checksum and the digests in that order. Both
 * directions share the name tables and the payload writer, so a change to either affects journals
 * already on disk.
 */
#include "algorithm-packages/journal/journal.hpp"

#include <array>

#include "algorithm-packages/atomic/atomic_write.hpp"
#include "core/digest/sha256.hpp"
#include "core/json/record.hpp"
#include "core/json/u128.hpp"
#include "core/json/writer.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using json::assign;
using json::FieldRule;
using json::Node;
using json::Read;
using json::RecordShape;
using json::UnknownMembers;

// Indexed by the enum's numeric value in to_text, and the index found while reading is cast back
// to the enum, so the order here must match TransactionState: promoting sits at 1 both ways.
constexpr std::array<std::string_view, 3> kStateNames = {"preparing", "promoting", "catalog_committed"};
constexpr std::array<std::string_view, 2> kDispositionNames = {"reused", "created"};

// Decode errors name the document "struct TransactionWire": recovery reports
// these texts, so they are fixed whatever the C++ names are.
constexpr FieldRule kJournalFields[] = {{"format_version", true}, {"payload_sha256", true},
                                        {"batch_id", true},       {"state", true},
                                        {"objects", true},        {"retired", false}};
// A field's position in the table is the index read_journal switches on: format_version is 0 and
// retired is 5. The two must be changed together.
constexpr RecordShape kJournalShape{"struct TransactionWire", kJournalFields, UnknownMembers::Skip, true,
                                    "struct TransactionWire with 6 elements"};
constexpr FieldRule kObjectFields[] = {{"digest", true}, {"disposition", true}};
constexpr RecordShape kObjectShape{"struct TransactionObject", kObjectFields, UnknownMembers::Skip, true,
                                   "struct TransactionObject with 2 elements"};

AlgorithmPackageError inconsistent(std::string message) {
  return {AlgorithmPackageErrorKind::CatalogInconsistent, std::move(message)};
}

// Writes the part that the checksum covers. Hashing and encoding both call this, so they agree on
// members and order; payload_sha256 stays out because a hash cannot include itself.
void write_payload_members(json::TextWriter& w, const TransactionJournal& journal) {
  w.key("batch_id").string(journal.batch_id);
  w.key("state").string(to_text(journal.state));
  w.key("objects").begin_array();
  for (const auto& object : journal.objects) {
    w.begin_object()
        .key("digest")
        .string(object.digest)
        .key("disposition")
        .string(to_text(object.disposition));
    w.end_object();
  }
  w.end_array();
  // Leaving out an empty list makes a journal without the member and one with "retired": [] hash
  // alike.
  if (!journal.retired.empty()) {
    w.key("retired").begin_array();
    for (const auto& record : journal.retired) write_catalog_record(w, record);
    w.end_array();
  }
}

Read<TransactionObject> read_object(const Node& node) {
  TransactionObject object;
  auto r = json::read_record(node, kObjectShape, [&](std::size_t i, const Node& v) -> Read<void> {
    if (i == 0) return assign(object.digest, json::read_string(v));
    // Index 1, the other field of kObjectShape. The position of the matched name becomes the enum
    // value, so "created" at 1 gives Created.
    auto index = json::read_variant(v, kDispositionNames, "enum ObjectDisposition");
    if (!index) return std::unexpected(std::move(index.error()));
    object.disposition = static_cast<ObjectDisposition>(*index);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return object;
}

Read<TransactionJournal> read_journal(const Node& node, const json::SourceText& source) {
  TransactionJournal journal;
  auto r = json::read_record(node, kJournalShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(journal.format_version, json::read_u32(v));
      case 1:
        return assign(journal.payload_sha256, json::read_string(v));
      case 2:
        return assign(journal.batch_id, json::read_string(v));
      case 3: {
        auto index = json::read_variant(v, kStateNames, "enum TransactionState");
        if (!index) return std::unexpected(std::move(index.error()));
        journal.state = static_cast<TransactionState>(*index);
        return {};
      }
      case 4:
        return assign(journal.objects, json::read_list(v, read_object));
      default:
        // Index 5. The field is optional, so a file without it leaves the vector empty. The lambda
        // is there to pass source along, which read_object does not need.
        return assign(journal.retired,
                      json::read_list(v, [&](const Node& n) { return read_catalog_record(n, source); }));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return journal;
}

// Sixty-four hex digits hold no separator and no dots, so the digest stays a single folder name
// when joined to a path; "../x" is refused.
bool names_one_object(std::string_view digest) { return digest::is_sha256_hex(digest, false); }

}  // namespace

std::string_view to_text(TransactionState state) noexcept {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::string_view to_text(ObjectDisposition disposition) noexcept {
  return kDispositionNames[static_cast<std::size_t>(disposition)];
}

std::expected<TransactionJournal, AlgorithmPackageError> TransactionJournal::create(std::string batch_id) {
  TransactionJournal journal;
  journal.batch_id = std::move(batch_id);
  // Computed at once, so a fresh journal already carries the checksum that decoding would demand.
  auto checksum = transaction_checksum(journal);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  journal.payload_sha256 = std::move(*checksum);
  return journal;
}

std::expected<std::string, AlgorithmPackageError> transaction_checksum(const TransactionJournal& journal) {
  // The compact layout is independent of the indented file, so changing the file's whitespace does
  // not change the hash.
  json::TextWriter w(json::TextWriter::Layout::Compact);
  w.begin_object();
  write_payload_members(w, journal);
  w.end_object();
  return "sha256:" + digest::sha256_hex(w.text());
}

std::expected<std::string, AlgorithmPackageError> encode_transaction(const TransactionJournal& journal) {
  json::TextWriter w(json::TextWriter::Layout::Pretty);
  w.begin_object();
  w.key("format_version").number(static_cast<std::uint64_t>(journal.format_version));
  // Written as it stands: a caller that changed the payload must refresh the checksum first, as
  // checked_transaction_text does.
  w.key("payload_sha256").string(journal.payload_sha256);
  write_payload_members(w, journal);
  w.end_object();
  return w.take();
}

namespace {

// The journal's text with its checksum recomputed and stored first.
std::expected<std::string, AlgorithmPackageError> checked_transaction_text(TransactionJournal& journal) {
  auto checksum = transaction_checksum(journal);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  journal.payload_sha256 = std::move(*checksum);
  return encode_transaction(journal);
}

}  // namespace

// Carries P1 (docs/stores.md).
std::expected<void, AlgorithmPackageError> write_transaction(TransactionJournal& journal,
                                                             const fs::path& staging_dir) {
  // The journal passed in is updated before the write, so it holds the new checksum even when the
  // write fails.
  auto text = checked_transaction_text(journal);
  if (!text) return std::unexpected(std::move(text.error()));
  auto written = atomic_write(staging_dir / kTransactionFile, *text);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Carries P1 and P14 (docs/stores.md).
std::expected<void, AlgorithmPackageError> write_transaction(TransactionJournal& journal,
                                                             const platform::TreeCursor& staging) {
  auto text = checked_transaction_text(journal);
  if (!text) return std::unexpected(std::move(text.error()));
  auto written = atomic_write_in(staging, kTransactionFile, *text);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<TransactionJournal, AlgorithmPackageError> decode_transaction(std::string_view text) {
  const json::SourceText source(text);
  auto journal = json::read_text(text, [&](const Node& root) { return read_journal(root, source); });
  if (!journal) return std::unexpected(inconsistent("decode transaction: " + journal.error().message()));
  // The version lies outside the hashed payload, so the checksum cannot notice a changed one; it
  // needs its own test.
  if (journal->format_version != kTransactionFormatVersion)
    return std::unexpected(inconsistent("transaction checksum is invalid"));
  // Recomputed from the decoded values, not from the bytes read, so whitespace and skipped unknown
  // members do not matter.
  auto checksum = transaction_checksum(*journal);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  if (*checksum != journal->payload_sha256)
    return std::unexpected(inconsistent("transaction checksum is invalid"));
  // A matching checksum shows that the journal is consistent, not that its digests are fit to be
  // paths, so they are tested separately.
  for (const auto& object : journal->objects) {
    if (!names_one_object(object.digest))
      return std::unexpected(inconsistent("transaction metadata is invalid"));
  }
  for (const auto& record : journal->retired) {
    if (!catalog_record_is_valid(record))
      return std::unexpected(inconsistent("transaction metadata is invalid"));
  }
  return std::move(*journal);
}

std::expected<TransactionJournal, AlgorithmPackageError> read_transaction(const fs::path& staging_dir) {
  auto staging = platform::TreeCursor::open(staging_dir);
  if (!staging) return std::unexpected(inconsistent("transaction metadata is unreadable"));
  return read_transaction(*staging);
}

std::expected<TransactionJournal, AlgorithmPackageError> read_transaction(
    const platform::TreeCursor& staging) {
  auto file = staging.open_file(kTransactionFile);
  // An entry that opens need not be a regular file, so the kind is tested before reading.
  if (!file || file->kind() != platform::EntryKind::File) {
    return std::unexpected(inconsistent("transaction metadata is unreadable"));
  }
  auto text = file->read_to_end();
  if (!text) return std::unexpected(inconsistent("transaction metadata is unreadable"));
  return decode_transaction(*text);
}

}  // namespace movra::packages
