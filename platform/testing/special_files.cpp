#include "platform/testing/special_files.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace movra::platform::testing {

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

}  // namespace movra::platform::testing
