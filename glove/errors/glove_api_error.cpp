// Texts, debug forms and causes of the glove API error.

#include "glove/errors/glove_api_error.hpp"

#include <initializer_list>

#include "core/errors/debug_format.hpp"
#include "core/errors/overloaded.hpp"
#include "core/text/debug_quote.hpp"

namespace movra {
namespace {

// Turns a glove API error into a user message, a debug form and a link to its cause, each by
// visiting the one variant that holds the error. The message and debug visitors name each
// alternative, so a newly added one does not compile until it gets a text in both. Most of the
// text comes from the nested errors or is joined from parts by small helpers. The control error
// takes a separate path: its cause is a shared object made beforehand from the variant's value.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

std::string_view kind_text(ExternalInputError::Kind kind) {
  using K = ExternalInputError::Kind;
  switch (kind) {
    case K::InvalidFrame:
      return "InvalidFrame";
    case K::NotReady:
      return "NotReady";
    case K::Unavailable:
      return "Unavailable";
    case K::Other:
      return "Other";
  }
  // Reached only for a value outside the enumerators. With no default label in the switch,
  // compilers can still warn about an enumerator that has no case.
  return "Other";
}

// Kind("text"): an external input error is a kind with its message.
template <class E>
std::string kind_and_text(const E& error) {
  return diag::tuple(kind_text(error.kind), diag::text(error.text));
}

}  // namespace

// Has to run after value_ is set, because cause() reads control_ and does not build it. For any
// other alternative it does nothing and leaves control_ as it was.
void GloveApiError::remember_control() {
  if (const auto* control = std::get_if<Control>(&value_)) control_ = share_error(control->error);
}

std::string GloveApiError::message() const {
  using E = GloveApiError;
  return std::visit(
      Overloaded{
          [](const E::Runtime& e) { return e.error.message(); },
          [](const E::DeviceNotFound& e) {
            // The source text is bounded and escaped for the message, whereas debug() quotes the
            // text itself.
            return cat({"glove device not found: ", bounded_escaped(e.source.text())});
          },
          [](const E::CapabilityUnsupported& e) {
            return cat({bounded_escaped(e.source.text()), " does not support ", e.capability});
          },
          [](const E::CapabilityUnavailable& e) {
            return cat({e.capability, " for ", bounded_escaped(e.source.text()), " is unavailable"});
          },
          [](const E::Internal& e) { return e.text; },
          [](const E::RuntimeOperation& e) { return e.error.message(); },
          [](const E::ExternalInput& e) { return e.error.message(); },
          [](const E::Skeleton& e) { return e.text; },
          [](const E::CaptureSideMismatch& e) {
            // A glove with no known side still gives a full sentence, ending in "glove side
            // <unknown>".
            return cat({"requested capture side ", e.requested, " does not match glove side ",
                        e.glove_side ? std::string_view(*e.glove_side) : std::string_view("<unknown>")});
          },
          [](const E::Control& e) { return e.error.message(); },
      },
      value_);
}

std::string GloveApiError::debug() const {
  using E = GloveApiError;
  using diag::record;
  using diag::text;
  using diag::tuple;
  return std::visit(
      Overloaded{
          [](const E::Runtime& e) { return tuple("Runtime", e.error.diagnostic()); },
          [](const E::DeviceNotFound& e) { return tuple("DeviceNotFound", text(e.source.text())); },
          [](const E::CapabilityUnsupported& e) {
            return record("CapabilityUnsupported",
                          {{"source", text(e.source.text())}, {"capability", text(e.capability)}});
          },
          [](const E::CapabilityUnavailable& e) {
            return record("CapabilityUnavailable",
                          {{"source", text(e.source.text())}, {"capability", text(e.capability)}});
          },
          [](const E::Internal& e) { return tuple("Internal", text(e.text)); },
          [](const E::RuntimeOperation& e) { return tuple("RuntimeOperation", e.error.diagnostic()); },
          [](const E::ExternalInput& e) { return tuple("ExternalInput", kind_and_text(e.error)); },
          [](const E::Skeleton& e) { return tuple("Skeleton", text(e.text)); },
          [](const E::CaptureSideMismatch& e) {
            return record("CaptureSideMismatch",
                          {{"requested", text(e.requested)}, {"glove", diag::optional_text(e.glove_side)}});
          },
          [](const E::Control& e) { return tuple("Control", e.error.debug()); },
      },
      value_);
}

// The pointer is borrowed: it leads into value_ or to the object held by control_, so it must not
// outlive this error or a change of its value.
const ErrorBase* GloveApiError::cause() const {
  // External input passes on the cause of its inner error, not that error itself, so the chain
  // skips one level there. The generic last lambda returns null for the remaining alternatives. A
  // new alternative that wraps an error therefore compiles without an entry here and reports no
  // cause until one is added.
  return std::visit(Overloaded{
                        [](const Runtime& e) -> const ErrorBase* { return &e.error; },
                        [](const RuntimeOperation& e) -> const ErrorBase* { return &e.error; },
                        [](const ExternalInput& e) { return e.error.cause(); },
                        [this](const Control&) -> const ErrorBase* { return control_.get(); },
                        [](const auto&) -> const ErrorBase* { return nullptr; },
                    },
                    value_);
}

}  // namespace movra
