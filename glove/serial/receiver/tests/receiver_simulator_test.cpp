// The receiver simulator seen by a raw Zorp client on the real serial layer:
// its replies pass the protocol's own parsers, its stream keeps its rate, and
// every scripted fault shows on the wire as scripted.
#include "glove/serial/receiver/testing/receiver_simulator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "glove/serial/endpoint.hpp"
#include "glove/serial/receiver/protocol.hpp"
#include "glove/zorp/snapshot.hpp"
#include "glove/zorp/stream.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using testing::ReceiverReplyFault;
using testing::ReceiverSimulator;
using testing::ReceiverSimulatorOptions;
using testing::SimulatedRoute;
using Clock = std::chrono::steady_clock;

// Generous: a busy machine may be slow, never wrong.
constexpr auto kPatience = 10s;

// Gives the one-byte form that frames and the simulator's scripting functions take.
constexpr auto code(ReceiverCommand command) { return static_cast<std::uint8_t>(command); }

// The two routes differ in name, side and stream id, so an answer taken from the wrong route
// cannot pass for the right one.
ReceiverSimulatorOptions two_gloves() {
  ReceiverSimulatorOptions options;
  options.serial_number = "RX0123456789abcd";
  options.routes = {SimulatedRoute{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
                    SimulatedRoute{.name = "L1", .side = GloveSide::Left, .stream_id = 2}};
  return options;
}

// Dereferences the result unchecked, so the name must be one the encoder accepts: at most 16 ASCII
// bytes, no comma.
Bytes route_payload(const std::string& name) { return *encode_route_name_payload(name); }

// The host side written the simplest way: one endpoint, frames out, every
// frame that comes back kept in arrival order.
class RawClient {
 public:
  // A constructor cannot use the fatal ASSERT macros, which return from the function. A failed
  // open is therefore recorded and the test runs on, with later writes or reads failing too.
  explicit RawClient(const std::string& port) : endpoint_(port) {
    auto opened = endpoint_.open();
    if (!opened) ADD_FAILURE() << opened.error().message();
  }

  void send(std::uint8_t code, std::uint8_t sequence, ByteView payload = {}) {
    auto written = endpoint_.write(
        encode_zorp_frame(kReceiverRequestClass, kReceiverCommandChannel, code, sequence, payload));
    // A failed ASSERT leaves only this function; the caller goes on to its next statement.
    ASSERT_TRUE(written) << written.error().message();
  }

  // Reads until `done` holds for the frames so far, or `deadline` passes.
  template <class Done>
  bool read_until(Done done, Clock::duration deadline = kPatience) {
    const auto until = Clock::now() + deadline;
    // The condition is tested before the clock, so frames already held can satisfy it without a
    // read. The deadline is looked at only between reads, so a call can overrun it by the length
    // of one read.
    while (!done(frames)) {
      if (Clock::now() >= until) return false;
      auto got = endpoint_.read();
      if (!got) {
        read_error = got.error().message();
        return false;
      }
      // A read may succeed without bringing bytes; going round again lets the deadline be checked.
      if (!*got) continue;
      // One read can bring several frames, and all of them are stored before the condition is
      // tested again. A test may therefore hold more frames than it waited for.
      for (auto& item : deframer_.push(**got)) {
        if (const auto* frame = item.frame()) frames.push_back(*frame);
        if (item.discarded()) ++discarded;
      }
    }
    return true;
  }

  // The frames that are replies to (code, sequence).
  [[nodiscard]] std::vector<ZorpFrame> replies(std::uint8_t code, std::uint8_t sequence) const {
    std::vector<ZorpFrame> found;
    for (const auto& frame : frames) {
      // Class and channel are compared too, so a snapshot whose code and sequence happen to match
      // is not taken for a reply.
      if (frame.message_class == kReceiverReplyClass && frame.channel == kReceiverCommandChannel &&
          frame.code == code && frame.sequence == sequence) {
        found.push_back(frame);
      }
    }
    return found;
  }

  // Sends one command and returns the payload of its reply.
  Bytes request(std::uint8_t code, std::uint8_t sequence, ByteView payload = {}) {
    send(code, sequence, payload);
    // The search covers all frames received so far, so a client must not use the same code and
    // sequence twice: the old reply would end the wait at once. When no reply comes, the failure
    // is recorded and an empty payload is returned.
    const bool answered = read_until([&](const auto&) { return !replies(code, sequence).empty(); });
    EXPECT_TRUE(answered) << "no reply to code " << int{code};
    return answered ? replies(code, sequence).back().payload : Bytes{};
  }

  [[nodiscard]] std::vector<ZorpFrame> snapshots() const {
    std::vector<ZorpFrame> found;
    for (const auto& frame : frames) {
      if (frame.message_class == snapshot_message_class) found.push_back(frame);
    }
    return found;
  }

  SystemSerialEndpoint endpoint_;
  ZorpStreamDeframer deframer_;
  // Frames are only ever appended, so the tests can index them by arrival order.
  std::vector<ZorpFrame> frames;
  // Counts discarded items, not bytes.
  std::size_t discarded = 0;
  // Stays empty when read_until merely ran out of time, which tells a timeout from a failed read.
  std::string read_error;
};

TEST(ReceiverSimulatorTest, AnswersEverySevenCommandsWithRepliesTheParsersAccept) {
  ReceiverSimulator sim(two_gloves());
  RawClient client(sim.port_path());

  EXPECT_EQ(parse_get_version_reply(client.request(code(ReceiverCommand::GetVersion), 1)),
            "RX0123456789abcd");
  EXPECT_EQ(parse_get_status_info_reply(client.request(code(ReceiverCommand::GetStatusInfo), 2)),
            (ReceiverStatusInfo{{"R1", "L1"}, false}));
  EXPECT_TRUE(check_decode_config_reply(client.request(code(ReceiverCommand::GetReceiverDecodeConfig), 3)));
  EXPECT_TRUE(check_passthrough_reply(client.request(code(ReceiverCommand::EnableRuntimePassthrough), 4,
                                                     enable_runtime_passthrough_payload)));
  // Asks for the status again: it was false at sequence 2, so true here shows that the enable
  // command changed the simulator's state and was not just acknowledged.
  EXPECT_TRUE(parse_get_status_info_reply(client.request(code(ReceiverCommand::GetStatusInfo), 5))
                  ->passthrough_enabled);

  const struct {
    std::string route;
    ReceiverRoutePeer peer;
  } routes[] = {{"R1", {"R1", GloveSide::Right, 1}}, {"L1", {"L1", GloveSide::Left, 2}}};
  // Sequences 1 to 5 are used above. Counting on from 6 keeps each request distinct, which the
  // reply search in request() relies on.
  std::uint8_t sequence = 6;
  for (const auto& row : routes) {
    const Bytes topology =
        client.request(code(ReceiverCommand::GloveQueryTopology), sequence++, route_payload(row.route));
    const Bytes profiles =
        client.request(code(ReceiverCommand::GloveQueryDataProfiles), sequence++, route_payload(row.route));
    EXPECT_EQ(parse_route_glove_peer(row.route, topology, profiles), row.peer) << row.route;
  }

  const Bytes enable = *encode_route_command_payload(2, 1, "L1");
  // The reply is status 0 followed by the stream id and the on/off flag of the request.
  EXPECT_EQ(client.request(code(ReceiverCommand::GloveStreamControl), sequence++, enable), (Bytes{0, 2, 1}));
  EXPECT_TRUE(sim.streaming("L1"));
  const Bytes disable = *encode_route_command_payload(2, 0, "L1");
  EXPECT_EQ(client.request(code(ReceiverCommand::GloveStreamControl), sequence++, disable), (Bytes{0, 2, 0}));
  EXPECT_FALSE(sim.streaming("L1"));
  // A stream id that is not the route's is refused, and nothing starts.
  const Bytes wrong_id = *encode_route_command_payload(9, 1, "L1");
  EXPECT_NE(client.request(code(ReceiverCommand::GloveStreamControl), sequence++, wrong_id).at(0), 0);
  EXPECT_FALSE(sim.streaming("L1"));
}

// The sequence is one byte, so 255 is followed by 0. A reply that widened, clamped or skipped the
// number would not be found by replies().
TEST(ReceiverSimulatorTest, EchoesEverySequenceAcrossTheWrap) {
  ReceiverSimulator sim(two_gloves());
  RawClient client(sim.port_path());
  for (const std::uint8_t sequence :
       {std::uint8_t{254}, std::uint8_t{255}, std::uint8_t{0}, std::uint8_t{1}}) {
    client.request(code(ReceiverCommand::GetVersion), sequence);
    EXPECT_EQ(client.replies(code(ReceiverCommand::GetVersion), sequence).size(), 1U) << int{sequence};
  }
  ASSERT_EQ(client.frames.size(), 4U);
  EXPECT_EQ(client.frames[1].sequence, 255);
  EXPECT_EQ(client.frames[2].sequence, 0);
}

TEST(ReceiverSimulatorTest, StreamsSnapshotsPerRouteAtTheSetRate) {
  auto options = two_gloves();
  options.snapshot_rate_hz = 200;
  ReceiverSimulator sim(options);
  RawClient client(sim.port_path());

  // Taken before either stream is enabled, so the elapsed time covers both streams in full and the
  // upper bound below holds for each.
  const auto start = Clock::now();
  client.request(code(ReceiverCommand::GloveStreamControl), 1, *encode_route_command_payload(1, 1, "R1"));
  client.request(code(ReceiverCommand::GloveStreamControl), 2, *encode_route_command_payload(2, 1, "L1"));
  constexpr std::size_t wanted = 40;
  // Each route's own count: the two streams started a moment apart.
  const auto of_side = [&](std::uint8_t wire_side) {
    std::size_t count = 0;
    for (const auto& frame : client.snapshots()) count += frame.payload.at(9) == wire_side ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(client.read_until([&](const auto&) { return of_side(0) >= wanted && of_side(1) >= wanted; }))
      << client.read_error;
  const std::chrono::duration<double> elapsed = Clock::now() - start;

  // Indexed by side, 0 for right. Each entry is both the next sequence expected and, after the
  // loop, the number of snapshots seen.
  std::uint32_t next[2] = {0, 0};
  for (const auto& frame : client.snapshots()) {
    ASSERT_EQ(frame.channel, snapshot_channel);
    ASSERT_EQ(frame.code, snapshot_code);
    const auto json = high_rate_snapshot_to_json(frame.payload);
    ASSERT_TRUE(json) << json.error();
    // Each route's stream counts up by one, without gaps.
    const int side = (*json)["h"] == "R" ? 0 : 1;
    EXPECT_EQ((*json)["stream_sequence"], next[side]);
    ++next[side];
  }
  EXPECT_GE(next[0], wanted);
  EXPECT_GE(next[1], wanted);
  // Load can only slow a stream down, so the rate bounds the count from above.
  for (const std::uint32_t sent : next) {
    // The cast drops the fraction and the 2 gives slack at the edges. After 0.249 s, 200 * 0.249 =
    // 49.8 becomes 49, so up to 51 snapshots pass.
    EXPECT_LE(sent, static_cast<std::uint32_t>(200 * elapsed.count()) + 2) << elapsed.count() << " s";
  }
}

// Each fault, scripted for one GetVersion, then what the client sees.
TEST(ReceiverSimulatorTest, ScriptedReplyFaultsShowOnTheWire) {
  const auto version = code(ReceiverCommand::GetVersion);
  const auto status = code(ReceiverCommand::GetStatusInfo);

  {  // Late: nothing before the client gives up; it comes before the next reply.
    ReceiverSimulator sim(two_gloves());
    RawClient client(sim.port_path());
    sim.add_reply_fault(version, ReceiverReplyFault::Kind::Late);
    client.send(version, 7);
    // Once the simulator has recorded the request, 300 ms of silence can be put down to the held
    // reply and not to a request still on its way.
    ASSERT_TRUE(sim.wait_for_requests(1, kPatience));
    EXPECT_FALSE(client.read_until([](const auto& frames) { return !frames.empty(); }, 300ms));
    // This second request is what releases the held reply. As the late one is written first, both
    // frames are in by the time request() returns.
    client.request(status, 8);
    ASSERT_EQ(client.frames.size(), 2U);
    EXPECT_EQ(client.frames[0].code, version);
    EXPECT_EQ(client.frames[0].sequence, 7);
    EXPECT_EQ(client.frames[1].code, status);
    EXPECT_EQ(client.frames[1].sequence, 8);
  }
  {  // Duplicate: two identical replies with the request's sequence.
    ReceiverSimulator sim(two_gloves());
    RawClient client(sim.port_path());
    sim.add_reply_fault(version, ReceiverReplyFault::Kind::Duplicate);
    client.send(version, 9);
    // Waits for the second copy as well; request() would return after the first.
    ASSERT_TRUE(client.read_until([&](const auto&) { return client.replies(version, 9).size() == 2; }));
    EXPECT_EQ(client.frames[0], client.frames[1]);
  }
  {  // Drop, wrong sequence, wrong code, replaced payload; then a clean reply.
    ReceiverSimulator sim(two_gloves());
    RawClient client(sim.port_path());
    // Faults for one code are used up one per reply, so the order here decides which sequence
    // meets which fault: 10 to 13 in turn, and 14 gets a normal reply.
    sim.add_reply_fault(version, ReceiverReplyFault::Kind::Drop);
    sim.add_reply_fault(version, ReceiverReplyFault::Kind::WrongSequence);
    sim.add_reply_fault(version, ReceiverReplyFault::Kind::WrongCode);
    sim.add_reply_fault(version, ReceiverReplyFault::Kind::ReplacePayload, Bytes{0, 1, 2});
    // All five are sent without waiting, since sequence 10 never gets an answer. Five requests
    // minus one dropped reply leave the four frames awaited below.
    for (std::uint8_t sequence = 10; sequence < 15; ++sequence) client.send(version, sequence);
    ASSERT_TRUE(client.read_until([](const auto& frames) { return frames.size() == 4; }));
    EXPECT_EQ(client.frames[0].sequence, 12);  // 10 dropped; 11 answered as 12
    EXPECT_EQ(client.frames[0].code, version);
    EXPECT_EQ(client.frames[1].sequence, 12);  // 12 answered with code 0x02
    EXPECT_EQ(client.frames[1].code, version + 1);
    // This is the answer to sequence 13; only its payload was exchanged.
    EXPECT_EQ(client.frames[2].payload, (Bytes{0, 1, 2}));
    EXPECT_TRUE(parse_get_version_reply(client.frames[3].payload));
    EXPECT_EQ(client.frames[3].sequence, 14);
  }
  {  // A reply with a Notify behind it in the same write; a forced status.
    ReceiverSimulator sim(two_gloves());
    RawClient client(sim.port_path());
    sim.add_reply_fault(version, ReceiverReplyFault::Kind::WithNotify);
    client.send(version, 1);
    ASSERT_TRUE(client.read_until([](const auto& frames) { return frames.size() == 2; }));
    EXPECT_EQ(client.frames[0].message_class, kReceiverReplyClass);
    EXPECT_EQ(client.frames[1].message_class, snapshot_message_class);
    // Set after the first reply has been read, so it can affect only the second. The fault above
    // is used up by then, and the status byte is the one thing altered.
    sim.set_reply_status(version, 3);
    EXPECT_EQ(parse_get_version_reply(client.request(version, 2)).error().message(),
              "GetVersion failed with receiver status 3");
  }
}

TEST(ReceiverSimulatorTest, BadNotificationsAndGarbageReachTheClientAsScripted) {
  ReceiverSimulator sim(two_gloves());
  RawClient client(sim.port_path());
  // One byte short of a snapshot's 80. The simulator passes it on as given, so a client has to
  // check the length itself.
  sim.send_notify(snapshot_channel, snapshot_code, Bytes(79, 0));
  Bytes bad_side = testing::simulated_snapshot_payload(GloveSide::Right, 0);
  // Overwrites the side, where only 0 and 1 are known; the rest of the snapshot stays well formed,
  // so the decoder's error can only be about the side.
  bad_side[9] = 2;
  sim.send_notify(snapshot_channel, snapshot_code, bad_side);
  // Garbage between two frames: the good snapshot sent after it arrives only if the deframer finds
  // the next frame start again.
  sim.send_raw({0x00, 0x11, 0x22});
  sim.send_notify(snapshot_channel, snapshot_code, testing::simulated_snapshot_payload(GloveSide::Left, 5));
  // Four writes but three frames, because the garbage yields none. It precedes the last frame, so
  // it has been counted as discarded by the time this returns.
  ASSERT_TRUE(client.read_until([](const auto& frames) { return frames.size() == 3; }));
  EXPECT_EQ(client.frames[0].payload.size(), 79U);
  EXPECT_EQ(high_rate_snapshot_to_json(client.frames[1].payload).error(), "unknown Zorp glove hand side: 2");
  EXPECT_EQ((*high_rate_snapshot_to_json(client.frames[2].payload))["h"], "L");
  EXPECT_EQ(client.discarded, 1U);
}

TEST(ReceiverSimulatorTest, PeerLeavesAndReturns) {
  ReceiverSimulator sim(two_gloves());
  RawClient client(sim.port_path());
  const auto topology = code(ReceiverCommand::GloveQueryTopology);
  const auto profiles = code(ReceiverCommand::GloveQueryDataProfiles);
  sim.set_streaming("R1", true);
  // Makes sure the stream was really running, so that the check after the peer leaves sees it
  // being stopped and not a stream that never began.
  ASSERT_TRUE(sim.wait_for_snapshots("R1", 1, kPatience));

  sim.set_peer_present("R1", false);
  EXPECT_FALSE(sim.streaming("R1"));
  // C++ does not fix the order in which the two requests are made, as both are function arguments.
  // Each has its own code and sequence, so either order works.
  const auto gone = parse_route_glove_peer("R1", client.request(topology, 1, route_payload("R1")),
                                           client.request(profiles, 2, route_payload("R1")));
  // The query itself succeeds and reports no hand; a failing status would give a different
  // message.
  EXPECT_EQ(gone.error().message(), "receiver glove topology must report one hand");
  // Enabling the stream of an absent glove is refused with status 1, while a route name the
  // receiver does not know gets status 2 at the end of this test.
  EXPECT_EQ(
      client.request(code(ReceiverCommand::GloveStreamControl), 3, *encode_route_command_payload(1, 1, "R1"))
          .at(0),
      1);
  EXPECT_FALSE(sim.streaming("R1"));

  sim.set_peer_present("R1", true);
  EXPECT_TRUE(parse_route_glove_peer("R1", client.request(topology, 4, route_payload("R1")),
                                     client.request(profiles, 5, route_payload("R1"))));
  EXPECT_FALSE(sim.streaming("R1"));  // back, but its stream waits to be enabled
  EXPECT_EQ(
      client.request(code(ReceiverCommand::GloveStreamControl), 6, *encode_route_command_payload(1, 1, "R1")),
      (Bytes{0, 1, 1}));
  EXPECT_TRUE(sim.streaming("R1"));
  // A route the receiver does not have.
  EXPECT_EQ(client.request(topology, 7, route_payload("X9")).at(0), 2);
}

TEST(ReceiverSimulatorTest, UnplugEndsTheHostsReadsAndReplugAnswersWithTheNewSerialNumber) {
  // Declared before the simulator so that it is destroyed after it: the link lives in this folder
  // for as long as the simulator does.
  platform::testing::TemporaryFolder folder("movra-receiver-sim");
  auto options = two_gloves();
  options.link_path = folder.path() / "receiver";
  ReceiverSimulator sim(options);
  ASSERT_EQ(sim.port_path(), options.link_path.string());
  {
    RawClient client(sim.port_path());
    EXPECT_TRUE(parse_get_version_reply(client.request(code(ReceiverCommand::GetVersion), 1)));
    sim.unplug();
    // The condition never holds, so this returns false both on a read error and on a timeout. The
    // check of read_error below tells the two apart.
    EXPECT_FALSE(client.read_until([](const auto&) { return false; }));
    EXPECT_TRUE(client.read_error.starts_with("serial read failed")) << client.read_error;
  }
  sim.replug("RXffffffffffff02");
  // The path is unchanged, but the link now leads to the new pseudo-terminal, so the reply has to
  // carry the serial number given to replug().
  RawClient client(sim.port_path());
  EXPECT_EQ(parse_get_version_reply(client.request(code(ReceiverCommand::GetVersion), 1)),
            "RXffffffffffff02");
}

}  // namespace
}  // namespace movra
