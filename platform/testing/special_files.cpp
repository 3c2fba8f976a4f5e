/*
 * Makes the unusual directory entries that tests plant, and reports changes in a folder through
 * inotify. For the link kinds, plant derives a target name in the outside folder from the planted
 * path's own name. A FolderWatch lets the kernel queue events from its construction on, and take
 * drains that queue into text.
 */
#include "platform/testing/special_files.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace movra::platform::testing {

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

void make_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null needs room too: with the 108 bytes of sun_path on Linux, the longest path
  // that fits has 107 characters.
  if (path.native().size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + path.string());
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  if (bound != 0) throw std::runtime_error("bind failed: " + path.string());
}

std::string_view describe(PlantedEntry entry) {
  switch (entry) {
    case PlantedEntry::DanglingLink:
      return "a dangling link";
    case PlantedEntry::LinkToOutsideFile:
      return "a link to an outside file";
    case PlantedEntry::HardLinkToOutsideFile:
      return "a hard link to an outside file";
    case PlantedEntry::Fifo:
      return "a FIFO";
    case PlantedEntry::Folder:
      return "a folder";
    case PlantedEntry::Socket:
      return "a socket";
  }
  // Reached only by a value that is no enumerator. Without a default label the compiler can warn
  // when a new enumerator has no case.
  return "?";
}

void plant(PlantedEntry entry, const std::filesystem::path& path, const std::filesystem::path& outside) {
  // For the path home/.x.lock this gives outside/.x.lock.target.
  const std::filesystem::path target = outside / (path.filename().string() + ".target");
  switch (entry) {
    case PlantedEntry::DanglingLink:
      // The target is deliberately not created: code that follows the link while creating a file
      // would make it appear in `outside`.
      std::filesystem::create_symlink(target, path);
      return;
    case PlantedEntry::LinkToOutsideFile: {
      // The temporary stream closes at the end of this statement, so the content is written before
      // the link exists.
      std::ofstream(target, std::ios::binary | std::ios::trunc) << "outside\n";
      std::filesystem::create_symlink(target, path);
      return;
    }
    case PlantedEntry::HardLinkToOutsideFile: {
      std::ofstream(target, std::ios::binary | std::ios::trunc) << "outside\n";
      std::filesystem::create_hard_link(target, path);
      return;
    }
    case PlantedEntry::Fifo:
      make_fifo(path);
      return;
    case PlantedEntry::Folder:
      std::filesystem::create_directory(path);
      return;
    case PlantedEntry::Socket:
      make_socket(path);
      return;
  }
}

FolderWatch::FolderWatch(const std::filesystem::path& folder) {
  // Non-blocking, so that take stops at an empty queue instead of waiting for the next event.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
  // Plain opens and reads are not in the mask. A file opened for writing is reported when it is
  // closed, even if nothing was written.
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                  IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  // The destructor does not run when a constructor throws, so the descriptor is closed here.
  if (::inotify_add_watch(fd_, folder.c_str(), kMask) < 0) {
    ::close(fd_);
    throw std::runtime_error("inotify_add_watch failed: " + folder.string());
  }
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> FolderWatch::take() {
  std::vector<std::string> seen;
  // Aligned because the events are read in place through a cast pointer. The size is well above
  // one event with the longest file name, which a read needs room for.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) break;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // An event about the watched object itself has no name, so a mode change of the folder reads
      // "metadata .".
      const std::string name = event->len > 0 ? std::string(event->name) : std::string(".");
      const auto add = [&](std::uint32_t bit, const char* what) {
        if ((event->mask & bit) != 0) seen.push_back(std::string(what) + " " + name);
      };
      add(IN_CREATE, "create");
      add(IN_DELETE, "delete");
      add(IN_MOVED_FROM, "move-from");
      add(IN_MOVED_TO, "move-to");
      add(IN_MODIFY, "write");
      add(IN_ATTRIB, "metadata");
      add(IN_CLOSE_WRITE, "closed-after-writing");
      add(IN_DELETE_SELF, "folder-deleted");
      add(IN_MOVE_SELF, "folder-moved");
      // len includes the null padding after the name: a 16-byte header with a len of 16 moves on
      // by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return seen;
}

}  // namespace movra::platform::testing
