// Writes stand-in movra_hand package folders for the tests.

#include "algorithm-adapter-hand/testing/stub_package.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"

namespace movra::hand::testing {

namespace fs = std::filesystem;

namespace {

// One check after the write covers a failed open as well, because a stream that did not open stays
// in its failed state and ignores the write.
void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Binary mode keeps the bytes exactly as stored, which the sizes and digests taken from them
// depend on.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the manifest will say about one file. Most corruptions edit these records and leave the
// disk alone, so that the declaration and the folder disagree.
struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

const char* variant_name(StubVariant variant) {
  switch (variant) {
    case StubVariant::Full:
      return "full";
    case StubVariant::NoPose:
      return "nopose";
    case StubVariant::PartialPose:
      return "partialpose";
    case StubVariant::MissingYaml:
      return "missing_yaml";
  }
  // Reached only by a value outside the enumerators.
  return "full";
}

constexpr const char* kFingers[] = {"thumb", "index", "middle", "ring", "pinky"};

}  // namespace

fs::path stub_library(StubVariant variant) {
  return fs::path(MOVRA_MH_STUB_DIR) / (std::string("libmh_stub_") + variant_name(variant) + ".so");
}

// Only the value is escaped; the key goes in as given. A value of the three bytes 'a', newline,
// 0xe9 under the key "k" gives the single line k=a\n\xe9, so a value never spills into a second
// conf line.
std::string conf_line(std::string_view key, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line(key);
  line += '=';
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up are negative, and the shift below would then index
    // outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash itself keeps a value holding a backslash and an 'n' distinct from one
    // holding a newline.
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f) {
      line += "\\x";
      // High half first: 0xe9 gives 14, written 'e', then 9, written '9'.
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    } else {
      line += c;
    }
  }
  // A value that is literally "@null" must stay a text.
  if (value == "@null") line = std::string(key) + "=\\x40null";
  return line;
}

// Built without conf_line on purpose, since that would escape the '@' and turn the marker into
// ordinary text.
std::string conf_null(std::string_view key) { return std::string(key) + "=@null"; }

std::string stub_hand_text() {
  return "# the stand-in's test hand\n"
         "reference_length 0.08\n"
         "joint thumb_flex flex thumb\n"
         "joint index_flex flex index\n"
         "joint middle_flex flex middle\n"
         "joint ring_flex flex ring\n"
         "joint pinky_flex flex pinky\n"
         "joint index_abduct abduct index\n"
         "joint middle_reach reach middle\n"
         "joint ring_world_y world ring 1\n";
}

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// order here is the order of the joints in skeleton_hand_text().
const std::vector<std::string>& skeleton_joint_suffixes() {
  static const std::vector<std::string> suffixes = {
      "thumb_cmc_flexion",     "thumb_cmc_abduction", "thumb_cmc_opposition", "thumb_mcp_flexion",
      "thumb_mcp_abduction",   "thumb_ip_flexion",    "index_mcp_flexion",    "index_mcp_abduction",
      "index_pip_flexion",     "index_dip_flexion",   "middle_mcp_flexion",   "middle_mcp_abduction",
      "middle_pip_flexion",    "middle_dip_flexion",  "ring_cmc_cup",         "ring_mcp_flexion",
      "ring_mcp_abduction",    "ring_pip_flexion",    "ring_dip_flexion",     "little_cmc_cup",
      "little_cmc_opposition", "little_mcp_flexion",  "little_mcp_abduction", "little_pip_flexion",
      "little_dip_flexion"};
  return suffixes;
}

std::string skeleton_hand_text() {
  std::string text =
      "# the built-in skeleton's joints, named by side\nreference_length 0.08\nsides right_ left_\n";
  for (const auto& suffix : skeleton_joint_suffixes()) {
    const std::string finger = suffix.substr(0, suffix.find('_'));
    // Suffixes ending in neither word, such as "ring_cmc_cup" and "thumb_cmc_opposition", become a
    // reach.
    const std::string kind = suffix.ends_with("abduction") ? "abduct"
                             : suffix.ends_with("flexion") ? "flex"
                                                           : "reach";
    // The joint keeps "little" in its name while its finger is written "pinky", as in the other
    // hand texts: "little_dip_flexion" gives "joint little_dip_flexion flex pinky".
    text += "joint " + suffix + " " + kind + " " + (finger == "little" ? "pinky" : finger) + "\n";
  }
  return text;
}

// The order gives each value a fixed index: 5 scalars, 12 root values, then 12 per finger. So
// "root.0" is at 5, "local.thumb.0" at 17, "local.index.0" at 29 and "world.thumb.0" at 77, with 5
// + 12 + 2 * 5 * 12 = 137 names in all.
std::vector<std::string> probe_joint_names() {
  std::vector<std::string> names = {"timestamp", "side", "local_mask", "world_mask", "glove_id_len"};
  for (int k = 0; k < 12; ++k) names.push_back("root." + std::to_string(k));
  for (const char* area : {"local", "world"}) {
    for (const char* finger : kFingers) {
      for (int k = 0; k < 12; ++k)
        names.push_back(std::string(area) + "." + finger + "." + std::to_string(k));
    }
  }
  return names;
}

std::string probe_hand_text() {
  std::string text = "# every field of the step input, raw\nreference_length 0.08\n";
  // The name is written twice, first as the joint's own name and then as the field it probes.
  for (const auto& name : probe_joint_names()) text += "joint " + name + " probe " + name + "\n";
  return text;
}

// The writer takes a key and then its value, and each begin needs its matching end before take()
// hands over the text.
std::string retargeting_manifest_text(std::string_view id, std::string_view hand) {
  json::TextWriter w;
  w.begin_object();
  w.key("kind").string("retargeting");
  w.key("id").string(id);
  w.key("version").string("1.0.0");
  w.key("supported_sources")
      .begin_array()
      .begin_object()
      .key("kind")
      .string("glove")
      .end_object()
      .end_array();
  w.key("supported_targets").begin_array().begin_object();
  w.key("kind").string("hand").key("name").string(hand);
  w.end_object().end_array();
  w.end_object();
  return w.take();
}

std::string calibration_manifest_text(std::string_view id, bool stages) {
  json::TextWriter w;
  w.begin_object();
  w.key("kind").string("calibration");
  w.key("id").string(id);
  w.key("version").string("1.0.0");
  // Without stages the key is left out altogether, not written as an empty workflow.
  if (stages) {
    w.key("calibration_workflow").begin_object().key("stages").begin_array();
    w.begin_object().key("id").string("open").key("prompt").string("Open your hand flat").end_object();
    // Only this stage carries a sample_count, so the workflow has one stage with the key and one
    // without it.
    w.begin_object().key("id").string("fist").key("prompt").string("Make a fist").key("sample_count");
    w.number(std::uint64_t{2}).end_object();
    w.end_array().end_object();
  }
  w.end_object();
  return w.take();
}

namespace {

// Derives the manifest ids from the package id: "stub.hand" gives "stub.hand.retarget" and
// "stub.hand.calibrate". The hand named in the retargeting manifest must also be a key of `hands`,
// here "stub".
StubPackageSpec fixture(std::string id, bool stages) {
  StubPackageSpec recipe;
  recipe.package_id = id;
  recipe.retargeting_manifest = retargeting_manifest_text(id + ".retarget", "stub");
  recipe.calibration_manifest = calibration_manifest_text(id + ".calibrate", stages);
  recipe.hands = {{"stub", stub_hand_text()}, {"probe", probe_hand_text()}};
  return recipe;
}

}  // namespace

StubPackageSpec stub_hand_spec() { return fixture("stub.hand", true); }
StubPackageSpec stub_nocal_spec() { return fixture("stub.nocal", false); }
StubPackageSpec builtin_skeleton_spec() {
  StubPackageSpec recipe = fixture("movra_hand.dynamic_openxr_hand", true);
  // The manifest and the hands are replaced together, because the manifest has to name a hand the
  // package carries. The calibration manifest from fixture() stays.
  recipe.retargeting_manifest = retargeting_manifest_text(recipe.package_id + ".retarget", "skeleton");
  recipe.hands = {{"skeleton", skeleton_hand_text()}};
  return recipe;
}

// Works in a strict order: write the files, record their sizes and digests, apply the corruption,
// then write the manifest from the records. A corruption applied before the records were taken
// would be recorded as if it belonged.
StubPackage make_stub_package(const fs::path& dir, const StubPackageSpec& recipe) {
  // Has to come first, since canonical() fails on a path that does not exist.
  fs::create_directories(dir);
  StubPackage package;
  package.root = fs::canonical(dir);
  package.library = package.root / recipe.native_library;
  package.resource_root = package.root / recipe.resource_root;
  package.conf = package.library.parent_path() / "mh_stub.conf";

  write_bytes(package.library, read_bytes(stub_library(recipe.variant)));
  std::string conf = "# written by make_stub_package\n";
  conf += conf_line("abi_major", std::to_string(recipe.abi_major)) + "\n";
  conf += conf_line("abi_minor", std::to_string(recipe.abi_minor)) + "\n";
  // An empty manifest text writes no line at all, which differs from conf_null(), where the key is
  // present and marked null.
  if (!recipe.retargeting_manifest.empty()) {
    conf += conf_line("retargeting_manifest", recipe.retargeting_manifest) + "\n";
  }
  if (!recipe.calibration_manifest.empty()) {
    conf += conf_line("calibration_manifest", recipe.calibration_manifest) + "\n";
  }
  for (const auto& line : recipe.conf) conf += line + "\n";
  write_bytes(package.conf, conf);
  // Creates the folder even when the recipe has no hands, in which case the loop below would not.
  fs::create_directories(package.resource_root / "hands");
  for (const auto& [name, text] : recipe.hands)
    write_bytes(package.resource_root / "hands" / (name + ".hand"), text);
  // Written before the folder is scanned, so these files are declared too. One with the path of an
  // earlier file replaces it.
  for (const auto& [path, bytes] : recipe.extra_files) write_bytes(package.root / path, bytes);

  // Every regular file of the folder, sorted, as the store would declare it.
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(package.root)) {
    // is_regular_file() follows links, so a link to a file needs the second test to be skipped.
    if (!item.is_regular_file() || item.is_symlink()) continue;
    const std::string relative = fs::relative(item.path(), package.root).generic_string();
    // The manifest cannot hold its own digest; one may already be here through extra_files.
    if (relative == "RELEASE_MANIFEST.json") continue;
    const std::string bytes = read_bytes(item.path());
    entries.push_back({relative, bytes.size(), digest::sha256_hex(bytes)});
  }
  // Directory iteration has no specified order; sorting makes the manifest the same on each run.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  const std::string library_path = fs::path(recipe.native_library).generic_string();
  // The corruptions that use the hand file expect a hand named "stub" in the recipe.
  const std::string hand_path = recipe.resource_root + "/hands/stub.hand";
  // Returns an iterator so the caller can edit or erase the record, and throws rather than let the
  // end iterator be dereferenced.
  const auto find = [&](const std::string& path) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == path; });
    if (it == entries.end()) throw std::runtime_error("make_stub_package: no entry " + path);
    return it;
  };
  switch (recipe.corruption) {
    case Corruption::None:
      break;
    case Corruption::MissingFile:
      // The record was taken before the removal, so the manifest still declares the file.
      fs::remove(package.root / hand_path);
      break;
    case Corruption::WrongSize:
      find(library_path)->size += 1;
      break;
    case Corruption::WrongDigest:
      find(library_path)->sha256 = digest::sha256_hex("other bytes");
      break;
    case Corruption::MalformedDigest:
      find(library_path)->sha256.pop_back();
      break;
    case Corruption::UppercaseDigest:
      // Digits are unaffected; only the letters a to f change.
      for (auto& e : entries) std::transform(e.sha256.begin(), e.sha256.end(), e.sha256.begin(), ::toupper);
      break;
    case Corruption::UndeclaredFile:
      entries.erase(find(hand_path));
      break;
    case Corruption::SelfEntry:
      entries.push_back({"RELEASE_MANIFEST.json", 0, digest::sha256_hex("")});
      break;
    case Corruption::DuplicateEntry: {
      // Copied out first, because push_back may reallocate the vector and invalidate the iterator.
      // With the default recipe the twin's path is "bin\libmovra_hand.so".
      Entry twin = *find(library_path);
      std::replace(twin.path.begin(), twin.path.end(), '/', '\\');
      entries.push_back(twin);
      break;
    }
    case Corruption::EscapingPath:
      // Lands in the parent of the package folder, so that folder must be writable, and packages
      // made side by side share the file. The declared size 7 is the length of "outside".
      write_bytes(package.root.parent_path() / "outside.txt", "outside");
      entries.push_back({"../outside.txt", 7, digest::sha256_hex("outside")});
      break;
    case Corruption::DirectoryEntry:
      entries.push_back({recipe.resource_root + "/hands", 0, digest::sha256_hex("")});
      break;
    case Corruption::SymlinkInResources: {
      // The target is an absolute path, as the root is canonical, so a copy of the package would
      // still link to this folder. The link is made after the scan, so its record is added by hand
      // below.
      fs::create_symlink(package.resource_root / "hands" / "stub.hand",
                         package.resource_root / "linked.hand");
      const std::string bytes = read_bytes(package.resource_root / "hands" / "stub.hand");
      entries.push_back({recipe.resource_root + "/linked.hand", bytes.size(), digest::sha256_hex(bytes)});
      break;
    }
  }

  json::TextWriter w(json::TextWriter::Layout::Pretty);
  w.begin_object();
  w.key("schema_version").number(std::uint64_t{1});
  w.key("package_id").string(recipe.package_id);
  w.key("package_version").string(recipe.package_version);
  w.key("platform").string(recipe.platform);
  w.key("architecture").string(recipe.architecture);
  w.key("abi_family").string(recipe.abi_family);
  w.key("abi_version").begin_object();
  w.key("major").number(std::uint64_t{recipe.abi_major});
  w.key("minor").number(std::uint64_t{recipe.abi_minor});
  w.end_object();
  w.key("native_library").string(recipe.native_library);
  w.key("resource_root").string(recipe.resource_root);
  w.key("files").begin_array();
  // Records added by a corruption follow the sorted ones, as the list is not sorted again.
  for (const auto& e : entries) {
    w.begin_object().key("path").string(e.path).key("size").number(e.size).key("sha256").string(e.sha256);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  write_bytes(package.root / "RELEASE_MANIFEST.json", w.take() + "\n");
  return package;
}

}  // namespace movra::hand::testing
