// The recording console that the console writers' tests share: what it keeps
// of a failed write must match the real stream, or those tests assert on
// output no console would show.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/console.hpp"

namespace movra::platform {
namespace {

using testing::RecordingConsole;

// One call to write(): the text to show and the notice that takes its place when the write fails.
// An empty notice leaves nothing behind.
struct ConsoleWriteAttempt {
  std::string text;
  std::string notice;
};

TEST(RecordingConsole, KeepsWrittenTextsAndTheNoticesOfFailedOnes) {
  struct Case {
    const char* name;
    // A plain function pointer, so a script cannot capture anything and acts only on the console
    // it is given.
    void (*script)(RecordingConsole&);
    std::vector<ConsoleWriteAttempt> attempts;
    // What write() returns for each attempt. A failed write gives false even when its notice was
    // kept.
    std::vector<bool> outcomes;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"every write succeeds",
       [](RecordingConsole&) {},
       {{"a\n", "n\n"}, {"b\n", ""}},
       {true, true},
       {"a\n", "b\n"}},
      {"the next write fails",
       [](RecordingConsole& c) { c.fail_writes(1); },
       {{"a\n", "n\n"}, {"b\n", "n\n"}},
       {false, true},
       {"n\n", "b\n"}},
      {"every write fails, one without a notice",
       [](RecordingConsole& c) { c.fail_writes(); },
       {{"a\n", ""}, {"b\n", "n\n"}, {"c\n", "n\n"}},
       {false, false, false},
       {"n\n", "n\n"}},
      {"the hook refuses",
       [](RecordingConsole& c) { c.set_write_hook([](auto, auto) { return false; }); },
       {{"a\n", "n\n"}},
       {false},
       {"n\n"}},
      {"the hook passes and the scripted failure stays",
       [](RecordingConsole& c) {
         // A hook that agrees does not cancel a scripted failure: the first write still fails and
         // leaves its notice, and the second is kept as written.
         c.set_write_hook([](auto, auto) { return true; });
         c.fail_writes(1);
       },
       {{"a\n", "n\n"}, {"b\n", "n\n"}},
       {false, true},
       {"n\n", "b\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh console for each case, so that unused failures or hooks do not carry over.
    RecordingConsole console;
    c.script(console);
    std::vector<bool> outcomes;
    for (const ConsoleWriteAttempt& attempt : c.attempts)
      outcomes.push_back(console.write(attempt.text, attempt.notice));
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(console.writes(), c.writes);
    std::string bytes;
    for (const std::string& text : c.writes) bytes += text;
    EXPECT_EQ(console.bytes(), bytes);
    // Calls count whether or not they leave anything: the case where every write fails makes three
    // calls and keeps two notices.
    EXPECT_EQ(console.write_calls(), c.attempts.size());
  }
}

TEST(RecordingConsole, ThrowsAsScriptedAnswersAsToldAndForgetsOnClear) {
  RecordingConsole console(RecordingConsole::Options{.terminal = true, .escape_sequences = false});
  EXPECT_TRUE(console.is_terminal());
  EXPECT_FALSE(console.enable_escape_sequences());
  console.set_terminal(false);
  console.set_escape_sequences(true);
  EXPECT_FALSE(console.is_terminal());
  EXPECT_TRUE(console.enable_escape_sequences());
  // Both calls count, the refused one as well as the granted one.
  EXPECT_EQ(console.enable_calls(), 2u);

  // A throwing write keeps neither its text nor its notice but still counts as a call, hence two
  // calls and one kept text.
  console.throw_from_writes(1);
  EXPECT_THROW(console.write("lost\n", "n\n"), std::runtime_error);
  EXPECT_TRUE(console.write("kept\n", "n\n"));
  EXPECT_EQ(console.writes(), std::vector<std::string>{"kept\n"});
  EXPECT_EQ(console.write_calls(), 2u);

  console.fail_writes();
  // Clearing drops the recorded texts and counters but leaves the settings, including the
  // open-ended failure set just before.
  console.clear();
  EXPECT_TRUE(console.writes().empty());
  EXPECT_EQ(console.bytes(), "");
  EXPECT_EQ(console.write_calls(), 0u);
  EXPECT_EQ(console.enable_calls(), 0u);
  EXPECT_FALSE(console.is_terminal()) << "what it was told stays";
  EXPECT_FALSE(console.write("x\n", "")) << "so does the failing";
}

TEST(RecordingConsole, WaitsForWhatAnotherThreadWrites) {
  RecordingConsole console;
  std::thread writer([&] {
    for (const char* text : {"first ", "half ", "second"}) console.write(text, "");
  });
  // The text looked for spans two writes.
  EXPECT_TRUE(console.wait_for("half second"));
  // The match above needs the third chunk, so all three writes are already recorded by now.
  EXPECT_TRUE(console.wait_for_writes(3));
  writer.join();
  EXPECT_EQ(console.bytes(), "first half second");
  // A zero timeout checks what is there and gives up at once, so these misses cost no waiting
  // time.
  EXPECT_FALSE(console.wait_for("never", std::chrono::milliseconds(0)));
  EXPECT_FALSE(console.wait_for_writes(4, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace movra::platform
