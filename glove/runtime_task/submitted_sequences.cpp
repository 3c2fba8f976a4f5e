/*
 * Keeps a bounded map from timestamp to sequence in one sorted vector. Insert and find turn the
 * timestamp into its key and binary-search with the same comparison, so both depend on the entries
 * staying ascending. That order also lets eviction cut from the front.
 */
#include "glove/runtime_task/submitted_sequences.hpp"

#include <algorithm>

#include "platform/invariant.hpp"

namespace movra {
namespace {

bool key_below(const std::pair<std::uint64_t, std::optional<std::uint64_t>>& entry, std::uint64_t key) {
  return entry.first < key;
}

}  // namespace

SubmittedSequences::SubmittedSequences(std::size_t capacity) : capacity_(capacity) {
  // One spare place for the insertion that precedes an eviction.
  entries_.reserve(capacity_ + 1);
}

void SubmittedSequences::insert(double timestamp, std::optional<std::uint64_t> sequence) {
  const std::uint64_t key = submitted_timestamp_key(timestamp);
  auto at = std::lower_bound(entries_.begin(), entries_.end(), key, key_below);
  if (at != entries_.end() && at->first == key) {
    at->second = sequence;
  } else {
    entries_.insert(at, {key, sequence});
  }
  // At capacity 256 a new key makes 257 entries, so one is erased; it is the new entry itself if
  // its key is the smallest.
  if (entries_.size() > capacity_) {
    if (entries_.empty()) throw InvariantFailure("submitted sequence map is not empty");
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - capacity_));
  }
}

std::optional<std::optional<std::uint64_t>> SubmittedSequences::find(double timestamp) const {
  const std::uint64_t key = submitted_timestamp_key(timestamp);
  auto at = std::lower_bound(entries_.begin(), entries_.end(), key, key_below);
  if (at == entries_.end() || at->first != key) return std::nullopt;
  // Wrapped once more on return, so an entry without a sequence differs from no entry.
  return at->second;
}

std::vector<std::uint64_t> SubmittedSequences::keys() const {
  std::vector<std::uint64_t> keys;
  keys.reserve(entries_.size());
  for (const auto& entry : entries_) keys.push_back(entry.first);
  return keys;
}

}  // namespace movra
