// Key builders, topic identities and the check that a key encodes its identity.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/topic/topic.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Checks that topic keys and identities agree, from the exact strings of the builders, through
// topics built with them, to a table of keys accepted or refused for each kind of identity. The
// last tests cover equality of identities and access to the ids they hold. The ids come from two
// small helpers that turn literals into ids, and many contain dots, a dash or a tilde, which must
// pass into a key unchanged because only "/" separates segments.
SourceId source(const char* text) { return *SourceId::create(text); }
// Dereferences the parse result directly, so the literal must be a valid target id.
TargetId target(const char* text) { return *TargetId::parse(text); }

// Must match the text thrown by Topic::create letter for letter, since the table test compares the
// whole string.
const char* const source_refusal =
    "source Topic key must encode the complete source immediately after its namespace without a target route";
const char* const route_refusal =
    "target Topic key must encode the complete source/to/target route immediately after its namespace";

// Spells the keys out in full, so a changed key form fails here. The loops of the next test
// compare with the builder's own result and would not notice.
TEST(TopicKeyBuilders, EachFamilyHasOneKeyForm) {
  const SourceId glove = source("glove.left-1.~");
  const TargetId hand = target("hand.~.left");
  EXPECT_EQ(device_raw_topic_key(glove), "device/glove.left-1.~/raw");
  EXPECT_EQ(device_telemetry_topic_key(glove), "device/glove.left-1.~/telemetry");
  EXPECT_EQ(device_imu_topic_key(glove), "device/glove.left-1.~/imu");
  EXPECT_EQ(device_status_topic_key(glove), "device/glove.left-1.~/status");
  EXPECT_EQ(device_state_topic_key(glove, "haptics"), "device/glove.left-1.~/haptics/state");
  EXPECT_EQ(output_joint_angles_topic_key(glove, hand),
            "output/glove.left-1.~/to/hand.~.left/command.joint_angles");
  EXPECT_EQ(output_pose_topic_key(glove, hand), "output/glove.left-1.~/to/hand.~.left/command.pose");
  EXPECT_EQ(kDiagnosticsEventsTopicKey, "diagnostics/events");
  EXPECT_EQ(kSafetyStateTopicKey, "safety/state");
}

TEST(TopicBuild, BuildersProduceTopicsThatPassTheirOwnCheck) {
  const SourceId glove = source("glove.left-1.~");
  const TargetId hand = target("hand.~.left");
  // The four builders share one signature, which lets the braces deduce a list of function
  // pointers.
  for (auto builder :
       {device_raw_topic_key, device_telemetry_topic_key, device_imu_topic_key, device_status_topic_key}) {
    const Topic topic = Topic::source(glove, builder);
    EXPECT_EQ(topic.key(), builder(glove));
    EXPECT_EQ(topic.identity(), TopicIdentity::source(glove));
  }
  // This builder needs a state name as well, so a lambda fixes it to "x" and leaves the
  // one-argument form that Topic::source calls.
  const Topic state = Topic::source(glove, [](const SourceId& s) { return device_state_topic_key(s, "x"); });
  EXPECT_EQ(state.key(), "device/glove.left-1.~/x/state");

  for (auto builder : {output_joint_angles_topic_key, output_pose_topic_key}) {
    const Topic topic = Topic::route(glove, hand, builder);
    EXPECT_EQ(topic.key(), builder(glove, hand));
    EXPECT_EQ(topic.identity(), TopicIdentity::route(glove, hand));
  }

  EXPECT_EQ(diagnostics_events_topic().key(), "diagnostics/events");
  EXPECT_TRUE(diagnostics_events_topic().identity().is_system());
  EXPECT_EQ(safety_state_topic().key(), "safety/state");
  EXPECT_TRUE(safety_state_topic().identity().is_system());
}

struct KeyCase {
  std::string key;
  TopicIdentity identity;
  const char* refusal;  // null when accepted
};

TEST(TopicCreate, KeyMustEncodeItsIdentity) {
  const SourceId glove = source("glove.left-1.~");
  const SourceId s = source("s");
  const TargetId hand = target("hand.~.left");
  const TopicIdentity of_glove = TopicIdentity::source(glove);
  const TopicIdentity route = TopicIdentity::route(s, hand);
  const TopicIdentity system = TopicIdentity::system();

  // Keys are judged by whole segments at fixed places. "/glove.left-1.~/" passes because it splits
  // into an empty segment, the id and another empty one. "to" is refused only as the third segment
  // and only in lower case, so "status/to" and "To" pass. For a route, "output/s//to/hand.~.left"
  // fails because the empty segment pushes "to" into fourth place, and "s/to/hand.~.left" fails
  // because it has three segments where four are needed.
  const std::vector<KeyCase> cases = {
      // Source identities.
      {"device/glove.left-1.~/to", of_glove, source_refusal},
      {"device/glove.left-1.~/status", of_glove, nullptr},
      {"device/glove.left-1.~", of_glove, nullptr},
      {"device/other/status", of_glove, source_refusal},
      {"", of_glove, source_refusal},
      {"glove.left-1.~", of_glove, source_refusal},
      {"device/glove.left-1.~/to/hand.~.left", of_glove, source_refusal},
      {"device/glove.left-1.~/status/to", of_glove, nullptr},
      {"device/glove.left-1.~/To", of_glove, nullptr},
      {"/glove.left-1.~/", of_glove, nullptr},
      {"any-namespace/glove.left-1.~/x", of_glove, nullptr},
      {"device/glove.left-1.~x/status", of_glove, source_refusal},
      {"device/glove.left-1/status", of_glove, source_refusal},
      // Route identities.
      {"output/s/from/hand.~.left/command.pose", route, route_refusal},
      {"output/s/to/hand.~.left", route, nullptr},
      {"output/s/to/hand.~.left/command.pose", route, nullptr},
      {"output/s/to/hand.~.left/a/b/c", route, nullptr},
      {"output/s/to", route, route_refusal},
      {"output/s/to/hand.~.right", route, route_refusal},
      {"output/t/to/hand.~.left", route, route_refusal},
      {"output/s/to/hand.~.left.x", route, route_refusal},
      {"output/s//to/hand.~.left", route, route_refusal},
      {"s/to/hand.~.left", route, route_refusal},
      {"", route, route_refusal},
      // System identities take any key.
      {"device/glove.left-1.~/status", system, nullptr},
      {"output/s/to/hand.~.left", system, nullptr},
      {"", system, nullptr},
      {"a//b", system, nullptr},
  };
  for (const KeyCase& c : cases) {
    // All rows share the same assertions, so the trace is what tells which key failed.
    SCOPED_TRACE("key: \"" + c.key + "\"");
    if (c.refusal == nullptr) {
      const Topic topic = Topic::create(c.key, c.identity);
      EXPECT_EQ(topic.key(), c.key);
      EXPECT_EQ(topic.identity(), c.identity);
      continue;
    }
    try {
      (void)Topic::create(c.key, c.identity);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "expected the key to be refused";
    } catch (const InvariantFailure& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
}

TEST(TopicIdentityEquality, VariantAndAllHeldValues) {
  const SourceId s = source("s");
  const TopicIdentity left = TopicIdentity::route(s, target("hand.~.left"));
  // The right side is built from fresh ids, so equality has to come from the values and not from
  // shared objects.
  EXPECT_EQ(left, TopicIdentity::route(source("s"), target("hand.~.left")));
  EXPECT_NE(left, TopicIdentity::route(s, target("hand.~.right")));
  // Changes only the middle part of the target, where the line before changes only the last, so
  // both parts must count.
  EXPECT_NE(left, TopicIdentity::route(s, target("hand.x.left")));
  EXPECT_NE(left, TopicIdentity::route(source("t"), target("hand.~.left")));
  // Holds the same source under another variant, which alone must make the two unequal.
  EXPECT_NE(left, TopicIdentity::source(s));
  EXPECT_NE(TopicIdentity::source(s), TopicIdentity::source(source("t")));
  EXPECT_NE(TopicIdentity::source(s), TopicIdentity::system());
  EXPECT_EQ(TopicIdentity::system(), TopicIdentity::system());
}

TEST(TopicIdentityAccess, SourceAndTargetOfEachVariant) {
  const SourceId s = source("s");
  const TargetId hand = target("hand.~.left");
  EXPECT_EQ(TopicIdentity::system().source_id(), nullptr);
  EXPECT_EQ(TopicIdentity::system().target_id(), nullptr);
  const TopicIdentity of_source = TopicIdentity::source(s);
  // Stops the test before a null pointer is dereferenced in the next check.
  ASSERT_NE(of_source.source_id(), nullptr);
  EXPECT_EQ(*of_source.source_id(), s);
  EXPECT_EQ(of_source.target_id(), nullptr);
  const TopicIdentity route = TopicIdentity::route(s, hand);
  ASSERT_NE(route.source_id(), nullptr);
  ASSERT_NE(route.target_id(), nullptr);
  EXPECT_EQ(*route.source_id(), s);
  EXPECT_EQ(*route.target_id(), hand);
}

}  // namespace
}  // namespace movra
