#pragma once
// The sequence numbers of debug records that the record channel refused.
// Producers on the lossy path must never wait, so pushing is a lock-free
// prepend; the one consumer (the writer) takes everything at once and sorts
// it itself, so the order of the numbers does not matter.

#include <atomic>
#include <cstdint>
#include <vector>

namespace movra {

class DroppedSequenceQueue {
 public:
  DroppedSequenceQueue() = default;
  DroppedSequenceQueue(const DroppedSequenceQueue&) = delete;
  DroppedSequenceQueue& operator=(const DroppedSequenceQueue&) = delete;
  ~DroppedSequenceQueue() { free_list(head_.exchange(nullptr, std::memory_order_acquire)); }

  // Any thread, any number at once.
  void push(std::uint64_t sequence) {
    Node* node = new Node{sequence, head_.load(std::memory_order_relaxed)};
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
  }

  // Every number pushed so far, in no particular order (repeats kept).
  std::vector<std::uint64_t> take_all() {
    Node* node = head_.exchange(nullptr, std::memory_order_acquire);
    std::vector<std::uint64_t> numbers;
    for (Node* n = node; n != nullptr; n = n->next) numbers.push_back(n->sequence);
    free_list(node);
    return numbers;
  }

  [[nodiscard]] bool empty() const noexcept { return head_.load(std::memory_order_acquire) == nullptr; }

 private:
  struct Node {
    std::uint64_t sequence;
    Node* next;
  };

  static void free_list(Node* node) noexcept {
    while (node != nullptr) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }

  std::atomic<Node*> head_{nullptr};
};

}  // namespace movra
