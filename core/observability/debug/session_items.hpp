#pragma once
// Session items: the latest state of things a session wants to list in its
// summary (the connected devices), kept per section and key. A record's
// payload can yield one item; the writer merges it into the store, keeping
// for each key the item with the greatest order and counting the accepted
// updates.

#include <cstdint>
#include <map>
#include <string>

#include "core/json/value.hpp"

namespace movra {

struct DebugSessionItem {
  std::string section;      // summary key whose array holds the item
  std::string count_field;  // member carrying the update count in the summary
  std::string key;          // identity within the section
  json::Value value;
  std::uint64_t order = 0;  // replaces a stored item only when greater

  bool operator==(const DebugSessionItem&) const = default;
};

struct DebugSessionItemEntry {
  std::string count_field;
  json::Value value;  // always an object
  std::uint64_t order = 0;
  std::uint64_t update_count = 0;  // 1 when inserted, one more per accepted replacement

  bool operator==(const DebugSessionItemEntry&) const = default;
};

// Section, then key; both in byte order.
using DebugSessionItemStore = std::map<std::string, std::map<std::string, DebugSessionItemEntry>>;

inline constexpr std::string_view kDebugSessionItemLockPoisoned = "Debug session item lock poisoned";

// Merges `item` into `store`: a value that is not an object is stored as
// {"value": v}; a new key is inserted with update count 1; a stored entry
// with a smaller order takes the item's order, count field and value and
// counts one more update; an equal or greater stored order keeps the entry.
void merge_debug_session_item(DebugSessionItemStore& store, DebugSessionItem item);

}  // namespace movra
