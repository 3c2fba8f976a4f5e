// getrandom(2): the kernel's generator, no file descriptor to run out of.

#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/posix/io_failure.hpp"

namespace movra::platform {

std::expected<void, IoError> random_bytes(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      return posix::fail(error, "read random bytes");
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace movra::platform
