// The per-thread table of admitted operations.
#include "core/sdk_runtime/operation_tracker.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/invariant.hpp"

namespace movra::operation_tracker {
namespace {

// Counts, for the calling thread, how often it has entered a pair of runtime and source, so that
// other code can ask whether a call comes from inside such an operation. enter() raises a count
// and hands back a mark; leave() or the mark's destructor lowers it again through end(). The free
// functions hold a Use while they touch the list, which turns a nested use into an
// InvariantFailure.
struct Entry {
  RuntimeIdentity runtime;
  SourceId source;
  std::uint64_t count;
};

// A thread is in few operations at once: a flat list beats a map here.
struct Table {
  std::vector<Entry> entries;
  bool busy = false;
};

Table& table() {
  thread_local Table instance;
  return instance;
}

// Marks the table busy for one short use; a nested use is a broken caller.
class Use {
 public:
  Use() : table_(table()) {
    // Throwing here leaves the flag set: the destructor of a half-built Use does not run, so the
    // outer use alone clears it.
    if (table_.busy) {
      throw InvariantFailure(std::string(kTrackerReentered));
    }
    table_.busy = true;
  }
  ~Use() { table_.busy = false; }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  std::vector<Entry>& entries() { return table_.entries; }

 private:
  Table& table_;
};

}  // namespace

// A moved-from optional stays engaged, so the exchange empties it; otherwise both marks would
// count the same entry out.
OperationMark::OperationMark(OperationMark&& other) noexcept
    : source_(std::exchange(other.source_, std::nullopt)), runtime_(other.runtime_) {}

OperationMark& OperationMark::operator=(OperationMark&& other) noexcept {
  if (this != &other) {
    end();
    source_ = std::exchange(other.source_, std::nullopt);
    runtime_ = other.runtime_;
  }
  return *this;
}

OperationMark::~OperationMark() { end(); }

void OperationMark::end() noexcept {
  if (!source_) {
    return;
  }
  // Reads the table without a Use, because leave() already holds one here and a second would throw
  // out of a noexcept function.
  Table& current = table();
  auto found = std::find_if(current.entries.begin(), current.entries.end(), [&](const Entry& entry) {
    return entry.runtime == runtime_ && entry.source == *source_;
  });
  // Two enters on one pair give a count of 2: the first end lowers it to 1 and admits() stays
  // true, the second erases the entry.
  if (found != current.entries.end() && --found->count == 0) {
    current.entries.erase(found);
  }
  source_.reset();
}

OperationMark enter(RuntimeIdentity runtime, const SourceId& source) {
  Use use;
  auto& entries = use.entries();
  auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
    return entry.runtime == runtime && entry.source == source;
  });
  if (found != entries.end()) {
    ++found->count;
  } else {
    entries.push_back(Entry{runtime, source, 1});
  }
  return OperationMark(runtime, source);
}

void leave(OperationMark mark) {
  Use use;
  mark.end();
}

bool admits(RuntimeIdentity runtime, const SourceId& source) {
  Use use;
  const auto& entries = use.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& entry) { return entry.runtime == runtime && entry.source == source; });
}

bool admits_any(RuntimeIdentity runtime, std::span<const SourceId> sources) {
  Use use;
  const auto& entries = use.entries();
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
    return entry.runtime == runtime &&
           std::find(sources.begin(), sources.end(), entry.source) != sources.end();
  });
}

bool holds_any(RuntimeIdentity runtime) {
  Use use;
  const auto& entries = use.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& entry) { return entry.runtime == runtime; });
}

}  // namespace movra::operation_tracker
