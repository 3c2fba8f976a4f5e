/*
 * Checks the capture store against real folders: the exact bytes and name of a saved file, the
 * refusals of validation and reading, how find chooses samples, and what is on disk after a save
 * is refused, killed, run beside another process or cut off by a power loss. Most store tests save
 * golden_set under kGoldenPlan, which agree with each other, and then vary one thing, such as the
 * file text, the plan, an injected fault or a second process. kGoldenFile and the digest inside it
 * follow from golden_set's payload text, so a change to that set or to the payload format must
 * update them together.
 */
#include "algorithms/capture/store/store.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "platform/folder_lock.hpp"
#include "platform/fs.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/power_loss.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSource = "glove.main.left";

// Two plans with equal stages but different ids get different identities, and so different capture
// files. The tests lean on this to put several files for one operator, source and side into one
// root.
CapturePlan plan_of(std::vector<std::string> ids, std::vector<CaptureStagePlan> stages) {
  CapturePlan plan;
  // Has to come before the move below, which leaves ids in an unspecified state; an identity taken
  // afterwards would no longer depend on the packages.
  plan.identity = capture_plan_identity(ids);
  plan.package_ids = std::move(ids);
  plan.stages = std::move(stages);
  return plan;
}

// Takes the timestamp first, the reverse of CaptureFrame's own order, because most tests tell
// frames apart by time alone and leave the payload an empty object.
CaptureFrame frame(double t, json::Value payload = json::Value::object()) { return {std::move(payload), t}; }

CaptureSet golden_set() {
  CaptureSet set;
  set.operator_id = "op";
  set.source_id = kSource;
  set.side = "left";
  set.created_at = 1.5;
  set.requirements = {{"open", 1, false}};
  // The payload is given with b before a and with 2.0 instead of 2. The expected text has a first
  // and still says 2.0, so both the key order and the spelling of a floating-point number are
  // pinned by the digest.
  set.stage_samples = {{"open", {frame(0.25, json::Value::parse(R"({"b":1,"a":2.0})"))}}};
  return set;
}

// The stage id, count and optional flag must equal the requirement in golden_set, or save refuses
// the pair. The label "Open" has no counterpart in a requirement and is not compared.
const CapturePlan kGoldenPlan = plan_of({"a", "b"}, {{"open", "Open", 1, false}});

// Compared byte for byte with what save writes: two spaces per level and no line break at the end.
// The digest belongs to the compact payload text, not to this indented form. Several tests edit
// this text by searching for exact fragments, so a change of spacing here breaks their search
// strings too.
constexpr std::string_view kGoldenFile = R"({
  "format_version": 1,
  "payload_sha256": "def171549580c6939a3c4ef444cf3b462211eb2ccfa9f197ba7688b5135e4b28",
  "payload": {
    "operator_id": "op",
    "source_id": "glove.main.left",
    "side": "left",
    "created_at": 1.5,
    "requirements": [
      {
        "stage_id": "open",
        "required_sample_count": 1,
        "optional": false
      }
    ],
    "stage_samples": [
      {
        "stage_id": "open",
        "frames": [
          {
            "payload": {
              "a": 2.0,
              "b": 1
            },
            "timestamp": 0.25
          }
        ]
      }
    ]
  }
})";

using platform::testing::read_file;
using platform::testing::write_file;

// Changes the first match only. A fragment that is not found fails the test, since otherwise the
// text would pass through unedited and a refusal test would examine a good file.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Sorted because a directory iterator gives no fixed order. Tests compare the whole list with the
// capture file's name alone, so anything else a save or an opening leaves in the root, a lock file
// included, makes them fail.
std::vector<std::string> names_in(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Each test gets its own root two levels below a fresh temporary folder. Neither level exists at
// first, so opening also has to create the parent.
class CaptureStoreTest : public ::testing::Test {
 protected:
  CaptureStore open() {
    // The sink holds a pointer to the fixture, so neither the store nor a copy of it may report
    // after the test object is gone. The stores here are locals of the test body, which end
    // earlier.
    auto store = CaptureStore::open(root_, [this](const std::string& text) { warnings_.push_back(text); });
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  }

  // Declared before root_, whose initialiser reads its path; members are initialised in
  // declaration order, so swapping the two would read an unconstructed folder.
  platform::testing::TemporaryFolder folder_{"capture-store"};
  fs::path root_ = folder_.path() / "glove" / "captures";
  std::vector<std::string> warnings_;
};

TEST(CaptureFile, GoldenNameAndPayload) {
  // Only computes a name, so "/r" need not exist. The creation time is no argument, which is why a
  // later save of the same identity lands on the same file.
  const fs::path path = capture_file_path("/r", "op", kSource, "left", capture_plan_identity({"a", "b"}));
  EXPECT_EQ(path,
            fs::path("/r/capture-bbb06c7c33ec064d15e9421f7df7e1310f8c75435ecc0f3febf314794368944a.json"));
  // This exact string is what the digest in kGoldenFile is taken over. The numbers show the
  // formatting rules: 1.5 and 0.25 stay as they are, 2.0 keeps its fraction and the integer 1
  // gains none.
  EXPECT_EQ(
      golden_set().payload_text(),
      R"({"operator_id":"op","source_id":"glove.main.left","side":"left","created_at":1.5,)"
      R"("requirements":[{"stage_id":"open","required_sample_count":1,"optional":false}],)"
      R"("stage_samples":[{"stage_id":"open","frames":[{"payload":{"a":2.0,"b":1},"timestamp":0.25}]}]})");
}

TEST_F(CaptureStoreTest, SaveWritesTheGoldenFile) {
  const CaptureStore store = open();
  auto saved = store.save(kGoldenPlan, golden_set());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ((*saved)->payload_sha256, "def171549580c6939a3c4ef444cf3b462211eb2ccfa9f197ba7688b5135e4b28");
  const fs::path file = capture_file_path(root_, "op", kSource, "left", kGoldenPlan.identity);
  EXPECT_EQ(read_file(file), kGoldenFile);
  // With only the final file listed, the temporary file of the save must already have been renamed
  // away.
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{file.filename().string()}));
  EXPECT_TRUE(warnings_.empty());

  auto read = read_capture_envelope(kGoldenFile);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->payload_sha256, *(*saved)->payload_sha256);
  // The digest travels beside the set in RawEnvelope. Inside the set it stays empty after reading,
  // while the set returned by save carries it.
  EXPECT_FALSE(read->set.payload_sha256.has_value());
  // Reading and writing again must give the same text; a parser that turned 2.0 into 2 would show
  // up here.
  EXPECT_EQ(read->set.payload_text(), golden_set().payload_text());
  EXPECT_EQ(store.contains_payload(*(*saved)->payload_sha256), true);
  EXPECT_EQ(store.contains_payload(std::string(64, '0')), false);

  // The last save of one identity wins; another identity gets its own file.
  CaptureSet second = golden_set();
  // The creation time is part of the payload but not of the file name, so this save replaces the
  // first file instead of adding one.
  second.created_at = 2.5;
  ASSERT_TRUE(store.save(kGoldenPlan, second).has_value());
  // The stages are the same as in the golden plan; only the package ids differ, and that alone
  // gives a second file. Three saves therefore leave two files.
  const CapturePlan other = plan_of({"c"}, kGoldenPlan.stages);
  ASSERT_TRUE(store.save(other, golden_set()).has_value());
  EXPECT_EQ(names_in(root_).size(), 2u);
  EXPECT_NE(read_file(file).find("\"created_at\": 2.5"), std::string::npos);
}

TEST(CaptureSetValidate, RulesInOrder) {
  // Starts from a valid set and applies one edit. The base is chosen to sit inside the rules:
  // stage a has three frames where two are required, so a surplus is allowed, and the optional
  // stage b has no samples at all.
  const auto with = [](auto edit) {
    CaptureSet set;
    set.operator_id = "op";
    set.source_id = kSource;
    set.side = "left";
    set.created_at = 1;
    set.requirements = {{"a", 2, false}, {"b", 1, true}};
    set.stage_samples = {{"a", {frame(0), frame(1), frame(2)}}};
    edit(set);
    return set.validate();
  };
  struct Case {
    std::function<void(CaptureSet&)> edit;
    std::optional<std::string> message;
  };
  // Some edits break two rules at once to fix the order. The blank operator comes with an unknown
  // stage zz, yet the metadata message must win. U+3000, the ideographic space, counts as blank as
  // well as the space and the tab.
  const std::vector<Case> cases = {
      {[](CaptureSet&) {}, std::nullopt},
      {[](CaptureSet& s) { s.requirements.clear(), s.stage_samples.clear(); }, std::nullopt},
      {[](CaptureSet& s) {
         s.operator_id = " \t\u3000";
         s.stage_samples.push_back({"zz", {}});
       },
       "capture set metadata is incomplete"},
      {[](CaptureSet& s) { s.created_at = std::nan(""); }, "capture set metadata is incomplete"},
      {[](CaptureSet& s) {
         s.requirements.push_back({"a", 1, true});
       },
       "capture plan contains duplicate stages"},
      {[](CaptureSet& s) {
         s.stage_samples.push_back({"zz", {}});
       },
       "capture set contains unknown stage zz"},
      {[](CaptureSet& s) {
         s.stage_samples.push_back({"a", {frame(0), frame(1)}});
       },
       "capture set contains duplicate stage a"},
      {[](CaptureSet& s) { s.stage_samples[0].frames.resize(1); },
       "capture stage a has 1 frames, requires 2"},
      {[](CaptureSet& s) { s.stage_samples[0].frames[2].timestamp = INFINITY; },
       "capture stage a has a non-finite timestamp"},
      {[](CaptureSet& s) { s.stage_samples.clear(); }, "capture set is missing required stage a"},
  };
  // The index is printed on failure because the edits are lambdas and have no readable form.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(with(cases[i].edit), cases[i].message) << i;

  CaptureSet set = golden_set();
  EXPECT_EQ(set.validate_against_plan(kGoldenPlan.stages), std::nullopt);
  // Only the optional flag differs from the golden plan, which is enough for a mismatch. An empty
  // plan does not match either, although an empty set is valid by itself.
  EXPECT_EQ(set.validate_against_plan({{"open", "Open", 1, true}}),
            "capture set does not match the supplied plan");
  EXPECT_EQ(set.validate_against_plan({}), "capture set does not match the supplied plan");
}

TEST(CaptureEnvelope, ReadingRefusals) {
  struct Case {
    std::string text;
    CaptureStoreError::Kind kind;
    std::string message;  // empty: only the kind is checked
  };
  const std::string good(kGoldenFile);
  // The kind separates text that does not parse into an envelope from one that parses but is not
  // acceptable. A missing version or a second document after the first is Json; version 2 or a
  // wrong digest is Invalid. Writing 2 for 2.0 changes no value but still breaks the digest,
  // because the raw text is hashed. Upper-case hex is refused as well, so digests are compared by
  // exact spelling.
  const std::vector<Case> cases = {
      {replace_once(good, "\"format_version\": 1", "\"format_version\": 2"), CaptureStoreError::Kind::Invalid,
       "invalid capture set: unsupported capture format version 2"},
      {replace_once(good, "\"a\": 2.0", "\"a\": 2"), CaptureStoreError::Kind::Invalid,
       "invalid capture set: capture payload digest mismatch"},
      {replace_once(good, "\"op\"", "\"oq\""), CaptureStoreError::Kind::Invalid,
       "invalid capture set: capture payload digest mismatch"},
      {replace_once(good, "def171549580c6939a3c4ef", "DE41A05FE7D6F4A0C595046"),
       CaptureStoreError::Kind::Invalid, "invalid capture set: capture payload digest mismatch"},
      {good + "\n{}", CaptureStoreError::Kind::Json, ""},
      {replace_once(good, "\"format_version\": 1,", ""), CaptureStoreError::Kind::Json, ""},
  };
  for (const Case& c : cases) {
    auto read = read_capture_envelope(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind(), c.kind) << c.text;
    if (c.message.empty()) {
      // Only the prefix is checked, which leaves the parser's own wording free to change.
      EXPECT_TRUE(read.error().message().starts_with("capture store JSON failed: "));
    } else {
      EXPECT_EQ(read.error().message(), c.message);
    }
  }
  // Re-indented: white space outside strings does not count.
  std::string flat;
  // Flipping at each quote is enough because the golden text holds no escaped quotes; a string
  // with a backslash before a quote would need real parsing.
  bool in_string = false;
  for (char c : good) {
    if (c == '"') in_string = !in_string;
    if (!in_string && (c == ' ' || c == '\n')) continue;
    flat += c;
  }
  // The stripped text gets a tab in front, a CRLF and spaces after the outermost brace, and a line
  // break at the end. These lie outside the payload, so reading has to tolerate white space around
  // the envelope as well as a payload without any.
  EXPECT_TRUE(read_capture_envelope("\t" + replace_once(flat, "{", "{\r\n   ") + "  \n").has_value());
  // A source with '/' or a side "~" makes the file unreadable as JSON, even
  // under a matching digest.
  CaptureSet bad = golden_set();
  bad.source_id = "glove/main";
  const std::string payload = bad.payload_text();
  // Built by hand with the true digest of the altered payload. Editing kGoldenFile instead would
  // stop at the digest mismatch and never reach the identifier check.
  const std::string text = R"({"format_version":1,"payload_sha256":")" + digest::sha256_hex(payload) +
                           R"(","payload":)" + payload + "}";
  auto refused = read_capture_envelope(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CaptureStoreError::Kind::Json);
  EXPECT_NE(refused.error().message().find("invalid identifier segment: glove/main"), std::string::npos);
}

TEST_F(CaptureStoreTest, FindSkipsWhatIsNotAValidCaptureFile) {
  const CaptureStore store = open();
  ASSERT_TRUE(store.save(kGoldenPlan, golden_set()).has_value());
  const fs::path file = capture_file_path(root_, "op", kSource, "left", kGoldenPlan.identity);
  const std::string good = read_file(file);
  fs::remove(file);
  // Empties the root and then writes one file, so the answer depends on that file alone. Find must
  // succeed in each case: a bad file is passed over and does not turn the lookup into an error.
  const auto found_with = [&](std::string name, std::string bytes) {
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    write_file(root_ / name, bytes);
    auto found = store.find("op", kSource, "left", kGoldenPlan);
    EXPECT_TRUE(found.has_value());
    return found && found->contains("open");
  };
  EXPECT_TRUE(found_with(file.filename().string(), good));
  // Takes out the line break and indentation before the first requirement; with the white space
  // outside strings ignored, the digest still matches.
  EXPECT_TRUE(found_with(file.filename().string(), replace_once(good, "\n      {", "{")));
  // The name need not be the one save would choose. A file is considered by its ending and judged
  // by its content, and in "x.tmp.json" only the last extension counts.
  EXPECT_TRUE(found_with("copy.json", good));
  EXPECT_TRUE(found_with("x.tmp.json", good));
  EXPECT_FALSE(found_with(file.filename().string(), replace_once(good, "2.0", "2")));
  // The quotes in the search text matter: they select the side and pass over "glove.main.left",
  // where a dot stands before the word.
  EXPECT_FALSE(found_with(file.filename().string(), replace_once(good, "\"left\"", "\"lefT\"")));
  EXPECT_FALSE(found_with(file.filename().string(), replace_once(good, "def171549580", "DEF171549580")));
  EXPECT_FALSE(found_with(file.filename().string(),
                          replace_once(good, "\"format_version\": 1", "\"format_version\": 2")));
  // The extension is matched with its case, and a name that is nothing but ".json" has no
  // extension in the sense of std::filesystem.
  EXPECT_FALSE(found_with("copy.JSON", good));
  EXPECT_FALSE(found_with(".json", good));
  EXPECT_FALSE(found_with(file.filename().string() + ".tmp", good));
  // Changing the operator inside the payload also breaks the digest. Files that are intact but
  // belong to another operator or side are covered by FindOrderAndCut.
  EXPECT_FALSE(found_with("copy.json", replace_once(good, "\"op\"", "\"other\"")));

  // A directory and a link named like capture files are passed over.
  for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
  // The target holds a perfectly good capture, so the link can only be missed because links are
  // not followed. The folder below carries a real capture name, and trying to read it as a file
  // must not surface as an error.
  write_file(folder_.path() / "outside.json", good);
  fs::create_directory(root_ / file.filename());
  fs::create_symlink(folder_.path() / "outside.json", root_ / "link.json");
  auto found = store.find("op", kSource, "left", kGoldenPlan);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(store.contains_payload("def171549580c6939a3c4ef444cf3b462211eb2ccfa9f197ba7688b5135e4b28"),
            false);
}

TEST_F(CaptureStoreTest, FindOrderAndCut) {
  const CaptureStore store = open();
  const std::vector<CaptureStagePlan> stages = {
      {"a", "A", 2, false}, {"b", "B", 1, true}, {"c", "C", 1, true}};
  const CapturePlan current = plan_of({"p"}, stages);
  // Takes its requirements from the stages above, so each set passes the check against any of the
  // plans here and only the time and the samples vary.
  const auto set_with = [&](double created_at, std::vector<CaptureStageSample> samples) {
    CaptureSet set;
    set.operator_id = "op";
    set.source_id = kSource;
    set.side = "left";
    set.created_at = created_at;
    for (const auto& s : stages)
      set.requirements.push_back({s.stage_id, s.required_sample_count, s.optional});
    set.stage_samples = std::move(samples);
    return set;
  };
  // The current plan's file: a has three frames (cut to two), b has none.
  ASSERT_TRUE(store.save(current, set_with(1, {{"a", {frame(1), frame(2), frame(3)}}})).has_value());
  // Two older files of other plans, equal created_at: the name that sorts
  // last wins for b; c comes from the newer one.
  const CapturePlan old1 = plan_of({"q1"}, stages);
  const CapturePlan old2 = plan_of({"q2"}, stages);
  ASSERT_TRUE(store.save(old1, set_with(5, {{"a", {frame(10), frame(11)}}, {"b", {frame(21)}}})).has_value());
  ASSERT_TRUE(store.save(old2, set_with(5, {{"a", {frame(30), frame(31)}}, {"b", {frame(41)}}})).has_value());
  // The newest file by creation time, 9, but without samples for b. That stage must therefore fall
  // back to the two files with time 5 instead of ending up empty.
  const CapturePlan old3 = plan_of({"q3"}, stages);
  ASSERT_TRUE(store.save(old3, set_with(9, {{"a", {frame(50), frame(51)}}, {"c", {frame(61)}}})).has_value());
  const std::string name1 =
      capture_file_path(root_, "op", kSource, "left", old1.identity).filename().string();
  const std::string name2 =
      capture_file_path(root_, "op", kSource, "left", old2.identity).filename().string();
  // File names are hashes, so which one sorts last cannot be read off the ids and is worked out
  // here. If old1's name is the greater, b comes from its frame at 21, otherwise from old2's at
  // 41.
  const double b_expected = name1 > name2 ? 21 : 41;

  auto found = store.find("op", kSource, "left", current);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 3u);
  const auto times = [&](const std::string& id) {
    std::vector<double> t;
    for (const auto& f : found->at(id).frames) t.push_back(f.timestamp);
    return t;
  };
  // The current plan's file has creation time 1, the oldest of all, and still supplies a: a file
  // of the same plan comes before newer files of other plans. Its frames 1, 2, 3 are cut to the
  // required two, keeping the first ones.
  EXPECT_EQ(times("a"), (std::vector<double>{1, 2}));
  EXPECT_EQ(times("b"), (std::vector<double>{b_expected}));
  // The current plan's file has nothing for c, so the sample at 61 from the file with time 9 is
  // taken. One result can thus mix stages from several files.
  EXPECT_EQ(times("c"), (std::vector<double>{61}));
  EXPECT_EQ(found->at("a").stage_id, "a");
  // Another operator or side sees nothing of these.
  EXPECT_TRUE(store.find("op2", kSource, "left", current)->empty());
  EXPECT_TRUE(store.find("op", kSource, "right", current)->empty());
}

TEST_F(CaptureStoreTest, UnreadableFileFailsFindOnly) {
  const CaptureStore store = open();
  auto saved = store.save(kGoldenPlan, golden_set());
  ASSERT_TRUE(saved.has_value());
  write_file(root_ / "locked.json", "{}");
  // Only the file loses its permissions; the folder can still be listed, so the failure comes from
  // reading the file.
  fs::permissions(root_ / "locked.json", fs::perms::none);
  // A privileged user can read the file regardless of its mode, and then the failure this test
  // needs cannot be produced.
  if (platform::read_whole_file_no_follow(root_ / "locked.json"))
    GTEST_SKIP() << "this user reads any file (root)";
  // The two lookups differ on purpose of their contracts: a read error makes find fail, even with
  // a good file beside it, while contains_payload passes over the unreadable file and still finds
  // the digest.
  auto found = store.find("op", kSource, "left", kGoldenPlan);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().message().starts_with("capture store I/O failed: ")) << found.error().message();
  EXPECT_EQ(store.contains_payload(*(*saved)->payload_sha256), true);
}

// A save in another process leaves a temporary file for a moment: one gone
// between the read of the folder and the read of its kind is not a failure.
// Proves K2 (docs/stores.md).
TEST_F(CaptureStoreTest, FindOverlooksATemporaryFileThatVanishesWhileListing) {
  const CaptureStore store = open();
  auto saved = store.save(kGoldenPlan, golden_set());
  ASSERT_TRUE(saved.has_value());
  const std::string temporary = ".capture-x.json.0123456789abcdef0123456789abcdef.tmp";
  write_file(root_ / temporary, "{}");
  int removed = 0;
  // Deletes the temporary file at the moment the listing reaches it. The counter rises only when a
  // file was really deleted, so the later checks for 1 and 2 prove that each lookup met the
  // vanishing file.
  platform::testing::ScopedListingHook hook([&](const fs::path& folder, std::string_view name) {
    if (name == temporary && fs::remove(folder / name)) ++removed;
  });
  auto found = store.find("op", kSource, "left", kGoldenPlan);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(found->size(), 1U);
  // The first lookup removed the file, so it has to be put back before contains_payload can meet
  // the same situation.
  write_file(root_ / temporary, "{}");
  EXPECT_EQ(store.contains_payload(*(*saved)->payload_sha256), true);
  EXPECT_EQ(removed, 2);
}

// The same with a real second process: a child saves captures in a loop
// (each through a temporary file) while this one looks for stages.
// Proves K2 (docs/stores.md).
TEST_F(CaptureStoreTest, FindWhileAnotherProcessSaves) {
  // Puts a complete golden file in place before the race starts. Later saves replace it by rename,
  // so each lookup below can demand exactly one stage, with no moment at which the file may be
  // absent.
  ASSERT_TRUE(open().save(kGoldenPlan, golden_set()).has_value());
  // Entries find passes over: they widen the moment between the two reads.
  for (int i = 0; i < 500; ++i) write_file(root_ / ("notes-" + std::to_string(i) + ".txt"), "");
  const CapturePlan other_plan = plan_of({"c"}, {{"open", "Open", 1, false}});
  const fs::path stop = folder_.path() / "stop";
  platform::testing::ChildProcess writer([&](const platform::testing::ChildSide& side) {
    auto store = CaptureStore::open(root_, {});
    if (!store) return 1;
    // Even rounds replace the file that the parent looks up, odd rounds write the other plan's
    // file. The round number as creation time makes the content differ each time. Readiness is
    // reported after the first save, so the parent does not start against an idle writer.
    for (int round = 0; !fs::exists(stop); ++round) {
      CaptureSet set = golden_set();
      set.created_at = round;
      if (!store->save(round % 2 == 0 ? kGoldenPlan : other_plan, std::move(set))) return 2;
      if (round == 0) side.ready();
    }
    return 0;
  });
  ASSERT_TRUE(writer.wait_ready());
  const CaptureStore store = open();
  int failures = 0;
  std::string first_failure;
  for (int round = 0; round < 400; ++round) {
    auto found = store.find("op", kSource, "left", kGoldenPlan);
    if (!found) {
      // Counts the failures and keeps the first message, so a race that hits many rounds gives one
      // readable report.
      if (failures++ == 0) first_failure = found.error().message();
      continue;
    }
    EXPECT_EQ(found->size(), 1U);
  }
  EXPECT_EQ(failures, 0) << first_failure;
  write_file(stop, "");
  // An exit code of 1 would mean the child could not open the store, 2 that one of its saves
  // failed while this process was reading.
  EXPECT_EQ(writer.wait(), 0);  // it saved until told to stop
}

TEST_F(CaptureStoreTest, RemovedRootIsEmptyAndRecreatedBySave) {
  const CaptureStore store = open();
  // Removes the folder under an open store, whose handle must stay usable: lookups treat the
  // absent root as empty, and the save makes it again without a new opening.
  fs::remove_all(root_);
  auto found = store.find("op", kSource, "left", kGoldenPlan);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(store.contains_payload("x"), false);
  ASSERT_TRUE(store.save(kGoldenPlan, golden_set()).has_value());
  EXPECT_EQ(store.find("op", kSource, "left", kGoldenPlan)->size(), 1u);
}

TEST_F(CaptureStoreTest, RefusedSavesKeepTheEarlierFile) {
  const CaptureStore store = open();
  // Validation against the plan comes first.
  auto mismatch = store.save(plan_of({"a"}, {}), golden_set());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "invalid capture set: capture set does not match the supplied plan");

  // A source the reader refuses: written, read back, refused before the
  // rename, so the earlier file stays and no temporary file is left.
  CaptureSet bad = golden_set();
  bad.source_id = "glove/main";
  // The slash in the source is only hashed into the name, so the target is still a plain file
  // directly in the root.
  const fs::path target = capture_file_path(root_, "op", "glove/main", "left", kGoldenPlan.identity);
  write_file(target, "earlier");
  auto refused = store.save(kGoldenPlan, bad);
  ASSERT_FALSE(refused.has_value());
  // The Json kind shows that the refusal came from reading the temporary file back, since a failed
  // check of the set itself would be Invalid.
  EXPECT_EQ(refused.error().kind(), CaptureStoreError::Kind::Json);
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{target.filename().string()}));
}

TEST_F(CaptureStoreTest, AFailedFolderFlushIsAWarningNotAFailure) {
  const CaptureStore store = open();
  {
    // The fault ends with this block, so the lookup further down runs against a normally working
    // file system and shows that the set was stored.
    const platform::testing::ScopedDirectorySyncFault fault(EIO);
    auto saved = store.save(kGoldenPlan, golden_set());
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("could not flush its folder: flush directory: "), std::string::npos)
      << warnings_[0];
  EXPECT_EQ(store.find("op", kSource, "left", kGoldenPlan)->size(), 1u);
}

// A process stopped while it removes what dead saves left holds the saves
// lock exclusive: a save here gives up after the folder lock's deadline with
// a text that names the lock file, keeps the earlier file, and works again
// once that process is gone.
// Proves K3 and F3 (docs/stores.md).
TEST_F(CaptureStoreTest, ASaveBesideAStoppedLeftoverRemovalGivesUpByName) {
  const CaptureStore store = open();
  ASSERT_TRUE(store.save(kGoldenPlan, golden_set()).has_value());
  const fs::path file = capture_file_path(root_, "op", kSource, "left", kGoldenPlan.identity);
  const std::string earlier = platform::testing::read_file(file);
  platform::testing::ChildProcess remover([&](const platform::testing::ChildSide& side) {
    auto lock = platform::FolderLock::open(root_);
    if (!lock) return 2;
    auto removing = lock->try_lock_saves_exclusive();
    // The outer result tells whether the attempt itself failed, the inner one whether the lock was
    // gained. Both must hold before readiness is reported, or the parent would be testing against
    // a lock nobody has.
    if (!removing || !*removing) return 2;
    side.ready();
    side.wait_released();
    return 0;
  });
  ASSERT_TRUE(remover.wait_ready());
  // The child is suspended while it holds the lock and is never released, so the save below has to
  // run into its deadline.
  remover.stop();
  CaptureSet later = golden_set();
  later.created_at = 2.5;
  auto refused = store.save(kGoldenPlan, later);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "capture store I/O failed: lock file " +
                                           platform::FolderLock::lock_file_of(root_).string() +
                                           " is held by another process");
  EXPECT_EQ(platform::testing::read_file(file), earlier);
  // The operating system drops the file locks of a process that ends, so the same set that was
  // just refused can be saved with the same store.
  remover.kill();
  ASSERT_TRUE(store.save(kGoldenPlan, later).has_value());
}

// Where the file system keeps no locks, saves go on uncoordinated (each
// file still replaced atomically by its rename), and the store (with its copies) says once that processes on
// the data home are not coordinated.
// Proves K5 (docs/stores.md).
TEST_F(CaptureStoreTest, WithoutFileLocksSavesWorkAndWarnOnce) {
  const CaptureStore store = open();
  // The copy takes part so that the single expected warning also proves that copies share the
  // record of having warned; a flag held separately would give two texts.
  const CaptureStore copy = store;
  // Set after opening, so the lock file was opened normally and only the saves meet the refusal.
  platform::testing::ScopedLockRefusal no_locks;
  ASSERT_TRUE(store.save(kGoldenPlan, golden_set()).has_value());
  CaptureSet later = golden_set();
  later.created_at = 2.5;
  ASSERT_TRUE(copy.save(kGoldenPlan, later).has_value());
  EXPECT_EQ(store.find("op", kSource, "left", kGoldenPlan)->size(), 1u);
  EXPECT_EQ(warnings_,
            std::vector<std::string>{
                "capture store: lock file " + platform::FolderLock::lock_file_of(root_).string() +
                " cannot be locked, the file system keeps no locks: " + platform::os_error_text(ENOLCK) +
                "; processes that share this data home are not coordinated"});
}

// A save killed in the middle leaves its temporary file; the next opening
// removes it, but never the temporary file of a save that still runs.
// Proves K4 and F4 (docs/stores.md).
TEST_F(CaptureStoreTest, OpeningRemovesWhatKilledSavesLeftAndOnlyThat) {
  const CaptureStore store = open();
  ASSERT_TRUE(store.save(kGoldenPlan, golden_set()).has_value());
  const fs::path file = capture_file_path(root_, "op", kSource, "left", kGoldenPlan.identity);
  const std::string earlier = read_file(file);
  CaptureSet newer = golden_set();
  newer.created_at = 9.5;
  struct Case {
    const char* name;
    platform::testing::FileFaultStep pause_before;
  };
  // Stops the save at two points of its life: with the content written but not flushed, and with a
  // complete, verified file that lacks only its rename. The second leftover is a valid capture by
  // content, yet it must be removed as well.
  for (const Case& c : {Case{"written, not yet flushed", platform::testing::FileFaultStep::Sync},
                        Case{"verified, not yet renamed", platform::testing::FileFaultStep::Rename}}) {
    for (const bool killed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (killed ? ", killed" : ", still running"));
      platform::testing::ChildProcess saver([&](const platform::testing::ChildSide& side) {
        // Installed inside the child, so only its save is paused; the parent's own opening below
        // runs through.
        const platform::testing::ScopedFileStepHook pause(c.pause_before, [&] {
          side.ready();
          side.wait_released();
        });
        auto mine = CaptureStore::open(root_);
        return mine && mine->save(kGoldenPlan, newer).has_value() ? 0 : 1;
      });
      ASSERT_TRUE(saver.wait_ready());
      // Confirms that the pause fell while the temporary file existed. Without it, the removal
      // check could pass with nothing to remove.
      ASSERT_EQ(names_in(root_).size(), 2U);  // the file and the save's temporary file
      if (killed) saver.kill();
      // A running save holds the saves lock shared, so this opening must succeed without cleaning
      // up. After a kill that lock is gone and the leftover may go.
      ASSERT_TRUE(CaptureStore::open(root_).has_value());
      if (killed) {
        EXPECT_EQ(names_in(root_), (std::vector<std::string>{file.filename().string()}));
        EXPECT_EQ(read_file(file), earlier);
        continue;
      }
      EXPECT_EQ(names_in(root_).size(), 2U);  // left to the save that runs
      saver.release();
      EXPECT_EQ(saver.wait(), 0);
      EXPECT_EQ(names_in(root_), (std::vector<std::string>{file.filename().string()}));
      EXPECT_NE(read_file(file).find("\"created_at\": 9.5"), std::string::npos);
      // The released save has replaced the file, so the earlier content is put back. The next
      // round's killed case compares against it.
      write_file(file, earlier);
    }
  }
}

TEST(CaptureStoreLock, OneMutexPerLexicalRootWhileHeld) {
  // Normalising the text turns "/x/y/../captures" into "/x/captures", so both calls must give the
  // same mutex. None of these folders has to exist.
  auto a = capture_store_root_lock("/x/y/../captures");
  auto b = capture_store_root_lock("/x/captures");
  EXPECT_EQ(a, b);
  EXPECT_NE(capture_store_root_lock("/x/other"), a);
  const auto* before = a.get();
  a.reset();
  b.reset();
  auto c = capture_store_root_lock("/x/captures");
  EXPECT_TRUE(c != nullptr);
  (void)before;
}

// On every disk a power loss during a first save (the store's folders made
// by it) or a replacement could leave: the store opens, every capture file in
// it reads whole, and it holds the earlier set or the saved one, the saved one
// once the save returned.
// Proves K1 (docs/stores.md).
TEST(CaptureStorePowerLoss, ASaveLeavesTheEarlierSetOrTheSavedOne) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacement" : "first save");
    platform::testing::TemporaryFolder folder("capture-power-loss");
    const fs::path root = folder.path() / "glove" / "captures";
    std::optional<std::string> earlier;
    if (replace) {
      CaptureSet set = golden_set();
      // The other timestamp gives the earlier set its own digest, which is how the checks below
      // tell the two sets apart under one file name.
      set.stage_samples[0].frames[0].timestamp = 0.5;
      auto saved = CaptureStore::open(root, {}).value().save(kGoldenPlan, std::move(set));
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
      earlier = (*saved)->payload_sha256;
    }
    // Filled by the saving step and read by the checking step, so the checks are meaningful only
    // once that save has run.
    std::string saved_digest;
    const auto checked = platform::testing::check_power_loss_states(
        folder.path(),
        [&] {
          auto store = CaptureStore::open(root, {});
          ASSERT_TRUE(store.has_value()) << store.error().message();
          auto saved = store->save(kGoldenPlan, golden_set());
          ASSERT_TRUE(saved.has_value()) << saved.error().message();
          saved_digest = *(*saved)->payload_sha256;
        },
        [&](const fs::path& disk, const platform::testing::CrashState& state) {
          SCOPED_TRACE(state.description);
          // Each simulated disk lies in a folder of its own, so the root is rebuilt from its
          // relative part, "glove/captures". Opening comes before the listing below because it
          // creates the root where the power loss left none.
          auto store = CaptureStore::open(disk / root.lexically_relative(folder.path()), {});
          ASSERT_TRUE(store.has_value()) << store.error().message();
          for (const auto& entry : fs::directory_iterator(disk / root.lexically_relative(folder.path()))) {
            if (entry.path().extension() != ".json") continue;
            auto read = read_capture_envelope(read_file(entry.path()));
            EXPECT_TRUE(read.has_value()) << entry.path() << ": " << read.error().message();
          }
          const bool has_saved = store->contains_payload(saved_digest).value();
          const bool has_earlier = earlier && store->contains_payload(*earlier).value();
          // Once the save has returned, only the saved set will do. Before that, a replacement may
          // still show the earlier set, and a first save may show nothing, since earlier is then
          // empty and has_earlier false.
          EXPECT_TRUE(has_saved || (!state.operation_returned && (has_earlier || !earlier)))
              << (state.operation_returned ? "the saved set is lost" : "the earlier set is lost");
          const auto found = store->find("op", kSource, "left", kGoldenPlan);
          ASSERT_TRUE(found.has_value()) << found.error().message();
          // Both sets fill the one stage of the golden plan, so find gives one entry for either
          // and none when a first save left no file.
          EXPECT_EQ(found->size(), has_saved || has_earlier ? 1U : 0U);
        });
    ASSERT_TRUE(checked.has_value()) << checked.error();
  }
}

}  // namespace
}  // namespace movra::algorithms
