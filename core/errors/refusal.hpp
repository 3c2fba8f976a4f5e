#pragma once
// A refusal that says what is missing. Its message stays the fixed text of
// the refusal; beside it, the refusal may tell how the missing thing was
// chosen (by package id, by a target's source selector, by device type, by
// the data home's path, ...), the value it was chosen by, what there is
// instead, and one sentence that says all of it. The C interface hands that
// part to the caller as the details of its last error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra {

// Every text in it is an outside text already in its bounded form
// (core/text/debug_quote.hpp).
struct MissingDetails {
  std::string message;        // the refusal in full: the fixed text and what is missing
  std::string selector_kind;  // how it was chosen: "package", "device type", "path", ...
  std::optional<std::string> selector_value;
  std::vector<std::string> candidates;  // what there is to choose from instead

  bool operator==(const MissingDetails&) const = default;
};

// How many candidates a refusal lists. A configuration of a thousand
// gloves, an instance of a thousand sources or a store of a thousand
// packages must not make every refusal that names them tens of kilobytes
// long: the message is kept as the last error and in diagnostics.
inline constexpr std::size_t kListedCandidates = 16;

// The candidates a refusal lists: the first kListedCandidates labels, then,
// when there are more, one entry "<N more>" that says how many are left out.
[[nodiscard]] std::vector<std::string> listed_candidates(std::vector<std::string> labels);

// Listed candidates as a message names them: joined with ", ".
[[nodiscard]] std::string joined_candidates(const std::vector<std::string>& listed);

// A refusal's text and, when its maker knows, what is missing. Made
// implicitly from a plain text, where nothing more is known, so the steps
// that only pass a refusal on read as they would with a text.
class Refusal {
 public:
  Refusal(std::string text) : message_(std::move(text)) {}
  Refusal(const char* text) : message_(text) {}
  Refusal(std::string text, MissingDetails missing)
      : message_(std::move(text)), missing_(std::move(missing)) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::optional<MissingDetails>& missing() const noexcept { return missing_; }

  friend bool operator==(const Refusal& refusal, std::string_view text) { return refusal.message_ == text; }

 private:
  std::string message_;
  std::optional<MissingDetails> missing_;
};

}  // namespace movra
