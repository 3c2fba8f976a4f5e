// The test frame builder writes what the codec writes, and its broken forms
// are refused for the reason they were built to show.
#include "glove/zorp/testing/frame_builder.hpp"

#include <gtest/gtest.h>

#include "glove/zorp/frame.hpp"
#include "glove/zorp/stream.hpp"

namespace movra {
namespace {

using testing::ZorpFrameBuilder;

TEST(ZorpFrameBuilder, GoodFramesMatchTheCodecsWriter) {
  const Bytes payload{1, 2, 3, 0xA5, 0x01};
  EXPECT_EQ(ZorpFrameBuilder::request(0x01, 0).build(), encode_zorp_frame(0x01, 0x85, 0x01, 0x00, {}));
  EXPECT_EQ(ZorpFrameBuilder::reply(0x22, 9).payload(payload).build(),
            encode_zorp_frame(0x02, 0x85, 0x22, 9, payload));
  EXPECT_EQ(ZorpFrameBuilder::snapshot(Bytes(80, 7)).build(),
            encode_zorp_frame(0x03, 0x10, 0x80, 0, Bytes(80, 7)));
  EXPECT_EQ(
      ZorpFrameBuilder().message_class(7).channel(0xEE).code(0x42).sequence(0xFF).payload(256, 1).build(),
      encode_zorp_frame(7, 0xEE, 0x42, 0xFF, Bytes(256, 1)));
}

TEST(ZorpFrameBuilder, BrokenFormsAreRefusedForTheirReason) {
  const auto base = ZorpFrameBuilder::reply(0x01, 3).payload(12, 0x5A);
  EXPECT_EQ(decode_zorp_frame(auto(base).broken_checksum().build()).error(), "Zorp frame CRC mismatch");
  EXPECT_EQ(decode_zorp_frame(auto(base).checksum(base.right_checksum()).build())->sequence, 3);
  EXPECT_EQ(decode_zorp_frame(auto(base).length_field(11).build()).error(),
            "Zorp frame length does not match payload");
  EXPECT_EQ(decode_zorp_frame(auto(base).length_field(257).build()).error(),
            "Zorp payload length exceeds 256 bytes");
}

TEST(ZorpFrameBuilder, PayloadsUpTo512AreWholeFramesOnTheDirectLink) {
  // A valid frame that is not a snapshot is dropped without an item; a
  // broken one is a malformed marker.
  for (const std::size_t n : {257u, 512u}) {
    SCOPED_TRACE(n);
    const Bytes frame = ZorpFrameBuilder::snapshot(Bytes(n, 0x33)).build();
    EXPECT_EQ(frame.size(), n + 10);
    DirectStreamSplitter splitter;
    EXPECT_TRUE(splitter.push(frame).empty());
    EXPECT_TRUE(splitter.carry().empty());
  }
}

}  // namespace
}  // namespace movra
