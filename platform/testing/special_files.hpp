#pragma once
// Files that are neither regular files, folders nor links, for tests of tree
// walkers that must refuse them rather than read them.

#include <filesystem>

namespace movra::platform::testing {

// Creates a FIFO at `path`; throws std::runtime_error when it cannot.
void make_fifo(const std::filesystem::path& path);

}  // namespace movra::platform::testing
