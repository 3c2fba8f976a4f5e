// The walk over a TreeCursor, the same on every backend: only the cursor
// speaks to the OS.

#include "platform/foreign_trees.hpp"

#include <utility>

namespace movra::platform {

// Walks with an explicit stack of levels, each holding a folder's listing and the index of its
// next entry. The cursor and `folders` move in step with that stack, down on entering a folder and
// up when a listing is used up. A cursor error ends the walk at once.
std::expected<void, IoError> walk_tree(TreeCursor& cursor, const TreeVisitor& visit) {
  struct Level {
    std::vector<DirectoryEntry> listed;
    std::size_t next = 0;
  };
  std::vector<std::string> folders;
  std::vector<Level> levels;
  auto listed = cursor.list_recorded();
  if (!listed) return std::unexpected(listed.error());
  levels.push_back({std::move(*listed)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.listed.size()) {
      levels.pop_back();
      if (!levels.empty()) {
        if (auto left = cursor.leave(); !left) return left;
        folders.pop_back();
      }
      continue;
    }
    const DirectoryEntry& entry = level.listed[level.next++];
    if (!visit(std::as_const(folders), entry) || entry.kind != EntryKind::Directory) continue;
    if (auto entered = cursor.enter(entry.name); !entered) return entered;
    folders.push_back(entry.name);
    auto inner = cursor.list_recorded();
    if (!inner) return std::unexpected(inner.error());
    // Growing the vector can move its levels, so `level` must not be used after this.
    levels.push_back({std::move(*inner)});
  }
  return {};
}

}  // namespace movra::platform
