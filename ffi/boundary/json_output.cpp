// Opening, filling and releasing the JSON output records.

#include "ffi/boundary/json_output.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "core/json/writer.hpp"
#include "ffi-core/abi.hpp"
#include "platform/invariant.hpp"
#include "platform/mutex.hpp"

namespace movra::ffi {

namespace {

// The blocks handed out in OwnedJson records and not yet released, with their
// lengths. The release frees only what is listed here, so a forged pointer,
// a copy of a record already released, or a record whose length was changed
// is refused instead of corrupting the host's heap. Process-wide, created on
// first use; a failure while it is held leaves it usable.
class IssuedBlocks {
 public:
  void add(const void* block, std::size_t length) {
    auto blocks = blocks_.lock_ignoring_poison();
    blocks->insert_or_assign(block, length);
  }
  // True, and the block forgotten, when it was issued with this length.
  bool take(const void* block, std::size_t length) {
    auto blocks = blocks_.lock_ignoring_poison();
    const auto found = blocks->find(block);
    if (found == blocks->end() || found->second != length) return false;
    blocks->erase(found);
    return true;
  }

 private:
  platform::Mutex<std::unordered_map<const void*, std::size_t>> blocks_;
};

IssuedBlocks& issued_blocks() {
  static IssuedBlocks blocks;
  return blocks;
}

}  // namespace

std::expected<JsonOutputView, FfiError> open_json_output(JsonOutputBuffer* output, std::string_view label) {
  if (output == nullptr) {
    return std::unexpected(FfiError::invalid_argument(std::string(label) + " output is null"));
  }
  if (auto header = check_abi_header(output->abi_version, output->struct_size, min_size::kJsonOutputBuffer);
      !header) {
    return std::unexpected(std::move(header).error());
  }
  if (auto capacity = check_abi_length(output->capacity); !capacity) {
    return std::unexpected(std::move(capacity).error());
  }
  if (output->data == nullptr && output->capacity > 0) {
    return std::unexpected(FfiError::invalid_argument(std::string(label) + " output data is null"));
  }
  output->length = 0;
  return JsonOutputView{output, output->data, output->capacity};
}

CallOutcome write_json_output_text(const JsonOutputView& view, std::string_view text) noexcept {
  view.record->length = text.size();
  if (view.capacity < text.size()) {
    return FfiStatus::BufferTooSmall;
  }
  if (!text.empty()) {
    std::memcpy(view.data, text.data(), text.size());
  }
  return FfiStatus::Ok;
}

std::expected<OwnedJson*, FfiError> open_owned_json(OwnedJson* output) {
  if (output == nullptr) {
    return std::unexpected(FfiError::invalid_argument("owned JSON output is null"));
  }
  if (auto header = check_abi_header(output->abi_version, output->struct_size, min_size::kOwnedJson);
      !header) {
    return std::unexpected(std::move(header).error());
  }
  if (auto length = check_abi_length(output->length); !length) {
    return std::unexpected(std::move(length).error());
  }
  if (output->data != nullptr || output->length != 0) {
    return std::unexpected(FfiError::invalid_argument("owned JSON output must be empty"));
  }
  return output;
}

CallOutcome write_owned_json_text(OwnedJson* output, std::string_view text) {
  if (text.empty()) {
    // An empty block could not be told from an empty record on release.
    throw InvariantFailure("owned JSON output must not be empty text");
  }
  // malloc, not new[]: the release frees exactly this block by address alone.
  void* block = std::malloc(text.size());
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  std::memcpy(block, text.data(), text.size());
  try {
    issued_blocks().add(block, text.size());
  } catch (...) {
    std::free(block);
    throw;
  }
  output->data = static_cast<const char*>(block);
  output->length = text.size();
  return FfiStatus::Ok;
}

CallOutcome release_owned_json(OwnedJson* json) {
  if (json == nullptr) {
    return FfiError::invalid_argument("owned JSON output is null");
  }
  if (auto header = check_abi_header(json->abi_version, json->struct_size, min_size::kOwnedJson); !header) {
    return std::move(header).error();
  }
  if (auto length = check_abi_length(json->length); !length) {
    return std::move(length).error();
  }
  if (json->data == nullptr && json->length == 0) {
    return FfiStatus::Ok;
  }
  if (json->data == nullptr) {
    return FfiError::invalid_argument("owned JSON has a null data pointer with nonzero length");
  }
  if (json->length == 0) {
    return FfiError::invalid_argument("owned JSON has a non-null data pointer with zero length");
  }
  if (!issued_blocks().take(json->data, json->length)) {
    return FfiError::invalid_argument(std::string(kOwnedJsonNotIssued));
  }
  std::free(const_cast<char*>(json->data));
  json->data = nullptr;
  json->length = 0;
  return FfiStatus::Ok;
}

CallOutcome write_json_output(const JsonOutputView& view, std::string_view label, const json::Value& value) {
  return write_json_output(view, label, [&](std::string& out) -> std::expected<void, std::string> {
    json::append_compact(out, value);
    return {};
  });
}

CallOutcome write_owned_json(OwnedJson* output, std::string_view label, const json::Value& value) {
  return write_owned_json(output, label, [&](std::string& out) -> std::expected<void, std::string> {
    json::append_compact(out, value);
    return {};
  });
}

}  // namespace movra::ffi
