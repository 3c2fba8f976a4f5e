// Message, diagnostic form and cause of a driver factory's failure.

#include "core/registry/factories.hpp"

#include "core/errors/debug_format.hpp"

namespace movra {

namespace {

// The explicit return type keeps this a reference into the variant, valid only while that failure
// lives and is not reassigned.
const ErrorBase& inner(const DriverFactoryError::Failure& failure) {
  return std::visit([](const auto& error) -> const ErrorBase& { return error; }, failure);
}

}  // namespace

std::string DriverFactoryError::message() const { return inner(failure_).message(); }

std::string DriverFactoryError::diagnostic() const {
  // Failure has two alternatives, so whatever is not a DeviceRuntimeError is tagged Registry; a
  // third would need its own tag here.
  const std::string failure =
      diag::tuple(std::holds_alternative<DeviceRuntimeError>(failure_) ? "Device" : "Registry",
                  inner(failure_).diagnostic());
  return diag::record("DriverFactoryError", {{"label", diag::optional_text(label_)}, {"failure", failure}});
}

// Points into this error's own failure_, so it must not outlive the error.
const ErrorBase* DriverFactoryError::cause() const { return &inner(failure_); }

}  // namespace movra
