#pragma once

// Shared by the POSIX backend only: what its portable files need that POSIX
// itself does not give. Each is defined once per system, in that system's
// folder beside posix/ (platform/linux/ on Linux; CMake adds the folder of
// the system the build is for), so that no file of posix/ names a call of
// one kernel.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/own_folders.hpp"

namespace movra::platform::posix {

// Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) a lock of bytes [start, start
// + length) of the open file `fd` (`length` 0: to the end, however long the
// file grows), one attempt that never waits. The lock belongs to the open
// handle, not to the process: two handles of one process conflict, and
// closing another handle of the file leaves it alone. 0, or the errno
// (EAGAIN or EACCES: another handle holds a conflicting lock; ENOLCK: the
// file system keeps no locks). EINTR is retried.
[[nodiscard]] int set_handle_lock(int fd, short type, std::uint64_t start, std::uint64_t length) noexcept;

// Forces every file and folder of the file system that holds the open `fd`
// to disk at once: 0, or the errno. EINTR is retried.
[[nodiscard]] int flush_file_system(int fd) noexcept;

// Renames `from_name` of the open folder `from` to `to_name` of the open
// folder `to` (AT_FDCWD: names are paths), failing with EEXIST when anything
// is at the target, even an empty folder, which a plain rename replaces. A
// link is renamed itself. 0, or the errno. EINTR is retried.
[[nodiscard]] int rename_no_replace_at(int from, const char* from_name, int to, const char* to_name) noexcept;

// The entries of the open folder `fd` from its start, without "." and "..",
// each kind taken from the folder's own record of the entry where the file
// system keeps one there (a link is a link), else read per entry without
// following it; an entry removed meanwhile is left out. Contexts "read
// directory", "read metadata".
[[nodiscard]] std::expected<std::vector<DirectoryEntry>, IoError> list_folder_records(int fd);

// A path that opens the open `fd`'s very file again for as long as `fd`
// stays open, even once its name was renamed, replaced or removed, checked
// to name that file; none where the system offers no such path.
[[nodiscard]] std::optional<std::filesystem::path> reopening_path_of(int fd);

// The path the open `fd` has now; empty when the system cannot tell. For the
// disk event recorder of the tests, which names what a step changed.
[[nodiscard]] std::filesystem::path path_of_descriptor(int fd);

// Gives the calling thread `name` (at most 15 bytes, see
// detail::os_thread_name) as the system's tools show it; a name the system
// refuses leaves the one it had.
void name_calling_thread(const char* name) noexcept;

}  // namespace movra::platform::posix
