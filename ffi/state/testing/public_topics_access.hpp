#pragma once
// Reaches into the public topic table for tests: a table of their own in
// place of the library's. The members are defined beside the table's state,
// in ffi/state/public_topics.cpp.

#include <expected>
#include <functional>

#include "ffi-core/ffi_error.hpp"
#include "ffi/state/public_topics.hpp"

namespace movra::ffi {

using PublicTopicTableBuilder = std::function<std::expected<PublicTopicTable, FfiError>()>;

struct PublicTopicsTestAccess {
  // Installs `builder` in place of the library's own table (an empty
  // builder restores it) and forgets the built table, so the next use
  // builds again. Not for use while exports run on other threads.
  static void set_table_builder(PublicTopicTableBuilder builder);
};

}  // namespace movra::ffi
