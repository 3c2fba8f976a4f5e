// The receiver's reply checks and request payloads, byte for byte.
#include "glove/serial/receiver/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movra {
namespace {

// Puts the status in byte 0 and the serial number from byte 9 on, so a 16-character serial gives 9
// + 16 = 25 bytes, the one length the parser takes.
Bytes version_reply(std::uint8_t status, const std::string& serial) {
  Bytes reply(9, 0);
  reply[0] = status;
  reply.insert(reply.end(), serial.begin(), serial.end());
  return reply;
}

// The names start at byte 11 and byte 10 holds their length, so "R1,left" gives a length of 7 and
// a reply of 18 bytes.
Bytes status_reply(const std::string& names, std::uint8_t passthrough = 0, std::uint8_t status = 0) {
  Bytes reply(11, 0);
  reply[0] = status;
  reply[5] = passthrough;
  reply[10] = static_cast<std::uint8_t>(names.size());
  reply.insert(reply.end(), names.begin(), names.end());
  return reply;
}

// Byte 0, the status, stays 0; a test that needs a failure sets it afterwards. Side 1 is read as
// left.
Bytes topology(std::uint8_t hands, std::uint8_t side) {
  Bytes reply(12, 0);
  reply[3] = hands;
  reply[4] = side;
  return reply;
}

// The defaults describe a glove that exposes HighRateSnapshot. Byte 1 has to stay 1 for that: the
// table below has a row with 0 there, and it is refused.
Bytes profiles(std::uint8_t channel = 0x10, std::uint8_t code = 0x80, std::uint8_t stream = 0) {
  return Bytes{0, 1, 0, 0, channel, code, stream, 0};
}

// Turns success into "ok", so a reply accepted by mistake fails the comparison with a readable
// text instead of reading an error that is not there.
template <class R>
std::string error_of(const R& result) {
  return result ? "ok" : result.error().message();
}

TEST(ReceiverProtocol, GetVersion) {
  EXPECT_EQ(parse_get_version_reply(version_reply(0, "ABCDEFGH12345678")), "ABCDEFGH12345678");
  // One byte under and one byte over the exact length; both have status 0, so only the length can
  // be refused.
  EXPECT_EQ(error_of(parse_get_version_reply(Bytes(24, 0))), "GetVersion response must be 25 bytes");
  EXPECT_EQ(error_of(parse_get_version_reply(Bytes(26, 0))), "GetVersion response must be 25 bytes");
  EXPECT_EQ(error_of(parse_get_version_reply(version_reply(3, "ABCDEFGH12345678"))),
            "GetVersion failed with receiver status 3");
  // A dash is ASCII but not Base62, while the byte ff below is not even ASCII; each gets its own
  // message.
  EXPECT_EQ(error_of(parse_get_version_reply(version_reply(0, "ABCDEFGH1234567-"))),
            "receiver SN must be a 16-byte Base62 identifier");
  EXPECT_EQ(error_of(parse_get_version_reply(version_reply(0, "ABCDEFGH1234567\xff"))),
            "receiver SN is not ASCII");
}

TEST(ReceiverProtocol, GetStatusInfo) {
  EXPECT_EQ(parse_get_status_info_reply(status_reply("")), (ReceiverStatusInfo{{}, false}));
  // A passthrough byte of 7 still reads as enabled, so the flag is not tied to the value 1.
  EXPECT_EQ(parse_get_status_info_reply(status_reply("R1,left", 7)),
            (ReceiverStatusInfo{{"R1", "left"}, true}));
  EXPECT_EQ(parse_get_status_info_reply(status_reply(std::string(16, 'x'))),
            (ReceiverStatusInfo{{std::string(16, 'x')}, false}));
  const std::string bad_name = "receiver route name must be 1..16 ASCII bytes without comma";
  // An empty name is refused in the middle, at the end and at the start, and 17 bytes is one more
  // than the longest name accepted above. Only a wholly empty list is valid, meaning no routes.
  for (const std::string& names : std::vector<std::string>{"R1,,R2", "R1,", ",R1", std::string(17, 'x')}) {
    EXPECT_EQ(error_of(parse_get_status_info_reply(status_reply(names))), bad_name) << names;
  }
  Bytes short_names = status_reply("R1,R");
  // "R1,R" is 4 bytes long, so a length of 5 promises one byte that does not follow.
  short_names[10] = 5;
  EXPECT_EQ(error_of(parse_get_status_info_reply(short_names)),
            "GetStatusInfo names length does not match payload");
  EXPECT_EQ(error_of(parse_get_status_info_reply(Bytes(10, 0))),
            "GetStatusInfo response is shorter than 11 bytes");
  EXPECT_EQ(error_of(parse_get_status_info_reply(status_reply("R1", 0, 9))),
            "GetStatusInfo failed with receiver status 9");
  EXPECT_EQ(error_of(parse_get_status_info_reply(status_reply("R\xff"))),
            "receiver route names are not ASCII");
  // C3 A9 is valid UTF-8 for a non-ASCII letter and gets the name error, whereas ff above, which
  // cannot occur in UTF-8, gets the "not ASCII" one.
  EXPECT_EQ(error_of(parse_get_status_info_reply(status_reply("R\xc3\xa9"))), bad_name);
}

TEST(ReceiverProtocol, DecodeConfigAndPassthrough) {
  // Byte 1 is the mode, and 0 and 1 are accepted. The four 9s show that the bytes after it are not
  // checked.
  EXPECT_TRUE(check_decode_config_reply(Bytes{0, 0, 9, 9, 9, 9}));
  EXPECT_TRUE(check_decode_config_reply(Bytes{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(error_of(check_decode_config_reply(Bytes{0, 2, 0, 0, 0, 0})),
            "receiver glove_pose_json decode mode is incompatible with SDK Receiver input");
  EXPECT_EQ(error_of(check_decode_config_reply(Bytes{0, 3, 0, 0, 0, 0})),
            "receiver exo decode mode is incompatible with SDK Glove input");
  EXPECT_EQ(error_of(check_decode_config_reply(Bytes{0, 4, 0, 0, 0, 0})),
            "receiver reports unknown decode mode 4");
  // A reply one byte short and a non-zero status share one message.
  for (const Bytes& bad : {Bytes{0, 0, 0, 0, 0}, Bytes{1, 0, 0, 0, 0, 0}}) {
    EXPECT_EQ(error_of(check_decode_config_reply(bad)),
              "GetReceiverDecodeConfig returned an invalid response");
  }
  EXPECT_TRUE(check_passthrough_reply(Bytes{0, 9, 9, 9}));
  EXPECT_EQ(error_of(check_passthrough_reply(Bytes{0, 0, 0})),
            "receiver runtime passthrough could not be enabled");
  EXPECT_EQ(error_of(check_passthrough_reply(Bytes{2, 0, 0, 0})),
            "receiver runtime passthrough could not be enabled");
}

TEST(ReceiverProtocol, RouteGlovePeers) {
  EXPECT_EQ(parse_route_glove_peer("R1", topology(1, 1), profiles(0x10, 0x80, 0)),
            (ReceiverRoutePeer{"R1", GloveSide::Left, 0}));
  // Each row spoils one input of an otherwise valid set, so the message shows which check refused
  // it.
  const struct {
    const char* route;
    Bytes topology;
    Bytes profiles;
    const char* error;
  } cases[] = {
      {"", topology(1, 0), profiles(), "receiver route name must be 1..16 ASCII bytes without comma"},
      {"R1", Bytes(11, 0), profiles(), "GloveQueryTopology response must be 12 bytes"},
      {"R1", topology(0, 0), profiles(), "receiver glove topology must report one hand"},
      {"R1", topology(2, 1), profiles(), "receiver glove topology must report one hand"},
      {"R1", topology(1, 2), profiles(), "receiver glove topology reports invalid hand side 2"},
      {"R1", topology(1, 0), Bytes(7, 0), "GloveQueryDataProfiles response must be 8 bytes"},
      {"R1", topology(1, 0), Bytes{5, 1, 0, 0, 0x10, 0x80, 0, 0},
       "GloveQueryDataProfiles failed with receiver status 5"},
      {"R1", topology(1, 0), profiles(0x10, 0x81), "receiver glove does not expose HighRateSnapshot"},
      {"R1", topology(1, 0), profiles(0x11, 0x80), "receiver glove does not expose HighRateSnapshot"},
      {"R1", topology(1, 0), Bytes{0, 0, 0, 0, 0x10, 0x80, 0, 0},
       "receiver glove does not expose HighRateSnapshot"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse_route_glove_peer(c.route, c.topology, c.profiles)), c.error);
  Bytes failed = topology(1, 0);
  // The hand count and side stay valid, so only the status can cause the error.
  failed[0] = 4;
  EXPECT_EQ(error_of(parse_route_glove_peer("R1", failed, profiles())),
            "GloveQueryTopology failed with receiver status 4");

  const ReceiverRoutePeer left{"a", GloveSide::Left, 1};
  const ReceiverRoutePeer right{"b", GloveSide::Right, 2};
  EXPECT_EQ(check_receiver_peers({}), std::vector<ReceiverRoutePeer>{});
  // The peers come back in the order given, not sorted by side.
  EXPECT_EQ(check_receiver_peers({right, left}), (std::vector<ReceiverRoutePeer>{right, left}));
  EXPECT_EQ(error_of(check_receiver_peers({right, right})), "receiver reports multiple right glove peers");
  // This list also has left twice, yet the error is about the number of peers: the count is
  // checked before repeated sides.
  EXPECT_EQ(error_of(check_receiver_peers({left, right, left})),
            "a Movra Receiver supports at most two glove peers");
}

TEST(ReceiverProtocol, RequestPayloads) {
  // An empty name is valid here and encodes to no bytes at all, not to a zero length;
  // parse_route_glove_peer refuses it.
  EXPECT_EQ(encode_route_name_payload(""), Bytes{});
  // The length 2, then the ASCII codes of R and 1.
  EXPECT_EQ(encode_route_name_payload("R1"), (Bytes{0x02, 0x52, 0x31}));
  // The two command bytes come first, then the same name payload as above; with an empty name just
  // those two remain.
  EXPECT_EQ(encode_route_command_payload(7, 1, "R1"), (Bytes{0x07, 0x01, 0x02, 0x52, 0x31}));
  EXPECT_EQ(encode_route_command_payload(7, 1, ""), (Bytes{0x07, 0x01}));
  EXPECT_EQ(error_of(encode_route_name_payload("a,b")),
            "receiver route name must be 1..16 ASCII bytes without comma");
  EXPECT_EQ(error_of(encode_route_command_payload(1, 0, std::string(17, 'r'))),
            "receiver route name must be 1..16 ASCII bytes without comma");
}

}  // namespace
}  // namespace movra
