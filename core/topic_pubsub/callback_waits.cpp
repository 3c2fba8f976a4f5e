// The process-wide wait table and its cycle check.

#include "core/topic_pubsub/callback_waits.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/thread.hpp"

namespace movra {
namespace {

// waiter thread -> the threads it waits for (one entry per wait, so nested
// waits for the same thread are counted).
struct WaitTable {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> waits;
};

// Never destroyed: worker threads may still leave their waits while the
// process exits.
WaitTable& wait_table() {
  static auto* table = new WaitTable();
  return *table;
}

// Whether `goal` is reachable from any of `starts` through the table.
bool reaches(const WaitTable& table, std::span<const std::uint64_t> starts, std::uint64_t goal) {
  std::vector<std::uint64_t> pending(starts.begin(), starts.end());
  std::unordered_set<std::uint64_t> seen;
  while (!pending.empty()) {
    const std::uint64_t thread = pending.back();
    pending.pop_back();
    if (thread == goal) return true;
    if (!seen.insert(thread).second) continue;
    const auto it = table.waits.find(thread);
    if (it != table.waits.end()) pending.insert(pending.end(), it->second.begin(), it->second.end());
  }
  return false;
}

}  // namespace

std::expected<CallbackWait, CallbackWaitCycle> begin_callback_wait(
    std::span<const std::uint64_t> worker_threads) {
  const std::uint64_t self = platform::current_thread_number();
  WaitTable& table = wait_table();
  std::lock_guard lock(table.mutex);
  if (reaches(table, worker_threads, self)) return std::unexpected(CallbackWaitCycle{});
  std::vector<std::uint64_t> targets(worker_threads.begin(), worker_threads.end());
  auto& mine = table.waits[self];
  mine.insert(mine.end(), targets.begin(), targets.end());
  return CallbackWait(self, std::move(targets));
}

CallbackWait::CallbackWait(std::uint64_t waiter, std::vector<std::uint64_t> targets) noexcept
    : waiter_(waiter), targets_(std::move(targets)) {}

CallbackWait::CallbackWait(CallbackWait&& other) noexcept
    : waiter_(std::exchange(other.waiter_, 0)), targets_(std::move(other.targets_)) {
  other.targets_.clear();
}

CallbackWait& CallbackWait::operator=(CallbackWait&& other) noexcept {
  if (this != &other) {
    CallbackWait released(std::move(*this));
    waiter_ = std::exchange(other.waiter_, 0);
    targets_ = std::move(other.targets_);
    other.targets_.clear();
  }
  return *this;
}

CallbackWait::~CallbackWait() {
  if (waiter_ == 0) return;
  WaitTable& table = wait_table();
  std::lock_guard lock(table.mutex);
  const auto it = table.waits.find(waiter_);
  if (it == table.waits.end()) return;
  std::vector<std::uint64_t>& mine = it->second;
  for (const std::uint64_t target : targets_) {
    if (const auto found = std::find(mine.begin(), mine.end(), target); found != mine.end())
      mine.erase(found);
  }
  if (mine.empty()) table.waits.erase(it);
}

}  // namespace movra
