#pragma once
// The face every error value shows to code that does not know its type: its
// message, its diagnostic form and the error that caused it. Errors that wrap
// an error of any kind (a device error's source, for one) hold it through this
// interface, and callers walk the cause chain to find a specific error again.

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace movra {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;

  // The fixed text shown to users.
  [[nodiscard]] virtual std::string message() const = 0;
  // The variant or record name with its fields, for logs and diagnostics.
  [[nodiscard]] virtual std::string diagnostic() const = 0;
  // The wrapped error this one names as its cause, or null. Valid as long as
  // this error is.
  [[nodiscard]] virtual const ErrorBase* cause() const { return nullptr; }

 protected:
  ErrorBase() = default;
  ErrorBase(const ErrorBase&) = default;
  ErrorBase(ErrorBase&&) = default;
  ErrorBase& operator=(const ErrorBase&) = default;
  ErrorBase& operator=(ErrorBase&&) = default;
};

// An error held by shared, immutable reference: the cause of a device error
// travels through every forwarding unchanged, whatever its type.
using SharedError = std::shared_ptr<const ErrorBase>;

namespace detail {

template <class E>
concept HasDiagnostic = requires(const E& e) {
  { e.diagnostic() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasDebug = requires(const E& e) {
  { e.debug() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasCause = requires(const E& e) {
  { e.cause() } -> std::convertible_to<const ErrorBase*>;
};

template <class T, class Variant>
struct IsAlternative : std::false_type {};

template <class T, class... Alternatives>
struct IsAlternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::same_as<T, Alternatives> || ...)> {};

}  // namespace detail

// True when T is one of the alternatives of the std::variant `Variant`; the
// error enums accept each of their variant records implicitly.
template <class T, class Variant>
concept AlternativeOf = detail::IsAlternative<std::remove_cvref_t<T>, Variant>::value;

// The members every error enum over its `Variant` of records shares: implicit
// construction from each record (so a record reads as the error), the variant
// itself and typed access. Used inside the class, after `Variant`; leaves the
// access at public.
#define MOVRA_VARIANT_ERROR_MEMBERS(Name)                                \
 public:                                                                 \
  template <::movra::AlternativeOf<Variant> V>                           \
  Name(V value) : value_(std::move(value)) {}                            \
  [[nodiscard]] const Variant& value() const noexcept { return value_; } \
  template <class V>                                                     \
  [[nodiscard]] const V* get_if() const noexcept {                       \
    return std::get_if<V>(&value_);                                      \
  }                                                                      \
                                                                         \
 private:                                                                \
  Variant value_;                                                        \
                                                                         \
 public:

// Any value with a message() seen as an ErrorBase, for error types that do not
// derive from it (those of other layers). The diagnostic form is the value's
// diagnostic() or debug() when it has one, else its message.
template <class E>
class ErrorAdapter final : public ErrorBase {
 public:
  explicit ErrorAdapter(E error) : error_(std::move(error)) {}

  [[nodiscard]] const E& get() const noexcept { return error_; }

  [[nodiscard]] std::string message() const override { return error_.message(); }
  [[nodiscard]] std::string diagnostic() const override {
    if constexpr (detail::HasDiagnostic<E>) {
      return error_.diagnostic();
    } else if constexpr (detail::HasDebug<E>) {
      return error_.debug();
    } else {
      return error_.message();
    }
  }
  [[nodiscard]] const ErrorBase* cause() const override {
    if constexpr (detail::HasCause<E>) {
      return error_.cause();
    } else {
      return nullptr;
    }
  }

 private:
  E error_;
};

// Takes `error` into a shared holder: an ErrorBase is kept as itself, any
// other error type behind an ErrorAdapter.
template <class E>
[[nodiscard]] SharedError share_error(E error) {
  if constexpr (std::derived_from<E, ErrorBase>) {
    return std::make_shared<const E>(std::move(error));
  } else {
    return std::make_shared<const ErrorAdapter<E>>(std::move(error));
  }
}

// `error` as an E when it is one (held directly or behind an ErrorAdapter),
// else null.
template <class E>
[[nodiscard]] const E* error_as(const ErrorBase& error) noexcept {
  if constexpr (std::derived_from<E, ErrorBase>) {
    return dynamic_cast<const E*>(&error);
  } else {
    const auto* adapted = dynamic_cast<const ErrorAdapter<E>*>(&error);
    return adapted ? &adapted->get() : nullptr;
  }
}

// The first error of type E along the chain `error`, `error.cause()`, ...;
// null when there is none.
template <class E>
[[nodiscard]] const E* find_cause(const ErrorBase& error) noexcept {
  for (const ErrorBase* current = &error; current != nullptr; current = current->cause()) {
    if (const E* found = error_as<E>(*current)) {
      return found;
    }
  }
  return nullptr;
}

}  // namespace movra
