#include "algorithm-packages/journal/journal.hpp"

#include <array>

#include "algorithm-packages/atomic/atomic_write.hpp"
#include "core/digest/sha256.hpp"
#include "core/json/record.hpp"
#include "core/json/u128.hpp"
#include "core/json/writer.hpp"
#include "platform/file_tree.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using json::assign;
using json::FieldRule;
using json::Node;
using json::Read;
using json::RecordShape;
using json::UnknownMembers;

constexpr std::array<std::string_view, 3> kStateNames = {"preparing", "promoting", "catalog_committed"};
constexpr std::array<std::string_view, 2> kDispositionNames = {"reused", "created"};

constexpr FieldRule kWireFields[] = {{"format_version", true}, {"payload_sha256", true}, {"batch_id", true},
                                     {"state", true},          {"objects", true},        {"retired", false}};
constexpr RecordShape kWireShape{"struct TransactionWire", kWireFields, UnknownMembers::Skip, true,
                                 "struct TransactionWire with 6 elements"};
constexpr FieldRule kObjectFields[] = {{"digest", true}, {"disposition", true}};
constexpr RecordShape kObjectShape{"struct TransactionObject", kObjectFields, UnknownMembers::Skip, true,
                                   "struct TransactionObject with 2 elements"};

AlgorithmPackageError inconsistent(std::string message) {
  return {AlgorithmPackageErrorKind::CatalogInconsistent, std::move(message)};
}

void write_payload_members(json::TextWriter& w, const TransactionWire& wire) {
  w.key("batch_id").string(wire.batch_id);
  w.key("state").string(to_text(wire.state));
  w.key("objects").begin_array();
  for (const auto& object : wire.objects) {
    w.begin_object()
        .key("digest")
        .string(object.digest)
        .key("disposition")
        .string(to_text(object.disposition));
    w.end_object();
  }
  w.end_array();
  if (!wire.retired.empty()) {
    w.key("retired").begin_array();
    for (const auto& record : wire.retired) write_catalog_record(w, record);
    w.end_array();
  }
}

Read<TransactionObject> read_object(const Node& node) {
  TransactionObject object;
  auto r = json::read_record(node, kObjectShape, [&](std::size_t i, const Node& v) -> Read<void> {
    if (i == 0) return assign(object.digest, json::read_string(v));
    auto index = json::read_variant(v, kDispositionNames, "enum ObjectDisposition");
    if (!index) return std::unexpected(std::move(index.error()));
    object.disposition = static_cast<ObjectDisposition>(*index);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return object;
}

Read<TransactionWire> read_wire(const Node& node, const json::SourceText& source) {
  TransactionWire wire;
  auto r = json::read_record(node, kWireShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(wire.format_version, json::read_u32(v));
      case 1:
        return assign(wire.payload_sha256, json::read_string(v));
      case 2:
        return assign(wire.batch_id, json::read_string(v));
      case 3: {
        auto index = json::read_variant(v, kStateNames, "enum TransactionState");
        if (!index) return std::unexpected(std::move(index.error()));
        wire.state = static_cast<TransactionState>(*index);
        return {};
      }
      case 4:
        return assign(wire.objects, json::read_list(v, read_object));
      default:
        return assign(wire.retired,
                      json::read_list(v, [&](const Node& n) { return read_catalog_record(n, source); }));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return wire;
}

bool names_one_object(std::string_view digest) { return digest::is_sha256_hex(digest, false); }

}  // namespace

std::string_view to_text(TransactionState state) noexcept {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::string_view to_text(ObjectDisposition disposition) noexcept {
  return kDispositionNames[static_cast<std::size_t>(disposition)];
}

std::expected<TransactionWire, AlgorithmPackageError> TransactionWire::create(std::string batch_id) {
  TransactionWire wire;
  wire.batch_id = std::move(batch_id);
  auto checksum = transaction_checksum(wire);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  wire.payload_sha256 = std::move(*checksum);
  return wire;
}

std::expected<std::string, AlgorithmPackageError> transaction_checksum(const TransactionWire& wire) {
  json::TextWriter w(json::TextWriter::Layout::Compact);
  w.begin_object();
  write_payload_members(w, wire);
  w.end_object();
  return "sha256:" + digest::sha256_hex(w.text());
}

std::expected<std::string, AlgorithmPackageError> encode_transaction(const TransactionWire& wire) {
  json::TextWriter w(json::TextWriter::Layout::Pretty);
  w.begin_object();
  w.key("format_version").number(static_cast<std::uint64_t>(wire.format_version));
  w.key("payload_sha256").string(wire.payload_sha256);
  write_payload_members(w, wire);
  w.end_object();
  return w.take();
}

std::expected<void, AlgorithmPackageError> write_transaction(TransactionWire& wire,
                                                             const fs::path& staging_dir) {
  auto checksum = transaction_checksum(wire);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  wire.payload_sha256 = std::move(*checksum);
  auto text = encode_transaction(wire);
  if (!text) return std::unexpected(std::move(text.error()));
  auto written = atomic_write(staging_dir / kTransactionFile, *text);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<TransactionWire, AlgorithmPackageError> decode_transaction(std::string_view text) {
  const json::SourceText source(text);
  auto wire = json::read_text(text, [&](const Node& root) { return read_wire(root, source); });
  if (!wire) return std::unexpected(inconsistent("decode transaction: " + wire.error().message()));
  if (wire->format_version != kTransactionFormatVersion)
    return std::unexpected(inconsistent("transaction checksum is invalid"));
  auto checksum = transaction_checksum(*wire);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  if (*checksum != wire->payload_sha256)
    return std::unexpected(inconsistent("transaction checksum is invalid"));
  for (const auto& object : wire->objects) {
    if (!names_one_object(object.digest))
      return std::unexpected(inconsistent("transaction metadata is invalid"));
  }
  for (const auto& record : wire->retired) {
    if (!catalog_record_is_valid(record))
      return std::unexpected(inconsistent("transaction metadata is invalid"));
  }
  return std::move(*wire);
}

std::expected<TransactionWire, AlgorithmPackageError> read_transaction(const fs::path& staging_dir) {
  auto file = platform::ReadFile::open_no_follow(staging_dir / kTransactionFile);
  if (!file || file->kind() != platform::EntryKind::File) {
    return std::unexpected(inconsistent("transaction metadata is unreadable"));
  }
  auto text = file->read_to_end();
  if (!text) return std::unexpected(inconsistent("transaction metadata is unreadable"));
  return decode_transaction(*text);
}

}  // namespace movra::packages
