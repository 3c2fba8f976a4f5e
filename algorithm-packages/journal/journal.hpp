#pragma once

// The journal of one batch, ".staging/<batch id>/transaction.json": how far
// an install or uninstall got, so recovery can roll it back or finish its
// clean-up after a crash. Its checksum covers the payload (batch id, state,
// objects, retired records), so recovery never acts on a torn or edited
// journal; and its digests become paths that recovery moves and deletes, so
// reading also checks that each names one object folder and nothing else.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/catalog/catalog.hpp"
#include "algorithm-packages/errors/errors.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {

inline constexpr std::string_view kTransactionFile = "transaction.json";
inline constexpr std::uint32_t kTransactionFormatVersion = 1;

// Only moves forward.
enum class TransactionState : std::uint8_t { Preparing = 0, Promoting = 1, CatalogCommitted = 2 };
enum class ObjectDisposition : std::uint8_t { Reused = 0, Created = 1 };

// "preparing", "promoting", "catalog_committed"; "reused", "created".
[[nodiscard]] std::string_view to_text(TransactionState state) noexcept;
[[nodiscard]] std::string_view to_text(ObjectDisposition disposition) noexcept;

struct TransactionObject {
  std::string digest;  // an object folder name under "objects"
  ObjectDisposition disposition = ObjectDisposition::Reused;
  bool operator==(const TransactionObject&) const = default;
};

struct TransactionJournal {
  std::uint32_t format_version = kTransactionFormatVersion;
  std::string payload_sha256;  // set by write_transaction, never by callers
  std::string batch_id;
  TransactionState state = TransactionState::Preparing;
  std::vector<TransactionObject> objects;
  std::vector<CatalogRecord> retired;  // written only when not empty

  // A preparing journal of `batch_id` with its checksum computed.
  [[nodiscard]] static std::expected<TransactionJournal, AlgorithmPackageError> create(std::string batch_id);
  bool operator==(const TransactionJournal&) const = default;
};

// "sha256:" + SHA-256 of the compact payload: batch_id, state, objects, and
// retired only when not empty.
[[nodiscard]] std::expected<std::string, AlgorithmPackageError> transaction_checksum(
    const TransactionJournal& journal);

// The file text: the catalog's indented form, members in declaration order.
[[nodiscard]] std::expected<std::string, AlgorithmPackageError> encode_transaction(
    const TransactionJournal& journal);

// Recomputes and stores the checksum, then atomically writes the journal to
// <staging_dir>/transaction.json (a durability warning is dropped).
[[nodiscard]] std::expected<void, AlgorithmPackageError> write_transaction(
    TransactionJournal& journal, const std::filesystem::path& staging_dir);
// The same into the staging folder the cursor is in, through its handle
// (atomic_write_in): what recovery rewrites in a folder it entered without
// following a link.
[[nodiscard]] std::expected<void, AlgorithmPackageError> write_transaction(
    TransactionJournal& journal, const platform::TreeCursor& staging);

// Reads and checks <staging_dir>/transaction.json. Every error is
// CatalogInconsistent: "transaction metadata is unreadable", "decode
// transaction: ..." (the reader's description), "transaction checksum is
// invalid" (also for a format_version other than 1), then "transaction
// metadata is invalid" for a digest that is not 64 hex digits or a retired
// record that breaks the catalog record rules.
[[nodiscard]] std::expected<TransactionJournal, AlgorithmPackageError> read_transaction(
    const std::filesystem::path& staging_dir);
// The same for the staging folder the cursor is in: the journal is opened
// through the cursor's handle, and neither it nor a folder on the way to it
// is followed through a link.
[[nodiscard]] std::expected<TransactionJournal, AlgorithmPackageError> read_transaction(
    const platform::TreeCursor& staging);
// read_transaction's checks over a text.
[[nodiscard]] std::expected<TransactionJournal, AlgorithmPackageError> decode_transaction(
    std::string_view text);

}  // namespace movra::packages
