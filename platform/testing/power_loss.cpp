// The inode model of power_loss.hpp: each file and folder with its durable
// and its live side, the recorded events replayed on it one by one.
#include "platform/testing/power_loss.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/testing/temporary_folder.hpp"

namespace movra::platform::testing {

namespace fs = std::filesystem;
using Event = ScopedDiskEventRecorder::Event;
using Kind = DiskEventKind;

// Holds files and folders as nodes in one vector, and a folder's entries map names to indexes in
// it. Node 0 is the root. apply() changes the live side and copies it to the durable side on a
// flush; tree() then reads one side or the other per node and writes the result as a string. Nodes
// are never removed, so an index stays valid for the model's whole life, and a node whose live
// name is gone can still be reached through a durable entry.
class DiskModel {
 public:
  struct Node {
    bool folder = false;
    std::string durable_data, live_data;
    std::map<std::string, std::size_t> durable_entries, live_entries;
    // Compares the two sides rather than noting that a change happened: an entry created and
    // removed again between two flushes leaves its folder clean.
    [[nodiscard]] bool dirty() const {
      return folder ? durable_entries != live_entries : durable_data != live_data;
    }
  };

  // The tree below `root` as it is now, durable and live alike.
  static DiskModel snapshot(const fs::path& root) {
    DiskModel model;
    model.root_ = root;
    // The root has to be the first node, since find(), tree() and live_path() all start at index
    // 0.
    model.nodes_.push_back({true, {}, {}, {}, {}});
    model.read(root, 0);
    return model;
  }

  // Replays one event; a text when it does not fit. Every kind has its case
  // and there is no default, so a kind added to the recorder does not
  // compile until the model says what it does to the disk.
  std::optional<std::string> apply(const Event& e) {
    switch (e.kind) {
      case Kind::TreeFlush:
        // The event's path is not looked at: the whole model becomes durable, nodes without a live
        // name included.
        for (Node& node : nodes_) {
          node.durable_data = node.live_data;
          node.durable_entries = node.live_entries;
        }
        return std::nullopt;
      case Kind::Rename:
        return rename(e.from, e.path);
      case Kind::FileFlush:
      case Kind::Write:
      case Kind::Truncate:
        return change_file(e);
      case Kind::DirectoryFlush:
        return flush_folder(e.path);
      case Kind::Create:
      case Kind::MakeDirectory:
      case Kind::Unlink:
      case Kind::RemoveDirectory:
        return change_entry(e);
    }
    return "an event the model does not know: " + std::to_string(static_cast<int>(e.kind));
  }

  // The indexes come out in ascending order; finish() relies on that when it takes the last one as
  // the highest.
  [[nodiscard]] std::vector<std::size_t> dirty_nodes() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].dirty()) out.push_back(i);
    }
    return out;
  }
  [[nodiscard]] bool is_folder(std::size_t node) const { return nodes_[node].folder; }

  // The tree a power loss leaves when the inodes marked in `written` reach
  // the disk as they are live and all others stay as they were flushed;
  // with `live`, every inode as it is live.
  [[nodiscard]] std::string tree(const std::vector<bool>& written, bool live = false) const {
    // A null mark list makes serialize() take the live side everywhere. An empty list does the
    // opposite, as a node beyond its end counts as not written.
    std::string out;
    std::vector<bool> on_path(nodes_.size(), false);
    serialize(0, "", live ? nullptr : &written, on_path, out);
    return out;
  }

  // Where `node` is in the live tree, for messages.
  [[nodiscard]] std::string live_path(std::size_t node) const {
    // This text stays when the walk never meets the node, as for a folder removed or moved out
    // since. The seen marks visit each node once, so the walk ends whatever the entries look like.
    std::string found = "(no longer in the tree)";
    std::vector<bool> seen(nodes_.size(), false);
    const std::function<void(std::size_t, const std::string&)> walk = [&](std::size_t at,
                                                                          const std::string& path) {
      if (seen[at]) return;
      seen[at] = true;
      if (at == node) found = path.empty() ? "." : path;
      for (const auto& [name, child] : nodes_[at].live_entries)
        walk(child, path.empty() ? name : path + "/" + name);
    };
    walk(0, "");
    return found;
  }

  // Decided on the text of the paths alone, so it also works for a path that no longer exists.
  // With the root /a/b, /a/c becomes ../c and is outside, while /a/b itself becomes "." and counts
  // as inside.
  [[nodiscard]] bool inside(const fs::path& path) const {
    if (path.empty()) return false;
    const fs::path relative = path.lexically_relative(root_);
    return !relative.empty() && *relative.begin() != "..";
  }

 private:
  // A file's flush, write or truncation.
  std::optional<std::string> change_file(const Event& e) {
    if (!inside(e.path)) return std::nullopt;  // not below the tree under test
    // The flush of a file no name reaches any more changes nothing a crash could show.
    if (e.kind == Kind::FileFlush && e.path.string().ends_with(" (deleted)")) return std::nullopt;
    const auto node = find(e.path);
    if (!node || nodes_[*node].folder)
      return "no file " + e.path.string() + " for " + std::string(to_text(e.kind));
    Node& file = nodes_[*node];
    if (e.kind == Kind::FileFlush) {
      file.durable_data = file.live_data;
    } else if (e.kind == Kind::Truncate) {
      // Truncation works in both directions: a length beyond the present end adds zero bytes, as
      // ftruncate does.
      file.live_data.resize(e.offset);
    } else {
      // A write past the end fills the gap with zero bytes, as a hole in a file reads. With 4
      // bytes present, 3 bytes written at offset 6 make the size 9, and bytes 4 and 5 are zero.
      // Without the resize the copy would run past the string.
      if (file.live_data.size() < e.offset + e.bytes.size()) file.live_data.resize(e.offset + e.bytes.size());
      std::copy(e.bytes.begin(), e.bytes.end(),
                file.live_data.begin() + static_cast<std::ptrdiff_t>(e.offset));
    }
    return std::nullopt;
  }

  std::optional<std::string> flush_folder(const fs::path& path) {
    if (!inside(path)) return std::nullopt;
    const auto node = find(path);
    if (!node || !nodes_[*node].folder) return "no folder " + path.string() + " to flush";
    // Only this folder's own list of names becomes durable. The data of the files it names, and
    // the entries of folders below it, wait for their own flush.
    nodes_[*node].durable_entries = nodes_[*node].live_entries;
    return std::nullopt;
  }

  // An entry created, made or removed in its folder.
  std::optional<std::string> change_entry(const Event& e) {
    if (!inside(e.path)) return std::nullopt;
    const auto parent = find(e.path.parent_path());
    if (!parent || !nodes_[*parent].folder)
      return "no folder for " + std::string(to_text(e.kind)) + " " + e.path.string();
    auto& entries = nodes_[*parent].live_entries;
    const std::string name = e.path.filename().string();
    const auto found = entries.find(name);
    if (e.kind == Kind::Create) {
      // Creating a file that already has an entry changes nothing here: the node and its data
      // stay.
      if (found == entries.end()) {
        const std::size_t file = add(false);  // before the entry: adding moves the nodes
        nodes_[*parent].live_entries[name] = file;
      } else if (nodes_[found->second].folder) {
        return "a file created over the folder " + e.path.string();
      }
      return std::nullopt;
    }
    if (e.kind == Kind::MakeDirectory) {
      if (found != entries.end()) return "a folder made over " + e.path.string();
      const std::size_t folder = add(true);
      nodes_[*parent].live_entries[name] = folder;
      return std::nullopt;
    }
    // The kind of the node must fit the event: Unlink takes a file, RemoveDirectory a folder.
    if (found == entries.end() || nodes_[found->second].folder != (e.kind == Kind::RemoveDirectory))
      return "no " + e.path.string() + " to " + std::string(to_text(e.kind));
    // Only the live name goes. The node stays, because the folder's durable entries may name it
    // until the folder is flushed, and a crash before then brings the file back.
    entries.erase(found);
    return std::nullopt;
  }

  // Moves the node's index from one live entry list to another, so its data, its entries and its
  // durable side go along untouched. Both parents become dirty and are flushed separately, which
  // is how a crash can show the node under both names or neither.
  std::optional<std::string> rename(const fs::path& source, const fs::path& target) {
    if (!inside(source)) {
      if (!inside(target)) return std::nullopt;
      return "a rename into the tree from outside it: " + source.string();
    }
    const auto from = find(source.parent_path());
    const std::string name = source.filename().string();
    if (!from || !nodes_[*from].live_entries.contains(name)) return "no " + source.string() + " to rename";
    const std::size_t moved = nodes_[*from].live_entries.at(name);
    // Erased before the target is set: if both names are the same, the entry is put back below,
    // whereas the other order would lose it.
    nodes_[*from].live_entries.erase(name);
    if (!inside(target)) return std::nullopt;  // gone from the tree
    const auto to = find(target.parent_path());
    if (!to || !nodes_[*to].folder) return "no folder for " + target.string();
    nodes_[*to].live_entries[target.filename().string()] = moved;  // over whatever had that name
    return std::nullopt;
  }

  // Growing the vector can move the nodes, so a reference or iterator into one taken earlier must
  // not be used afterwards. The index returned stays good.
  std::size_t add(bool folder) {
    nodes_.push_back({folder, {}, {}, {}, {}});
    return nodes_.size() - 1;
  }

  void read(const fs::path& path, std::size_t node) {
    for (const auto& entry : fs::directory_iterator(path)) {
      // symlink_status() does not follow links, so a link is seen as itself and ends in the throw
      // below instead of being read as its target.
      const auto status = entry.symlink_status();
      const std::string name = entry.path().filename().string();
      if (fs::is_directory(status)) {
        const std::size_t child = add(true);
        nodes_[node].live_entries[name] = child;  // after add(), which moves the nodes
        read(entry.path(), child);
      } else if (fs::is_regular_file(status)) {
        const std::size_t child = add(false);
        std::ifstream in(entry.path(), std::ios::binary);
        nodes_[child].live_data.assign(std::istreambuf_iterator<char>(in), {});
        nodes_[child].durable_data = nodes_[child].live_data;
        nodes_[node].live_entries[name] = child;
      } else {
        throw std::runtime_error("the power-loss model holds files and folders only: " +
                                 entry.path().string());
      }
    }
    // Done once the list is complete, so a snapshot starts with no dirty node.
    nodes_[node].durable_entries = nodes_[node].live_entries;
  }

  // Follows the live entries, so a path means what it meant at that point of the replay. The root
  // gives "." and so node 0. A file has no entries, so a path leading through one finds nothing.
  std::optional<std::size_t> find(const fs::path& path) const {
    const fs::path relative = path.lexically_relative(root_);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    std::size_t node = 0;
    for (const auto& part : relative) {
      if (part == ".") continue;
      const auto& entries = nodes_[node].live_entries;
      const auto found = entries.find(part.string());
      if (found == entries.end()) return std::nullopt;
      node = found->second;
    }
    return node;
  }

  // Each entry as 'D' or 'F', the path's length, ':', the path, and for a
  // file its length, ':' and its bytes; a folder's entries follow it in name
  // order. A folder on the path to itself (a cycle of half-written moves) is
  // left out there.
  void serialize(std::size_t node, const std::string& path, const std::vector<bool>* written,
                 std::vector<bool>& on_path, std::string& out) const {
    const Node& n = nodes_[node];
    // The side is chosen anew for each node, so a folder written live may list a file that still
    // has its durable data, perhaps none at all.
    const bool live = written == nullptr || (node < written->size() && (*written)[node]);
    if (!path.empty()) {
      out += n.folder ? 'D' : 'F';
      // A folder a holding a file b with the bytes "hi" gives D1:aF3:a/b2:hi. The lengths let
      // names and data contain any byte, and the sorted entries make equal trees equal strings,
      // which finish() needs to drop duplicates.
      out += std::to_string(path.size()) + ':' + path;
      if (!n.folder) {
        const std::string& data = live ? n.live_data : n.durable_data;
        out += std::to_string(data.size()) + ':' + data;
      }
    }
    if (!n.folder) return;
    on_path[node] = true;
    for (const auto& [name, child] : live ? n.live_entries : n.durable_entries) {
      if (on_path[child]) continue;
      serialize(child, path.empty() ? name : path + "/" + name, written, on_path, out);
    }
    // Unmarked on the way out, so a folder durable in two parents is written under both; only one
    // that contains itself is cut short.
    on_path[node] = false;
  }

  fs::path root_;
  std::vector<Node> nodes_;
};

namespace {

// The serialized tree's entries made below `into`.
void make_tree(const std::string& tree, const fs::path& into) {
  std::size_t at = 0;
  const auto take = [&]() {
    // Reads one length-prefixed field and moves past it: at "3:a/b2:hi" it returns "a/b" and
    // leaves the position at "2:hi".
    const std::size_t colon = tree.find(':', at);
    const std::size_t length = std::stoul(tree.substr(at, colon - at));
    std::string out = tree.substr(colon + 1, length);
    at = colon + 1 + length;
    return out;
  };
  while (at < tree.size()) {
    const char kind = tree[at++];
    const fs::path path = into / take();
    if (kind == 'D') {
      fs::create_directory(path);
    } else {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      const std::string data = take();
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      if (!out) throw std::runtime_error("cannot make " + path.string());
    }
  }
}

std::string event_text(const Event& e, const fs::path& root) {
  const auto shown = [&](const fs::path& p) { return p.lexically_relative(root).string(); };
  std::string text = std::string(to_text(e.kind)) + " " + shown(e.path);
  if (e.kind == Kind::Rename) text = "rename " + shown(e.from) + " -> " + shown(e.path);
  return text;
}

}  // namespace

// The root is made canonical first, as later path comparisons are textual. Recording starts only
// after the snapshot is read, so a replay begins at exactly the state the first event met.
PowerLossRecorder::PowerLossRecorder(const fs::path& root)
    : root_(fs::canonical(root)), snapshot_(std::make_unique<DiskModel>(DiskModel::snapshot(root_))) {
  recorder_.emplace(ScopedDiskEventRecorder::Scope::EveryChange);
}

// Defined here because destroying the unique_ptr needs the full DiskModel, which the header only
// declares.
PowerLossRecorder::~PowerLossRecorder() = default;

std::expected<void, std::string> PowerLossRecorder::finish() {
  if (!recorder_) return std::unexpected("finish() was already called");
  events_ = recorder_->events();
  recorder_.reset();
  // A copy is replayed, so the snapshot itself stays as it was taken.
  DiskModel model = *snapshot_;
  std::set<std::string> seen;
  const std::size_t count = events_.size();
  const auto add_state = [&](std::string tree, std::size_t done, const std::string& written) {
    const bool returned = done == count;
    if (!seen.insert(tree).second) {
      // The same disk later on: the stricter reading of the later point holds.
      if (returned) {
        // states_ and trees_ grow together, so the position of a tree is also that of its state.
        const auto same = std::find(trees_.begin(), trees_.end(), tree);
        states_[static_cast<std::size_t>(same - trees_.begin())].operation_returned = true;
      }
      return;
    }
    std::string where = done == 0 ? "before the first event"
                                  : "after event " + std::to_string(done) + " of " + std::to_string(count) +
                                        " (" + event_text(events_[done - 1], root_) + ")";
    states_.push_back({done, returned, where + ", written: " + written});
    trees_.push_back(std::move(tree));
  };
  // Runs one past the number of events: 3 events give 4 crash points, the first before anything
  // happened.
  for (std::size_t done = 0; done <= count; ++done) {
    if (done > 0) {
      if (auto broken = model.apply(events_[done - 1]))
        return std::unexpected("event " + std::to_string(done) + ": " + *broken);
    }
    const std::vector<std::size_t> dirty = model.dirty_nodes();
    std::vector<bool> none;
    add_state(model.tree(none), done, "nothing unflushed");
    // Sized up to the highest dirty node only; serialize() takes nodes beyond it as not written,
    // and they are clean, so both sides agree.
    std::vector<bool> all(dirty.empty() ? 0 : dirty.back() + 1, false);
    for (const std::size_t node : dirty) all[node] = true;
    // With folders 0 and 3 and file 5 dirty, the loop adds 0 alone, 3 and 5, 3 alone, then 0 and
    // 5. Together with none and everything that makes 6 trees, before equal ones are dropped.
    for (const std::size_t node : dirty) {
      if (!model.is_folder(node)) continue;
      std::vector<bool> alone(all.size(), false);
      alone[node] = true;
      add_state(model.tree(alone), done, "the folder " + model.live_path(node) + " alone");
      std::vector<bool> others = all;
      others[node] = false;
      add_state(model.tree(others), done, "all but the folder " + model.live_path(node));
    }
    add_state(model.tree(all, true), done, "everything");
  }
  const std::string live = model.tree({}, true);
  // Reads the real tree again and compares names, kinds and bytes. A mismatch means the replay
  // missed a change, so the states built from it would prove nothing.
  if (live != DiskModel::snapshot(root_).tree({}, true)) {
    return std::unexpected(
        "the recorded events do not give the tree on disk: a change was made outside the file layer, "
        "or a file step does not report it");
  }
  return {};
}

// An index without a state throws std::out_of_range.
void PowerLossRecorder::materialize(std::size_t index, const fs::path& into) const {
  make_tree(trees_.at(index), into);
}

fs::path power_loss_disk_parent() {
  try {
    // Made only to learn whether a folder can be created there; the parent is returned, not the
    // probe.
    TemporaryFolder probe("movra-power-loss", "/dev/shm");
    return "/dev/shm";
  } catch (const std::runtime_error&) {
    return fs::temp_directory_path();  // none there, or not ours to write in
  }
}

std::expected<std::size_t, std::string> check_power_loss_states(
    const fs::path& root, const std::function<void()>& operation,
    const std::function<void(const fs::path& disk, const CrashState& state)>& check) {
  // The recorder must exist before the operation runs, and finish() must succeed before there are
  // states to use.
  PowerLossRecorder recorder(root);
  operation();
  if (auto finished = recorder.finish(); !finished) return std::unexpected(std::move(finished.error()));
  const fs::path parent = power_loss_disk_parent();
  for (std::size_t i = 0; i < recorder.states().size(); ++i) {
    // Each state gets its own folder, so whatever a check changes on one disk cannot reach the
    // next.
    TemporaryFolder disk("movra-power-loss", parent);
    recorder.materialize(i, disk.path());
    check(disk.path(), recorder.states()[i]);
  }
  return recorder.states().size();
}

}  // namespace movra::platform::testing
