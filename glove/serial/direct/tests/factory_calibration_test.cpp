// Factory calibration through the live link of a glove simulator: the exact
// line sequence of an authorization, a status read and an exit, the inputs
// refused before anything is sent, the glove's refusals, the record of
// whether calibration is active, the exclusive gate, and a debug trace that
// never holds the ticket or the signature.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/observability/debug/recorder.hpp"
#include "glove/serial/direct/broker/serial_control.hpp"
#include "glove/serial/direct/testing/factory_calibration_access.hpp"
#include "glove/serial/direct/tests/waits.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using testing::GloveSimulator;
using Access = FactoryCalibrationStepsTestAccess;

using direct_test::kDeadline;
// The record is built with this source name. A call that names another source, such as
// "glove.b.left", is refused as not supporting serial control, even when its ticket and signature
// have valid lengths.
constexpr std::string_view kSource = "glove.a.right";

// Byte i is first + 7 * i, cut to eight bits: with first 1 the bytes run 1, 8, 15, and byte 37
// wraps from 260 to 4. Because 7 is odd, 256 bytes hold each value exactly once, so a swapped,
// shifted or repeated chunk can't match the expected line.
Bytes filled(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 7);
  return bytes;
}

// Puts either the error message or both result fields into one string, so that a single comparison
// checks whether the call succeeded as well as what it returned.
std::string text_of(const FactoryCalibrationResult& result) {
  if (!result) return result.error().message();
  return std::string("active=") + (result->active ? "true" : "false") + " " + result->last_result;
}

// A live link on the simulator and the glove's serial-control record.
struct Rig {
  // The order matters: the simulator must exist before its port path can be opened, the endpoint
  // must be open before the broker takes ownership of it, and the handle goes into the shared
  // state last. From then on the calls that take the record can find the link.
  explicit Rig(testing::GloveSimulatorOptions options = {},
               std::optional<DirectTransportDebugContext> debug = std::nullopt)
      : glove(std::move(options)) {
    auto endpoint = std::make_unique<SystemSerialEndpoint>(glove.port_path());
    auto opened = endpoint->open();
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    // The publisher drops what it is given, since these tests don't look at haptics publications.
    // Passing one still matters, as it is the spawn form for a live link.
    broker.emplace(DirectGloveBroker::spawn(std::move(endpoint),
                                            DirectHapticsPublisher([](const DirectHapticsPublication&) {}),
                                            std::move(debug)));
    *state->lock_ignoring_poison() = broker->handle();
  }

  // Goes through the record rather than the broker's own handle, so the source check, the length
  // checks and the record of active calibration all take part.
  FactoryCalibrationResult authorize(const Bytes& ticket, const Bytes& signature) {
    return DirectBrokerHandle::authorize_factory_calibration(record, kSource, ticket, signature);
  }
  // Reads the local record and sends nothing to the glove. The exact line lists below depend on
  // this: a hidden status read would add a line to them.
  bool active() { return record.serial_control()->is_factory_calibration_active(); }
  std::vector<std::string> lines() {
    std::vector<std::string> texts;
    for (const auto& line : glove.host_lines()) texts.push_back(line.text);
    return texts;
  }

  // Declaration order is part of the setup. The record is initialised from the state, so the state
  // comes before it, and members are destroyed in reverse, so the broker ends while the state and
  // the simulator still exist.
  GloveSimulator glove;
  std::shared_ptr<DirectConnectionState> state = std::make_shared<DirectConnectionState>();
  GloveConnectionHandle record{std::string(kSource), state};
  std::optional<DirectGloveBroker> broker;
};

// Builds the expected line for the chunk at a byte offset. A chunk holds at most 48 bytes: for 256
// bytes, offset 240 leaves 16. The line feed is dropped because the simulator reports host lines
// without it.
std::string chunk_text(std::string_view field, std::size_t offset, const Bytes& bytes) {
  const ByteView chunk = ByteView(bytes).subspan(offset, std::min<std::size_t>(48, bytes.size() - offset));
  std::string line = Access::factory_chunk_line(field, offset, chunk);
  line.pop_back();
  return line;
}

TEST(FactoryCalibration, Base64AndChunkLines) {
  // The inputs of one, two and three bytes cover both padding lengths and none. The bytes ff fe
  // split into the six-bit values 63, 63 and 56, giving "//4=", which checks the slash of the
  // standard alphabet and that high bytes are not sign-extended.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(
        Access::base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())),
        encoded);
  }
  // The offset 96 counts raw bytes of the ticket, not characters of its encoded text, and is
  // written as given. The line feed belongs to the line here.
  EXPECT_EQ(Access::factory_chunk_line("ticket", 96, Bytes{'A'}), "factory data ticket 96 QQ==\n");
}

TEST(FactoryCalibration, AuthorizeStatusAndExitRunTheExactLines) {
  Rig rig;
  const Bytes ticket = filled(256, 1);
  const Bytes signature = filled(256, 3);
  EXPECT_EQ(text_of(rig.authorize(ticket, signature)), "active=true authorized");
  EXPECT_TRUE(rig.active());

  // The second line announces both lengths, ticket first, before any data goes out. Both are 256
  // here, so it takes the one-byte ticket further down to show which number is which.
  std::vector<std::string> expected = {"factory begin", "factory ticket 256 256"};
  // 256 bytes make five chunks of 48 and one of 16, at offsets 0, 48, 96, 144, 192 and 240. The
  // whole ticket goes before the first signature chunk, whose offsets start again at 0.
  for (std::size_t offset = 0; offset < 256; offset += 48)
    expected.push_back(chunk_text("ticket", offset, ticket));
  for (std::size_t offset = 0; offset < 256; offset += 48) {
    expected.push_back(chunk_text("signature", offset, signature));
  }
  // The commit alone doesn't finish an authorization: a status read follows it within the same
  // call, and the result is built from that reading. In all 2 + 12 + 2 = 16 lines are expected.
  expected.insert(expected.end(), {"factory commit", "factory status"});
  EXPECT_EQ(rig.lines(), expected);
  // Index 7 is the sixth ticket chunk: two opening lines, then the five full chunks at indexes 2
  // to 6.
  EXPECT_EQ(expected[7], "factory data ticket 240 " + Access::base64_encode(ByteView(ticket).subspan(240)));
  // Sixteen bytes fill five groups of three and start a sixth, and each group takes four
  // characters, hence 24. A full chunk of 48 bytes would take 64.
  EXPECT_EQ(expected[7].size() - expected[7].rfind(' ') - 1, 24u);  // the last chunk of 16 bytes

  EXPECT_EQ(text_of(DirectBrokerHandle::factory_calibration_status(rig.record, kSource)),
            "active=true authorized");
  EXPECT_EQ(text_of(DirectBrokerHandle::exit_factory_calibration(rig.record, kSource)),
            "active=false exited");
  EXPECT_FALSE(rig.active());
  auto lines = rig.lines();
  // The first of the three lines comes from the separate status call, the other two from the exit,
  // which also reads the status back and reports that reading as its result.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"factory status", "factory exit", "factory status"}));

  // One byte of ticket goes as one chunk of four characters.
  EXPECT_EQ(text_of(rig.authorize(Bytes{'A'}, signature)), "active=true authorized");
  lines = rig.lines();
  // Searching the whole list is enough, although it still holds the first authorization: that one
  // announced 256 bytes and sent a full chunk at offset 0, so neither line can stem from it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "factory ticket 1 256"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "factory data ticket 0 QQ=="), lines.end());
}

TEST(FactoryCalibration, InputsOfTheWrongLengthAreRefusedBeforeAnythingIsSent) {
  Rig rig;
  struct Case {
    std::size_t ticket;
    std::size_t signature;
    std::string error;
  };
  // Each case lies one step outside a limit while the other input is valid, so the message can
  // only come from the length under test. The ticket may vary from 1 to 256 bytes, but the
  // signature has one permitted length.
  const std::vector<Case> cases = {
      {0, 256, "factory calibration ticket must be 1 to 256 bytes long, got 0"},
      {257, 256, "factory calibration ticket must be 1 to 256 bytes long, got 257"},
      {1, 255, "factory calibration signature must be exactly 256 bytes long, got 255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(rig.authorize(filled(c.ticket, 9), filled(c.signature, 9))), c.error);
  }
  // Both lengths are valid here, which leaves the foreign source name as the reason for the
  // refusal.
  EXPECT_EQ(text_of(DirectBrokerHandle::authorize_factory_calibration(rig.record, "glove.b.left",
                                                                      filled(1, 1), filled(256, 1))),
            "glove connection does not support serial control");
  // The broker reads for a while; nothing was written.
  ASSERT_TRUE(rig.broker->handle().request(GloveCommand::Id, "id", 1s).has_value());
  // The answered "id" serves as a marker: the glove reads its lines in order, so anything an
  // earlier refused call had written would stand before it in this list.
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"id"});
  EXPECT_FALSE(rig.active());
}

TEST(FactoryCalibration, RefusalsOfTheGloveEndTheAuthorization) {
  {
    Rig rig;
    // The answer has ok set to 1 but a code other than OK. The commit must be refused all the
    // same, so ok alone is not enough to count as authorized.
    rig.glove.set_answer("factory commit",
                         R"({"type":"factory","cmd":"factory commit","ok":1,"code":"PENDING"})"
                         "\n");
    EXPECT_EQ(text_of(rig.authorize(filled(10, 1), filled(256, 2))),
              "unexpected glove response: expected factory commit response with code OK, got "
              "code=Some(\"PENDING\")");
    EXPECT_FALSE(rig.active());
    EXPECT_EQ(rig.lines().back(), "factory commit");  // no status read, no exit
  }
  {
    Rig rig;
    // The encoded chunk follows this text on the real line, so the answer is chosen by how the
    // line begins. The trailing space ends the offset, which singles out the second signature
    // chunk; the ticket and the first signature chunk get their usual answers.
    rig.glove.set_answer("factory data signature 48 ",
                         R"({"type":"factory","cmd":"factory data","ok":0,"code":"bad_chunk"})"
                         "\n");
    EXPECT_EQ(text_of(rig.authorize(filled(10, 1), filled(256, 2))),
              "device rejected factory data: bad_chunk");
    EXPECT_FALSE(rig.active());
    EXPECT_TRUE(rig.lines().back().starts_with("factory data signature 48 "));  // no commit followed
  }
}

TEST(FactoryCalibration, AMismatchedFinalStatusLeavesCalibrationActiveUntilAnExit) {
  Rig rig;
  // The commit is accepted as usual and only the status read after it disagrees. The answer stays
  // in place for the later status reads of this test as well.
  rig.glove.set_answer("factory status",
                       R"({"type":"factory","cmd":"factory status","active":0,"last_result":"rejected"})"
                       "\n");
  EXPECT_EQ(text_of(rig.authorize(filled(5, 1), filled(256, 2))),
            "factory calibration state mismatch: active=false");
  // Once the commit was accepted the glove may be authorized, so a contradicting status is an
  // error but doesn't clear the record. Clearing it would let a disconnect go ahead with
  // calibration possibly still on.
  EXPECT_TRUE(rig.active());
  EXPECT_EQ(text_of(rig.authorize(filled(5, 1), filled(256, 2))),
            "factory calibration authorization is active; exit it before disconnecting");
  bool disconnected = false;
  // The flag set inside the operation shows that the refusal comes before the operation runs, not
  // after it has already cut the link.
  auto guarded = run_guarded_link_operation(rig.record, [&] {
    disconnected = true;
    return 0;
  });
  ASSERT_FALSE(guarded.has_value());
  EXPECT_EQ(guarded.error().message(),
            "factory calibration authorization is active; exit it before disconnecting");
  EXPECT_FALSE(disconnected);
  // A status read that contradicts the record is a mismatch; the record stays.
  EXPECT_EQ(text_of(DirectBrokerHandle::factory_calibration_status(rig.record, kSource)),
            "factory calibration status changed unexpectedly on the current connection: active=false");
  EXPECT_TRUE(rig.active());
  // The same scripted status now agrees with what an exit expects, active being 0, so the exit
  // succeeds and is what clears the record. "rejected" is the last_result of that status reading.
  EXPECT_EQ(text_of(DirectBrokerHandle::exit_factory_calibration(rig.record, kSource)),
            "active=false rejected");
  EXPECT_FALSE(rig.active());
  EXPECT_TRUE(run_guarded_link_operation(rig.record, [] { return 0; }).has_value());
}

TEST(FactoryCalibration, AStatusReadFollowsTheGloveAndATerminalLinkClearsTheRecord) {
  Rig rig;
  // No authorization has run on this link. A status that reports active calibration is therefore
  // news, not a contradiction, and the record takes it over; the opposite change, from active to
  // inactive, is a mismatch in the test above.
  rig.glove.set_answer("factory status",
                       R"({"type":"factory","cmd":"factory status","active":1,"last_result":"authorized"})"
                       "\n");
  EXPECT_EQ(text_of(DirectBrokerHandle::factory_calibration_status(rig.record, kSource)),
            "active=true authorized");
  EXPECT_TRUE(rig.active());
  rig.broker->handle().close_with("stream rollback failed; reconnect required");
  // The guard no longer refuses although calibration was recorded as active, because on a terminal
  // link no exit could be sent any more. Without this the link could never be disconnected.
  EXPECT_TRUE(run_guarded_link_operation(rig.record, [] { return 0; }).has_value());
  EXPECT_FALSE(rig.active());
  rig.broker.reset();
  *rig.state->lock_ignoring_poison() = std::nullopt;
  EXPECT_EQ(text_of(DirectBrokerHandle::factory_calibration_status(rig.record, kSource)),
            "glove is not connected");
}

TEST(FactoryCalibration, EverythingElseOnTheLinkIsBusyWhileATransactionRuns) {
  // Filled on the simulator's thread, read here once the authorization is
  // over; the pseudo-terminal in between is no ordering a race checker sees.
  std::mutex mutex;
  std::vector<std::string> during;
  // The callback has to be in the options before the rig exists, so it finds the rig through this
  // pointer. It is null during construction and again after the authorization, and the callback
  // then returns at once.
  std::atomic<Rig*> live{nullptr};
  testing::GloveSimulatorOptions options;
  // Captures the mutex, the list and the pointer by reference. They are declared before the rig
  // and so outlive the simulator that calls this.
  options.on_host_line = [&](const std::string& line) {
    // The authorization waits for this line's answer, holding the gate.
    Rig* rig = live.load();
    // Acting on the first line of the transaction only gives each operation one attempt, so the
    // list ends up with exactly four entries.
    if (line != "factory begin" || rig == nullptr) return;
    std::lock_guard lock(mutex);
    const DirectBrokerHandle& handle = rig->broker->handle();
    // All four operations are tried from inside the answer to "factory begin". Each must refuse at
    // once: one that waited for the gate would hold back the very answer the authorization needs
    // to go on.
    const HapticsSendResult sent =
        DirectBrokerHandle::send_haptics({handle, handle.haptics_epoch()}, {{"index", 4}}, 0);
    const auto* refused = std::get_if<HapticsSendResult::NotDelivered>(&sent.value);
    during.push_back(refused ? refused->error.message() : "sent");
    auto request = handle.request(GloveCommand::Id, "id", 1s);
    during.push_back(request ? "answered" : request.error().message());
    auto second = DirectBrokerHandle::factory_calibration_status(rig->record, kSource);
    during.push_back(second ? "status" : second.error().message());
    auto guarded = run_guarded_link_operation(rig->record, [] { return 0; });
    during.push_back(guarded ? "ran" : guarded.error().message());
  };
  Rig rig(std::move(options));
  live.store(&rig);
  EXPECT_EQ(text_of(rig.authorize(filled(5, 1), filled(256, 2))), "active=true authorized");
  live.store(nullptr);
  std::lock_guard lock(mutex);
  // Comparing with four equal strings also proves that the callback ran once; an empty list would
  // otherwise look like a success.
  EXPECT_EQ(during, std::vector<std::string>(4, "glove control plane is busy"));
}

using movra::platform::testing::read_file;

TEST(FactoryCalibration, TheTraceNeverHoldsTheTicketOrTheSignature) {
  platform::testing::TemporaryFolder folder;
  DebugConfig config;
  config.modules = {"transport"};
  config.detail = "full";
  const DebugTraceRecorder recorder = DebugTraceRecorder::create(config, folder.path());
  Bytes ticket = filled(100, 0x41);
  Bytes signature = filled(256, 0x61);
  {
    // The inner scope ends the broker before the recorder is closed, and the files are read after
    // both, so no record of the link is still to be written when the search starts.
    Rig rig({}, DirectTransportDebugContext{std::string(kSource), recorder});
    EXPECT_EQ(text_of(rig.authorize(ticket, signature)), "active=true authorized");
    EXPECT_TRUE(rig.broker->shutdown().has_value());
  }
  recorder.close();

  std::string transport;
  std::vector<std::string> secrets;
  for (const Bytes* secret : {&ticket, &signature}) {
    // Looks for each 16-byte slice both raw and in the hex form the trace uses. A short slice
    // finds a partial leak too, and since 48 is a multiple of 16 no slice straddles two chunks.
    for (std::size_t at = 0; at + 16 <= secret->size(); at += 16) {
      const ByteView slice = ByteView(*secret).subspan(at, 16);
      secrets.push_back(std::string(slice.begin(), slice.end()));
      secrets.push_back(hex_evidence(slice));
    }
    // The third form is the base64 text of each chunk just as it goes over the link. These pieces
    // run to the very end: the 100-byte ticket gives chunks of 48, 48 and 4 bytes.
    for (std::size_t offset = 0; offset < secret->size(); offset += 48) {
      secrets.push_back(Access::base64_encode(
          ByteView(*secret).subspan(offset, std::min<std::size_t>(48, secret->size() - offset))));
    }
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = read_file(entry.path());
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    if (entry.path().filename() == "transport.jsonl") transport = text;
  }
  // Without a file the loop above would have searched nothing and passed.
  EXPECT_GT(files, 0u);
  // The chunk lines are recorded, by their length alone.
  EXPECT_NE(transport.find(R"("authorization_material_omitted":true)"), std::string::npos);
  // Counterpart to the searches above: an ordinary line does appear in hex, which shows that the
  // hex form searched for is the one the trace writes. The length 14 counts the line feed after
  // "factory begin".
  EXPECT_NE(
      transport.find(hex_evidence(ByteView(reinterpret_cast<const std::uint8_t*>("factory begin\n"), 14))),
      std::string::npos);
}

}  // namespace
}  // namespace movra
