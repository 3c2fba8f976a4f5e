// POSIX builds resolve the data home with POSIX path rules.

#include "core/data_home/path_rules.hpp"

namespace movra {

PathStyle native_path_style() noexcept { return PathStyle::Posix; }

}  // namespace movra
