#pragma once
// A line of a directly attached glove that could not be read as one of its
// stream messages. It is the cause of the control error MalformedResponse, so
// it is seen as a generic error too: share_error and find_cause work on it.

#include <string>
#include <utility>

#include "core/errors/error_base.hpp"

namespace movra {

struct GloveProtocolParseError {
  std::string message;

  // GloveProtocolParseError { message: "..." }
  [[nodiscard]] std::string debug() const;

  bool operator==(const GloveProtocolParseError&) const = default;
};

// The record keeps its message as a plain member, so its generic face is
// spelled out here rather than asked of the record.
template <>
class ErrorAdapter<GloveProtocolParseError> final : public ErrorBase {
 public:
  explicit ErrorAdapter(GloveProtocolParseError error) : error_(std::move(error)) {}

  [[nodiscard]] const GloveProtocolParseError& get() const noexcept { return error_; }
  [[nodiscard]] std::string message() const override { return error_.message; }
  [[nodiscard]] std::string diagnostic() const override { return error_.debug(); }

 private:
  GloveProtocolParseError error_;
};

}  // namespace movra
