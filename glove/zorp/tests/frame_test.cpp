// The Zorp frame codec: the layout byte for byte, the checksum, and the
// reader's four refusals in their order.
#include "glove/zorp/frame.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "platform/invariant.hpp"

namespace movra {
namespace {

// Counts up from 7 and wraps from 255 to 0, so neighbouring bytes differ and a shifted or swapped
// payload shows. At 256 bytes each byte value occurs once.
Bytes payload_of(std::size_t n) {
  Bytes payload(n);
  std::iota(payload.begin(), payload.end(), std::uint8_t{7});
  return payload;
}

// Gives "ok" for an accepted frame, so a case that wrongly passes fails its comparison with a
// readable text.
std::string decode_error(const Bytes& frame) {
  auto decoded = decode_zorp_frame(frame);
  return decoded ? "ok" : decoded.error();
}

// 0x29B1 is the well-known check value of this CRC variant for the nine digits. Variants with
// another start value or bit order give other results.
TEST(ZorpFrame, ChecksumIsCcittFalse) {
  const std::string check = "123456789";
  EXPECT_EQ(zorp_checksum(ByteView(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0x29B1);
}

// Written out as literal bytes because a round trip alone would miss an error that writer and
// reader share.
TEST(ZorpFrame, AnEmptyRequestIsTheKnownTenBytes) {
  EXPECT_EQ(encode_zorp_frame(0x01, 0x85, 0x01, 0x00, {}),
            (Bytes{0xA5, 0x01, 0x01, 0x85, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x7B}));
}

TEST(ZorpFrame, WhatIsWrittenReadsBackWithUnknownHeaderValuesToo) {
  // 0 and 256 are the limits of the payload size, and 80 is the size of a snapshot.
  for (std::size_t n : {0u, 1u, 80u, 256u}) {
    SCOPED_TRACE(n);
    const Bytes payload = payload_of(n);
    const Bytes frame = encode_zorp_frame(0x07, 0xEE, 0x42, 0xFF, payload);
    ASSERT_EQ(frame.size(), n + 10);
    auto decoded = decode_zorp_frame(frame);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->message_class, 0x07);
    EXPECT_EQ(decoded->channel, 0xEE);
    EXPECT_EQ(decoded->code, 0x42);
    EXPECT_EQ(decoded->sequence, 0xFF);
    EXPECT_EQ(decoded->payload, payload);
    EXPECT_EQ(decoded->raw_frame, frame);
  }
}

TEST(ZorpFrame, APayloadOverTheLimitIsTheCallersError) {
  // 257 is one byte over the limit. The message is compared in full, so rewording the assertion
  // breaks this test.
  try {
    (void)encode_zorp_frame(1, 2, 3, 4, payload_of(257));
    FAIL() << "no assertion";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "assertion failed: payload.len() <= ZORP_MAX_PAYLOAD_SIZE");
  }
}

TEST(ZorpFrame, TheReaderRefusesInItsOrder) {
  const Bytes good = encode_zorp_frame(0x02, 0x85, 0x10, 0x05, payload_of(12));
  // Edits a copy, so each case departs from the same good 22-byte frame by its own change only.
  auto changed = [&](auto edit) {
    Bytes frame = good;
    edit(frame);
    return frame;
  };
  const struct {
    const char* what;
    Bytes frame;
    const char* error;
  } cases[] = {
      {"first preamble byte", changed([](Bytes& f) { f[0] = 0xA4; }), "Zorp frame has invalid preamble"},
      {"second preamble byte", changed([](Bytes& f) { f[1] = 0x02; }), "Zorp frame has invalid preamble"},
      {"length 257 with a matching slice", changed([](Bytes& f) {
         // 01 01 is 257, and 267 bytes are 257 plus 10 of header and checksum. The slice matches
         // its field, so only the size limit can refuse it.
         f[6] = 0x01;
         f[7] = 0x01;
         f.resize(267);
       }),
       "Zorp payload length exceeds 256 bytes"},
      {"length 257, short slice", changed([](Bytes& f) { f[6] = 0x01, f[7] = 0x01; }),
       "Zorp payload length exceeds 256 bytes"},
      {"one byte short", changed([](Bytes& f) { f.pop_back(); }), "Zorp frame length does not match payload"},
      {"one byte over", changed([](Bytes& f) { f.push_back(0); }),
       "Zorp frame length does not match payload"},
      {"shorter than a header", Bytes{0xA5, 0x01, 0x01}, "Zorp frame length does not match payload"},
      {"checksum bytes swapped", changed([](Bytes& f) { std::swap(f[f.size() - 1], f[f.size() - 2]); }),
       "Zorp frame CRC mismatch"},
  };
  // Were the two checksum bytes equal, swapping them would change nothing and the last case would
  // prove nothing.
  ASSERT_NE(good[good.size() - 1], good[good.size() - 2]);
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.frame), c.error) << c.what;

  // Any flipped bit of the header bytes 2 to 5 or of the payload.
  for (std::size_t at = 2; at < good.size() - 2; ++at) {
    if (at == 6 || at == 7) continue;  // the length field: a length refusal
    // A CRC detects every single-bit error, so none of these 16 bytes times 8 bits may pass. Bytes
    // 0 and 1 are left out because the preamble check refuses them first.
    for (int bit = 0; bit < 8; ++bit) {
      Bytes frame = good;
      frame[at] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_EQ(decode_error(frame), "Zorp frame CRC mismatch") << "byte " << at << " bit " << bit;
    }
  }
}

}  // namespace
}  // namespace movra
