// The two stream splitters against the cases that show their rules: frames
// cut anywhere, noise, corrupt headers, long lines, and the direct link's
// resynchronisation after a bad checksum.
#include "glove/zorp/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "glove/zorp/testing/frame_builder.hpp"

namespace movra {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes frame(std::uint8_t sequence, std::size_t n = 4) {
  return encode_zorp_frame(0x02, 0x85, 0x01, sequence, Bytes(n, 0x11));
}

Bytes snapshot(std::uint8_t fill = 0x22) { return encode_zorp_frame(0x03, 0x10, 0x80, 0, Bytes(80, fill)); }

// A frame of up to 512 bytes as the direct link accepts it (the strict
// writer stops at 256).
Bytes long_frame(std::size_t n) { return testing::ZorpFrameBuilder::snapshot(Bytes(n, 0x33)).build(); }

Bytes first(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

Bytes bad_checksum(Bytes f) {
  f[f.size() - 2] ^= 0xFF;
  return f;
}

// "F<sequence>" for a frame, "D" for a discard marker.
std::string shape(const std::vector<ZorpDeframedItem>& items) {
  std::string out;
  for (const auto& item : items) {
    out += item.frame() ? "F" + std::to_string(item.frame()->sequence) + " " : std::string("D ");
  }
  return out;
}

// "J<length>", "S" or "M".
std::string shape(const std::vector<DirectStreamItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (const auto* line = item.json_line()) {
      out += "J" + std::to_string(line->bytes.size()) + " ";
    } else if (item.snapshot()) {
      out += "S ";
    } else {
      out += "M ";
    }
  }
  return out;
}

// A splitter with no history in the given mode: resynchronising after a
// frame with a bad checksum that leaves nothing carried, else new.
DirectStreamSplitter fresh_splitter(bool resynchronising) {
  DirectStreamSplitter splitter;
  if (resynchronising) {
    const auto primed = splitter.push(bad_checksum(snapshot()));
    EXPECT_EQ(shape(primed), "M ");
    EXPECT_TRUE(splitter.carry().empty());
    EXPECT_TRUE(splitter.resynchronising());
  }
  return splitter;
}

TEST(ZorpStreamDeframer, AFrameFedOneByteAtATimeAppearsWithItsLastByte) {
  ZorpStreamDeframer deframer;
  const Bytes f = frame(9);
  for (std::size_t i = 0; i + 1 < f.size(); ++i) EXPECT_EQ(shape(deframer.push(ByteView(&f[i], 1))), "");
  const auto items = deframer.push(ByteView(&f.back(), 1));
  ASSERT_EQ(shape(items), "F9 ");
  EXPECT_EQ(items[0].frame()->raw_frame, f);
  EXPECT_TRUE(deframer.carry().empty());
}

TEST(ZorpStreamDeframer, ResynchronisesOnceAStepAndCountsStepsNotBytes) {
  const struct {
    const char* what;
    Bytes stream;
    const char* items;
    std::size_t carried;
  } cases[] = {
      {"noise before a frame", cat({Bytes{0x00, 0x13}, frame(1)}), "D F1 ", 0},
      {"noise without a preamble", Bytes(40, 0x42), "D ", 0},
      {"A5 02 before a frame", cat({Bytes{0xA5, 0x02}, frame(2)}), "D D F2 ", 0},
      {"a length over 256", cat({Bytes{0xA5, 0x01, 1, 2, 3, 4, 0x01, 0x01}, frame(3)}), "D D F3 ", 0},
      {"a bad checksum, then a frame", cat({bad_checksum(frame(4)), frame(5)}), "D D F5 ", 0},
      // The length was corrupted upwards: the front looks incomplete, but a
      // whole frame after it shows the header is bad.
      {"a corrupt length before a frame", cat({Bytes{0xA5, 0x01, 2, 0x85, 1, 6, 200, 0}, frame(6)}), "D F6 ",
       0},
      {"a corrupt length, nothing after", Bytes{0xA5, 0x01, 2, 0x85, 1, 6, 200, 0, 1, 2}, "", 10},
      {"a partial frame waits", Bytes{0xA5, 0x01, 2, 0x85}, "", 4},
  };
  for (const auto& c : cases) {
    ZorpStreamDeframer deframer;
    EXPECT_EQ(shape(deframer.push(c.stream)), c.items) << c.what;
    EXPECT_EQ(deframer.carry().size(), c.carried) << c.what;
  }
}

TEST(ZorpStreamDeframer, AnyCutOfAStreamGivesTheSameFrames) {
  const Bytes stream = cat({frame(1, 0), Bytes{0x55}, frame(2, 200), frame(3, 256), frame(4, 1)});
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    ZorpStreamDeframer deframer;
    std::string frames;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, random() % 40);
      for (const auto& item : deframer.push(ByteView(stream).subspan(at, n))) {
        if (item.frame()) frames += std::to_string(item.frame()->sequence);
      }
      at += n;
    }
    ASSERT_EQ(frames, "1234") << "round " << round;
    ASSERT_LE(deframer.carry().size(), 265u);
  }
}

TEST(DirectStreamSplitter, SplitsLinesAndSnapshotsAndDropsOtherFrames) {
  const std::string line = "{\"type\":\"pose\"}\n";
  const struct {
    const char* what;
    Bytes stream;
    const char* items;
    std::size_t carried;
  } cases[] = {
      {"a line and a snapshot", cat({bytes(line), snapshot(), bytes(line)}), "J16 S J16 ", 0},
      {"a reply frame is dropped", cat({frame(1), bytes(line)}), "J16 ", 0},
      {"length 79 is dropped", cat({encode_zorp_frame(3, 0x10, 0x80, 0, Bytes(79, 1)), bytes(line)}), "J16 ",
       0},
      {"length 300 is accepted and dropped", cat({long_frame(300), bytes(line)}), "J16 ", 0},
      {"length 513 is refused", cat({Bytes{0xA5, 0x01, 3, 0x10, 0x80, 0, 0x01, 0x02}, bytes(line)}),
       "M M J16 ", 0},
      {"a stray line feed", cat({bytes(line), bytes("\n"), bytes(line)}), "J16 M J16 ", 0},
      {"a partial line waits", bytes("{\"type\""), "", 7},
      {"a partial frame waits", first(snapshot(), 30), "", 30},
  };
  for (const auto& c : cases) {
    DirectStreamSplitter splitter;
    EXPECT_EQ(shape(splitter.push(c.stream)), c.items) << c.what;
    EXPECT_EQ(splitter.carry().size(), c.carried) << c.what;
    EXPECT_FALSE(splitter.resynchronising()) << c.what;
  }
  DirectStreamSplitter splitter;
  const auto items = splitter.push(snapshot(0x44));
  ASSERT_EQ(shape(items), "S ");
  EXPECT_EQ(items[0].snapshot()->payload, Bytes(80, 0x44));
  EXPECT_EQ(items[0].snapshot()->raw_frame, snapshot(0x44));
}

TEST(DirectStreamSplitter, ALineMayBeAtMost4096BytesWithItsLineFeed) {
  auto line_of = [](std::size_t size) {
    std::string text = "{\"a\":\"" + std::string(size - 9, 'x') + "\"}\n";
    return bytes(text);
  };
  ASSERT_EQ(line_of(4096).size(), 4096u);
  {
    DirectStreamSplitter splitter;
    EXPECT_EQ(shape(splitter.push(line_of(4096))), "J4096 ");
  }
  {
    DirectStreamSplitter splitter;
    EXPECT_EQ(shape(splitter.push(cat({line_of(4097), snapshot()}))), "M S ");
  }
  {
    DirectStreamSplitter splitter;
    Bytes open(4096, 'x');
    open[0] = '{';
    EXPECT_EQ(shape(splitter.push(open)), "");
    EXPECT_EQ(shape(splitter.push(bytes("y"))), "M ");
    EXPECT_TRUE(splitter.carry().empty());
  }
}

TEST(DirectStreamSplitter, ABadChecksumResynchronisesAtTheNextValidItem) {
  const std::string line = "{\"type\":\"pose\"}\n";
  Bytes bad = bad_checksum(snapshot());
  {
    // Back to normal at a complete, parsable line.
    DirectStreamSplitter splitter;
    EXPECT_EQ(shape(splitter.push(cat({bad, bytes(line)}))), "M J16 ");
    EXPECT_FALSE(splitter.resynchronising());
  }
  {
    // A valid frame wins over a parsable line before it.
    DirectStreamSplitter splitter;
    EXPECT_EQ(shape(splitter.push(cat({bad, bytes(line), snapshot()}))), "M S ");
    EXPECT_FALSE(splitter.resynchronising());
  }
  {
    // A line that is not JSON is no place to resume.
    DirectStreamSplitter splitter;
    EXPECT_EQ(shape(splitter.push(cat({bad, bytes("{abc\n"), bytes(line)}))), "M J16 ");
  }
  {
    // Nothing to resume at yet: the flag stays and a partial frame is kept.
    DirectStreamSplitter splitter;
    const Bytes next = snapshot();
    EXPECT_EQ(shape(splitter.push(cat({bad, Bytes(next.begin(), next.begin() + 20)}))), "M ");
    EXPECT_TRUE(splitter.resynchronising());
    EXPECT_EQ(splitter.carry().size(), 20u);
    EXPECT_EQ(shape(splitter.push(Bytes(next.begin() + 20, next.end()))), "S ");
    EXPECT_FALSE(splitter.resynchronising());
  }
}

// What a new splitter makes of a frame with a bad checksum followed by
// `after_bad`, pushed at once.
struct ResyncCase {
  const char* name;
  Bytes after_bad;
  const char* items;
  std::size_t carry;
  bool resynchronising;
};

void check_after_a_bad_frame(std::span<const ResyncCase> cases) {
  const Bytes bad = bad_checksum(snapshot());
  for (const ResyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    DirectStreamSplitter splitter;
    EXPECT_EQ(shape(splitter.push(cat({bad, c.after_bad}))), c.items);
    EXPECT_EQ(splitter.carry().size(), c.carry);
    EXPECT_EQ(splitter.resynchronising(), c.resynchronising);
  }
}

// In resynchronisation every "{" is judged by the first line feed after it:
// within 4095 bytes and parsable it is a place to resume.
TEST(DirectStreamSplitter, ResynchronisationJudgesEveryBraceByItsNextLineFeed) {
  auto line_of = [](std::size_t size) { return bytes("{\"a\":\"" + std::string(size - 9, 'x') + "\"}\n"); };
  const ResyncCase cases[] = {
      {"brace noise before a line", cat({Bytes(4000, '{'), bytes("{\"a\":1}\n")}), "M J8 ", 0, false},
      {"noise lines before a line", cat({bytes("{x\n{\n{{y\n"), bytes("{\"a\":1}\n")}), "M J8 ", 0, false},
      {"a line of 4096 bytes resumes", line_of(4096), "M J4096 ", 0, false},
      {"a line of 4097 bytes does not", line_of(4097), "M ", 0, true},
      {"brace noise waits for its line feed", Bytes(4000, '{'), "M ", 4000, true},
      {"noise past 4096 bytes from a brace is dropped", cat({Bytes{'{'}, Bytes(4096, 'x')}), "M ", 0, true},
  };
  check_after_a_bad_frame(cases);
}

// In resynchronisation with no item complete yet, what is kept starts at the
// earliest frame or line that more bytes may still complete; a complete line
// resumes the stream only when no partial frame lies before it.
TEST(DirectStreamSplitter, ResynchronisationKeepsTheEarliestItemThatMayComplete) {
  const Bytes partial_frame = first(snapshot(), 20);
  const ResyncCase cases[] = {
      {"noise, then two partial frames: from the first", cat({bytes("xy"), partial_frame, Bytes{0xA5}}), "M ",
       21, true},
      {"a partial frame, then a partial line: from the frame", cat({partial_frame, bytes("{\"a\":")}), "M ",
       25, true},
      {"a partial line, then a partial frame: from the line", cat({bytes("x{\"a\":"), partial_frame}), "M ",
       25, true},
      {"a partial frame, then a complete line: still waiting", cat({partial_frame, bytes("{\"a\":1}\n")}),
       "M ", 28, true},
      {"a complete line, then a partial frame: resumed at the line",
       cat({bytes("x{\"a\":1}\n"), partial_frame}), "M J8 ", 20, false},
  };
  check_after_a_bad_frame(cases);
}

// A clean stream gives the same items however the reads cut it.
TEST(StreamSplitters, CleanStreamsCutAnywhereGiveTheItemsOfOneWholePush) {
  std::mt19937 random(23);
  auto random_bytes = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  };
  // Text that holds braces and 0xA5 (inside a UTF-8 sequence), as a line may.
  const std::string alphabet = "abcxyz019 {}[]:,\xC2\xA5";
  auto line = [&] {
    std::string text = "{\"t\":\"p\",\"pad\":\"";
    const std::size_t size = 20 + random() % 781;
    while (text.size() + 3 < size) text += alphabet[random() % alphabet.size()];
    return bytes(text + "\"}\n");
  };
  auto cut_pushes = [&](auto& splitter, const Bytes& stream) {
    std::vector<std::decay_t<decltype(splitter.push({}).front())>> items;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % 100);
      for (auto& item : splitter.push(ByteView(stream).subspan(at, n))) items.push_back(std::move(item));
      at += n;
    }
    return items;
  };
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Bytes direct;
    Bytes receiver;
    for (int i = 0; i < 40; ++i) {
      const Bytes piece =
          random() % 2 == 0 ? line() : testing::ZorpFrameBuilder::snapshot(random_bytes(80)).build();
      direct.insert(direct.end(), piece.begin(), piece.end());
      const Bytes frame_bytes =
          testing::ZorpFrameBuilder::reply(static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(i))
              .payload(random_bytes(random() % 257))
              .build();
      receiver.insert(receiver.end(), frame_bytes.begin(), frame_bytes.end());
    }
    DirectStreamSplitter whole_splitter;
    const auto whole = whole_splitter.push(direct);
    ASSERT_EQ(whole.size(), 40u);
    DirectStreamSplitter cut_splitter;
    EXPECT_EQ(cut_pushes(cut_splitter, direct), whole);
    EXPECT_TRUE(cut_splitter.carry().empty());

    ZorpStreamDeframer whole_deframer;
    const auto frames = whole_deframer.push(receiver);
    ASSERT_EQ(frames.size(), 40u);
    ZorpStreamDeframer cut_deframer;
    EXPECT_EQ(cut_pushes(cut_deframer, receiver), frames);
  }
}

// The scan remembers what it judged of the carry between pushes; that must
// never change an outcome. Each push of a stream cut anywhere must give what
// a splitter without that memory gives for the same bytes: one in the same
// mode, handed the carry and the new slice in a single push, so that it
// judges the whole carry afresh.
TEST(DirectStreamSplitter, TheIncrementalScanAgreesWithAFullRescan) {
  std::mt19937 random(23);
  const std::vector<Bytes> pieces = {snapshot(),
                                     bad_checksum(snapshot()),
                                     bytes("{\"a\":1}\n"),
                                     bytes("{oops\n"),
                                     bytes("{\"a\":"),
                                     bytes("{x"),
                                     bytes("}\n"),
                                     bytes(" \r\n"),
                                     Bytes{0xA5, 0x01},
                                     Bytes{0x0A},
                                     Bytes(3, 0xA5),
                                     long_frame(300),
                                     bytes("{\"s\":\"{\\\"}\"}\n"),
                                     bytes("[1,{}]"),
                                     first(snapshot(), 40),
                                     frame(3),
                                     Bytes{0xA5, 0x01, 0x03, 0x10, 0x80, 0x00, 0x00, 0x02}};
  for (int round = 0; round < 400; ++round) {
    Bytes stream = bad_checksum(snapshot());
    const int count = 10 + static_cast<int>(random() % 200);
    for (int i = 0; i < count; ++i) {
      Bytes piece = pieces[random() % pieces.size()];
      if (random() % 6 == 0 && !piece.empty())
        piece[random() % piece.size()] ^= static_cast<std::uint8_t>(random());
      stream.insert(stream.end(), piece.begin(), piece.end());
    }
    DirectStreamSplitter splitter;
    const std::size_t largest = 1 + random() % 700;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % largest);
      const ByteView slice = ByteView(stream).subspan(at, n);
      DirectStreamSplitter reference = fresh_splitter(splitter.resynchronising());
      const Bytes carried_and_slice = cat({splitter.carry(), Bytes(slice.begin(), slice.end())});
      ASSERT_EQ(splitter.push(slice), reference.push(carried_and_slice)) << "round " << round << " at " << at;
      ASSERT_EQ(splitter.carry(), reference.carry()) << "round " << round << " at " << at;
      ASSERT_EQ(splitter.resynchronising(), reference.resynchronising());
      at += n;
    }
  }
}

// Whatever arrives, the splitters neither fail nor keep more than their
// limits, and every item is whole.
TEST(StreamSplitters, RandomStreamsKeepTheirBounds) {
  std::mt19937 random(11);
  const std::vector<Bytes> pieces = {
      frame(1),          snapshot(),  bad_checksum(snapshot()), bytes("{\"a\":1}\n"), bytes("{oops\n"),
      Bytes{0xA5, 0x01}, Bytes{0x0A}, Bytes(5, 0xA5),           long_frame(400)};
  for (int round = 0; round < 300; ++round) {
    Bytes stream;
    for (int i = 0; i < 30; ++i) {
      Bytes piece = pieces[random() % pieces.size()];
      if (random() % 4 == 0 && !piece.empty())
        piece[random() % piece.size()] ^= static_cast<std::uint8_t>(random());
      stream.insert(stream.end(), piece.begin(), piece.end());
    }
    ZorpStreamDeframer deframer;
    DirectStreamSplitter splitter;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % 64);
      const ByteView slice = ByteView(stream).subspan(at, n);
      for (const auto& item : deframer.push(slice)) {
        if (const auto* f = item.frame()) {
          ASSERT_TRUE(decode_zorp_frame(f->raw_frame));
        }
      }
      for (const auto& item : splitter.push(slice)) {
        if (const auto* line = item.json_line()) {
          ASSERT_EQ(line->bytes.front(), '{');
          ASSERT_EQ(line->bytes.back(), '\n');
          ASSERT_LE(line->bytes.size(), 4096u);
        }
        if (const auto* s = item.snapshot()) {
          ASSERT_TRUE(decode_zorp_frame(s->raw_frame));
        }
      }
      ASSERT_LE(deframer.carry().size(), 265u);
      ASSERT_LE(splitter.carry().size(), 4096u);
      at += n;
    }
  }
}

}  // namespace
}  // namespace movra
