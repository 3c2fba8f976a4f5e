// Windows builds resolve the data home with drive, UNC and verbatim prefixes.

#include "core/data_home/path_rules.hpp"

namespace movra {

PathStyle native_path_style() noexcept { return PathStyle::Windows; }

}  // namespace movra
