// Console detection and the line reader over pipes, disk files and
// pseudo-terminals, with the environment injected.
#include "terminal/console/console.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/child_process.hpp"
#include "platform/testing/descriptors.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/pseudo_terminal.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::terminal {
namespace {

using Kind = ConsolePoll::Kind;
using Env = std::map<std::string, std::string, std::less<>>;

// The map moves into the closure, so the lookup stays valid after the argument is gone. A name
// mapped to "" is found and answered with an empty string, which keeps it apart from a name that
// is not set.
EnvironmentLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    // Env uses std::less<>, so find takes the string_view without building a std::string first.
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

ConsolePoll line(std::string text) { return ConsolePoll{Kind::Line, std::move(text)}; }
const ConsolePoll kNothing{Kind::NothingYet, {}};
const ConsolePoll kEnd{Kind::EndOfInput, {}};

struct Detection {
  bool console;
  bool input;
  bool stderr_terminal;
  bool color;
  // Comparing all four members makes a case fail when any one answer is off, not just the one it
  // is named for.
  bool operator==(const Detection&) const = default;
};

Detection detect(const ConsoleContext& context) {
  return Detection{is_interactive_console(context), is_interactive_input(context),
                   stderr_is_terminal(context), terminal_color_enabled(context)};
}

class ConsoleDetectionTest : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder_{"movra-console"};
  // Built from folder_, so it has to stay declared after it: members are initialized in
  // declaration order.
  std::filesystem::path file_ = [this] {
    auto path = folder_.path() / "stderr.txt";
    std::ofstream(path) << "";
    return path;
  }();
};

TEST_F(ConsoleDetectionTest, PipesFilesAndTheEnvironment) {
  platform::testing::TestPipe input;
  platform::testing::TestPipe error;
  platform::testing::OpenFile disk(file_);
  struct Case {
    const char* name;
    int error_fd;
    Env env;
    Detection expected;
  };
  // The values are matched exactly: "1 ", "true" and "2" leave all four answers false. The
  // override changes the console answer alone, while PYCHARM_HOSTED judges each stream by itself,
  // so a disk file as stderr loses the console answer but keeps the input one.
  const std::vector<Case> cases = {
      {"stderr a pipe", error.write_end(), {}, {false, false, false, false}},
      {"override 1", error.write_end(), {{"MOVRA_INTERACTIVE_CONSOLE", "1"}}, {true, false, false, false}},
      {"override 1 blank",
       error.write_end(),
       {{"MOVRA_INTERACTIVE_CONSOLE", "1 "}},
       {false, false, false, false}},
      {"override true",
       error.write_end(),
       {{"MOVRA_INTERACTIVE_CONSOLE", "true"}},
       {false, false, false, false}},
      {"hosted, both pipes", error.write_end(), {{"PYCHARM_HOSTED", "1"}}, {true, true, false, false}},
      {"hosted, stderr a file", disk.fd(), {{"PYCHARM_HOSTED", "1"}}, {false, true, false, false}},
      {"hosted 2", error.write_end(), {{"PYCHARM_HOSTED", "2"}}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    const ConsoleContext context{
        .input = input.read_end(), .error = c.error_fd, .environment = lookup(c.env)};
    EXPECT_EQ(detect(context), c.expected) << c.name;
  }
}

TEST_F(ConsoleDetectionTest, ATerminalOfAnotherSessionIsNoInputTerminal) {
  // Opened without becoming our controlling terminal: a terminal, but not
  // one whose foreground we are, so it is never read.
  platform::testing::PseudoTerminal pty;
  platform::testing::OpenFile port(pty.port_name());
  const ConsoleContext context{.input = port.fd(), .error = port.fd(), .environment = lookup({})};
  // Color follows stderr being a terminal, not the session it belongs to, so it is on although
  // both interactive answers are false.
  EXPECT_EQ(detect(context), (Detection{false, false, true, true}));
  // NO_COLOR counts by being present; its empty value is enough to turn color off.
  const ConsoleContext no_color{
      .input = port.fd(), .error = port.fd(), .environment = lookup({{"NO_COLOR", ""}})};
  EXPECT_EQ(detect(no_color), (Detection{false, false, true, false}));
  ConsoleLineReader reader(port.fd());
  EXPECT_EQ(reader.poll_line(), kNothing);
}

TEST_F(ConsoleDetectionTest, BothStreamsOnTheControllingTerminal) {
  platform::testing::PseudoTerminal pty;
  // The child reports through its exit status: 2 when the terminal cannot be opened, 3 for the
  // plain detection, 4 for the one with NO_COLOR.
  platform::testing::ChildProcess child([&](const platform::testing::ChildSide&) {
    const int fd = platform::testing::open_as_controlling_terminal(pty.port_name());
    if (fd < 0) return 2;
    const ConsoleContext plain{.input = fd, .error = fd, .environment = lookup({})};
    if (!(detect(plain) == Detection{true, true, true, true})) return 3;
    const ConsoleContext no_color{.input = fd, .error = fd, .environment = lookup({{"NO_COLOR", ""}})};
    if (!(detect(no_color) == Detection{true, true, true, false})) return 4;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

// One write followed by the polls it must produce, in order. A later step continues with whatever
// the reader still holds, as "ab" then "c\n" giving "abc" shows.
struct Step {
  std::string bytes;  // written before the polls
  std::vector<ConsolePoll> polls;
};
struct ReaderCase {
  const char* name;
  std::vector<Step> pipe;
  std::vector<Step> terminal;  // what the kernel's line editing makes of the same typing
};

// U+FFFD in UTF-8, which stands in for a byte that cannot be decoded.
const std::string kReplacement = "\xef\xbf\xbd";

// On a pipe the reader edits the bytes itself: one CR before the LF is dropped, so "y\r\r\n" gives
// "y\r", and EOT ends the input only at the start of a line. A terminal's line editing turns each
// CR into a newline first, so the same bytes give "y", "" and "". DEL removes the whole two-byte
// e-acute, not its last byte.
std::vector<ReaderCase> reader_cases() {
  return {
      {"y CR LF", {{"y\r\n", {line("y"), kNothing}}}, {{"y\r\n", {line("y"), line("")}}}},
      {"y CR CR LF", {{"y\r\r\n", {line("y\r"), kNothing}}}, {{"y\r\r\n", {line("y"), line(""), line("")}}}},
      {"ab, then c LF",
       {{"ab", {kNothing, kNothing}}, {"c\n", {line("abc")}}},
       {{"ab", {kNothing}}, {"c\n", {line("abc")}}}},
      {"EOT alone", {{"\x04", {kEnd, kNothing}}}, {{"\x04", {kEnd}}}},
      {"a EOT LF", {{"a\x04\n", {line("a\x04")}}}, {{"a\x04\n", {line("a")}}}},
      {"e-acute DEL LF", {{"\xc3\xa9\x7f\n", {line("")}}}, {{"\xc3\xa9\x7f\n", {line("")}}}},
      {"continuation BS", {{"\x80\x08", {kNothing}}, {"\n", {line("")}}}, {{"\x80\x08\n", {line("")}}}},
      {"one LF two LF",
       {{"one\ntwo\n", {line("one"), line("two"), kNothing}}},
       {{"one\ntwo\n", {line("one"), line("two")}}}},
      {"invalid UTF-8", {{"a\xff\n", {line("a" + kReplacement)}}}, {{"a\xff\n", {line("a" + kReplacement)}}}},
  };
}

TEST(ConsoleLineReaderTest, PipeBytes) {
  for (const ReaderCase& c : reader_cases()) {
    platform::testing::TestPipe pipe;
    ConsoleLineReader reader(pipe.read_end());
    for (const Step& step : c.pipe) {
      // The bytes are readable once the write returns, so each poll below is made once, without
      // waiting.
      pipe.write(step.bytes);
      for (const ConsolePoll& expected : step.polls) EXPECT_EQ(reader.poll_line(), expected) << c.name;
    }
  }
}

TEST(ConsoleLineReaderTest, QueuedLinesGoOutBeforeTheNextRead) {
  platform::testing::TestPipe pipe;
  ConsoleLineReader reader(pipe.read_end());
  pipe.write("one\ntwo\n");
  EXPECT_EQ(reader.poll_line(), line("one"));
  // The writer is gone before the second line is asked for, so "two" has to come out ahead of the
  // end of input.
  pipe.close_write();
  EXPECT_EQ(reader.poll_line(), line("two"));
  // A closed pipe ends the input on every poll.
  EXPECT_EQ(reader.poll_line(), kEnd);
  EXPECT_EQ(reader.poll_line(), kEnd);
}

TEST(ConsoleLineReaderTest, ADiskFileIsAnErrorOnEveryPoll) {
  platform::testing::TemporaryFolder folder("movra-console");
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // file is opened for reading.
  std::ofstream(folder.path() / "input.txt") << "y\n";
  platform::testing::OpenFile file(folder.path() / "input.txt");
  ConsoleLineReader reader(file.fd());
  // The file holds a complete line, yet it is never handed out; the kind of descriptor decides,
  // not its content.
  EXPECT_EQ(reader.poll_line().kind, Kind::Error);
  EXPECT_EQ(reader.poll_line().kind, Kind::Error);
}

// The terminal cases run in a child whose controlling terminal is the
// pseudo-terminal, typing on its device side. The kernel hands lines over
// asynchronously, so each expected item is waited for.
TEST(ConsoleLineReaderTest, CanonicalTerminalLines) {
  const auto cases = reader_cases();
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const ReaderCase& c = cases[index];
    // A new terminal and child for each case keep unread input of one case out of the next.
    platform::testing::PseudoTerminal pty;
    platform::testing::ChildProcess child([&](const platform::testing::ChildSide&) {
      const int fd = platform::testing::open_as_controlling_terminal(pty.port_name());
      if (fd < 0) return 2;
      ConsoleLineReader reader(fd);
      // Counts expected items across all steps and starts at 10 to stay clear of the codes 2 and
      // 3. If the last empty line of "y CR CR LF" is wrong, the child exits with 12.
      int item = 10;
      for (const Step& step : c.terminal) {
        const std::string& bytes = step.bytes;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        auto written = pty.write_device({data, bytes.size()}, std::chrono::seconds(10));
        if (!written || *written != bytes.size()) return 3;
        for (const ConsolePoll& expected : step.polls) {
          ConsolePoll got;
          // Nothing is expected here, so there is no arrival to wait for and a single poll has to
          // do.
          if (expected == kNothing) {
            got = reader.poll_line();
          } else {
            (void)platform::testing::eventually([&] { return (got = reader.poll_line()) != kNothing; });
          }
          // The result of the wait is not needed: if no item came, got still holds kNothing and
          // differs from expected here.
          if (got != expected) return item;
          ++item;
        }
      }
      return 0;
    });
    EXPECT_EQ(child.wait(), 0) << c.name << " (10 + the failing item)";
  }
}

}  // namespace
}  // namespace movra::terminal
