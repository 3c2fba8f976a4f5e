#pragma once
// Unicode forms for comparing names that people type on different systems:
// a decomposed accent and its composed character name the same file, and
// names that differ only by case collide on case-insensitive file systems.

#include <string>
#include <string_view>

namespace movra::text {

// Normalization form NFC of `text`; ill-formed UTF-8 is first made lossy
// (U+FFFD for each fault, as utf8_lossy does).
[[nodiscard]] std::string nfc(std::string_view text);

// The default full case folding (no Turkic special cases) of `text`, lossy
// first like nfc().
[[nodiscard]] std::string case_fold(std::string_view text);

}  // namespace movra::text
