/*
 * Turns the kernel's inotify events for a folder tree into lines of text. The constructor opens
 * one non-blocking descriptor and adds a watch for the root and each real folder below it, storing
 * the watch number beside the folder's path. changes() drains that descriptor and uses the stored
 * pairs to turn an event's number back into a path. Reading consumes the events, so each call
 * starts where the last one ended.
 */
#include "platform/testing/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace movra::platform::testing {

namespace fs = std::filesystem;

namespace {

// IN_DONT_FOLLOW is no event but an option: a path that is a link is watched itself, not its
// target.
constexpr std::uint32_t kChanges = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DONT_FOLLOW;

std::string what(std::uint32_t mask) {
  if ((mask & IN_CREATE) != 0) return "created";
  if ((mask & IN_MODIFY) != 0) return "written";
  if ((mask & IN_CLOSE_WRITE) != 0) return "closed after writing";
  if ((mask & IN_ATTRIB) != 0) return "metadata changed";
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) return "removed";
  if ((mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) return "moved away";
  if ((mask & IN_MOVED_TO) != 0) return "moved in";
  return "overflowed";  // IN_Q_OVERFLOW: more changes than the queue holds
}

}  // namespace

FolderWatch::FolderWatch(const fs::path& root) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
  std::vector<fs::path> folders{root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_directory() follows links, so without the second test a link to a folder would have its
    // target watched.
    if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
  }
  for (const auto& folder : folders) {
    const int watch = ::inotify_add_watch(fd_, folder.c_str(), kChanges);
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (watch < 0) {
      ::close(fd_);
      throw std::runtime_error("inotify_add_watch failed: " + folder.string());
    }
    watched_.emplace_back(watch, folder);
  }
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> FolderWatch::changes() {
  std::vector<std::string> out;
  alignas(inotify_event) char buffer[16 * 1024];
  while (true) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return out;  // EAGAIN: nothing more noted
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_IGNORED) != 0) continue;  // a watch ended (its folder went): reported already
      fs::path path;
      for (const auto& [watch, folder] : watched_) {
        if (watch == event->wd) path = folder;
      }
      // No name comes with an event on the watched folder itself; its own path then stands.
      if (event->len > 0) path /= event->name;
      out.push_back(what(event->mask) + " " + path.string());
    }
  }
}

}  // namespace movra::platform::testing
