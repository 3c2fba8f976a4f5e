// Message and diagnostic texts of the topic store's errors.

#include "core/topic/topic_error.hpp"

#include "core/ids/text_rules.hpp"
#include "core/text/debug_quote.hpp"

namespace movra {

namespace {

// Renders a topic store error as text in two forms: a sentence for people and a dump of the
// variant name with its fields. Both visit the stored variant with one lambda per alternative,
// merged into a single callable, so a new alternative does not compile until each visit handles
// it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the bases from the lambdas passed in, whose types cannot be named.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string TopicError::message() const {
  return std::visit(Overloaded{
                        [](const InvalidCapacity& e) {
                          const std::string capacity = std::to_string(e.capacity);
                          // No key means the store's default bound was 0, so the text names that
                          // setting instead of a topic.
                          if (!e.key) {
                            return "default_capacity must be positive, got " + capacity;
                          }
                          return "capacity for " + bounded_escaped(*e.key) + " must be positive, got " +
                                 capacity;
                        },
                        [](const TopicTypeMismatch& e) {
                          // Only the key goes through bounded_escaped; both type names are
                          // inserted unchanged.
                          return "topic " + bounded_escaped(e.key) + " stores " + e.stored + ", but " +
                                 e.requested + " was requested";
                        },
                        [](const TopicIdentityMismatch& e) {
                          return "topic " + bounded_escaped(e.key) + " is already bound to another identity";
                        },
                    },
                    value_);
}

std::string TopicError::debug() const {
  return std::visit(
      Overloaded{
          [](const InvalidCapacity& e) {
            // Keeps a missing key distinct from an empty one: key "k" with capacity 0 gives
            // InvalidCapacity { key: Some("k"), capacity: 0 }.
            const std::string key = e.key ? "Some(" + debug_quoted(*e.key) + ")" : std::string("None");
            return "InvalidCapacity { key: " + key + ", capacity: " + std::to_string(e.capacity) + " }";
          },
          [](const TopicTypeMismatch& e) {
            return "TopicTypeMismatch { key: " + debug_quoted(e.key) + ", stored: " + debug_quoted(e.stored) +
                   ", requested: " + debug_quoted(e.requested) + " }";
          },
          [](const TopicIdentityMismatch& e) {
            return "TopicIdentityMismatch { key: " + debug_quoted(e.key) + " }";
          },
      },
      value_);
}

}  // namespace movra
