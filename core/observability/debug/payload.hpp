#pragma once
// The value a debug record carries from its producer to the writer thread:
// shared, never copied, and able to say what type it holds, so a projector
// can refuse a payload of the wrong type before any projection runs.

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace movra {

class DebugPayload {
 public:
  // An empty payload (no value, type void).
  DebugPayload() = default;

  // Shares `value` (which must not be null) with the payload.
  template <class T>
  [[nodiscard]] static DebugPayload share(std::shared_ptr<const T> value) {
    DebugPayload payload;
    payload.type_ = std::type_index(typeid(T));
    payload.value_ = std::move(value);
    return payload;
  }

  // Moves `value` into a new shared holder.
  template <class T>
  [[nodiscard]] static DebugPayload make(T value) {
    return share<T>(std::make_shared<const T>(std::move(value)));
  }

  [[nodiscard]] std::type_index type() const noexcept { return type_; }
  [[nodiscard]] bool holds_value() const noexcept { return value_ != nullptr; }

  template <class T>
  [[nodiscard]] bool holds() const noexcept {
    return value_ != nullptr && type_ == std::type_index(typeid(T));
  }

  // The value seen as T, or nullptr when it is of another type.
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return holds<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }

  // Drops this holder's reference.
  void reset() noexcept {
    value_.reset();
    type_ = std::type_index(typeid(void));
  }

 private:
  std::shared_ptr<const void> value_;
  std::type_index type_ = std::type_index(typeid(void));
};

}  // namespace movra
