#pragma once
// Reaches into the glove topic writes for tests: a hook inside a
// "glove.input" write. The members are defined beside the hook's state, in
// ffi/state/public_topics_glove_writes.cpp.

#include <functional>

namespace movra::ffi {

struct GloveTopicWritesTestAccess {
  // Called by every "glove.input" write once its value is read, before any
  // lock is taken (an empty hook: none). Not for use while writes run.
  static void set_input_parse_hook(std::function<void()> hook);
};

}  // namespace movra::ffi
