/*
 * Builds both comparison forms through one helper, which repairs the text, maps it with utf8proc
 * under the caller's options and copies the result out.
 */
#include "core/text/unicode.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "core/text/utf8.hpp"

namespace movra::text {
namespace {

std::string mapped(std::string_view text, int options) {
  const std::string valid = utf8_lossy(text);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                               static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                               static_cast<utf8proc_option_t>(options));
  // The input is well formed, so the only failure left is memory.
  if (length < 0) throw std::bad_alloc();
  // Takes over the malloc'ed buffer before the copy, which can throw.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

}  // namespace

std::string nfc(std::string_view text) { return mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

// Without the compose option, composed and decomposed accents stay different; a comparison
// ignoring both needs nfc as well.
std::string case_fold(std::string_view text) { return mapped(text, UTF8PROC_STABLE | UTF8PROC_CASEFOLD); }

}  // namespace movra::text
