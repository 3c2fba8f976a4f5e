// Capture and calibration session handles: the 0xC1 tag, serials, retain,
// release, kinds and owners.

#include "ffi-core/workflow_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace movra::ffi {
namespace {

// Checks the handle encoding and the registry's bookkeeping through public calls. The fixture
// tests each start from a fresh registry and one shared session, then watch handles, errors, size
// and the session's use_count to see what the registry still holds. One test starts a counter at
// the top of the serial range to reach the wrap, and the last one uses the process-wide registry
// from several threads, so it has to remove its own entries. The two owners below have a zero top
// byte and so do not carry the workflow tag.
constexpr SdkHandle kSdkA = (std::uint64_t{1} << 32) + 1;
constexpr SdkHandle kSdkB = (std::uint64_t{1} << 32) + 2;

TEST(WorkflowHandle, TagAndSerial) {
  EXPECT_EQ(make_workflow_handle(1), 0xC100'0000'0000'0001u);
  EXPECT_EQ(make_workflow_handle(2), 0xC100'0000'0000'0002u);
  // The mask is itself the largest serial, 2^56 - 1, so every bit under the tag byte is set.
  EXPECT_EQ(make_workflow_handle(kWorkflowSerialMask), 0xC1FF'FFFF'FFFF'FFFFu);
  // When the low 56 bits wrap to 0 the serial is 1, never 0.
  EXPECT_EQ(make_workflow_handle(kWorkflowSerialMask + 1), 0xC100'0000'0000'0001u);
  // The counter is masked before the tag is ORed in, so its own top byte 0xFF is dropped and only
  // serial 5 is left.
  EXPECT_EQ(make_workflow_handle(0xFF00'0000'0000'0005u), 0xC100'0000'0000'0005u);
  EXPECT_TRUE(has_workflow_tag(make_workflow_handle(77)));
  EXPECT_FALSE(has_workflow_tag(kSdkA));
}

TEST(WorkflowHandle, KindNames) {
  EXPECT_EQ(to_text(WorkflowObjectKind::CaptureSession), "capture_session");
  EXPECT_EQ(to_text(WorkflowObjectKind::CalibrationSession), "calibration_session");
  EXPECT_EQ(workflow_kind_from_name("capture_session"), WorkflowObjectKind::CaptureSession);
  EXPECT_EQ(workflow_kind_from_name("calibration_session"), WorkflowObjectKind::CalibrationSession);
  // Names are compared exactly, so one capital letter is enough to get nullopt.
  EXPECT_FALSE(workflow_kind_from_name("Capture_session"));
  EXPECT_FALSE(workflow_kind_from_name(""));
}

class WorkflowRegistryTest : public ::testing::Test {
 protected:
  // The counter starts at 1 by default and the fixture is built anew for each test, so handle
  // values can be predicted.
  WorkflowObjectRegistry registry;
  // This reference counts as one in the use_count checks; the registry's shared_ptr<void> copies
  // share its control block.
  std::shared_ptr<std::string> capture = std::make_shared<std::string>("capture");
};

TEST_F(WorkflowRegistryTest, TheFirstHandleHasSerialOne) {
  EXPECT_EQ(registry.register_workflow_object(kSdkA, WorkflowObjectKind::CaptureSession, capture),
            0xC100'0000'0000'0001u);
  // One counter serves all owners: the second SDK gets serial 2, not a serial 1 of its own.
  EXPECT_EQ(registry.register_workflow_object(kSdkB, WorkflowObjectKind::CaptureSession, capture),
            0xC100'0000'0000'0002u);
}

TEST_F(WorkflowRegistryTest, RetainTwiceThenReleaseTwoLeavesTheThird) {
  const auto h1 = registry.register_workflow_object(kSdkA, WorkflowObjectKind::CaptureSession, capture);
  const auto h2 = registry.retain_workflow_object(kSdkA, h1, "capture_session");
  ASSERT_TRUE(h2);
  // Retaining through h2 instead of h1 shows that a retained handle is as good as the first one.
  const auto h3 = registry.retain_workflow_object(kSdkA, *h2, "capture_session");
  ASSERT_TRUE(h3);
  EXPECT_NE(h1, *h2);
  EXPECT_NE(*h2, *h3);
  EXPECT_NE(h1, *h3);
  // One reference in the fixture and one in each entry for h1, h2 and h3: 1 + 3 = 4.
  EXPECT_EQ(capture.use_count(), 4);

  ASSERT_TRUE(registry.release_workflow_object(kSdkA, h1, "capture_session"));
  ASSERT_TRUE(registry.release_workflow_object(kSdkA, *h2, "capture_session"));
  const auto session = registry.lookup_as<std::string>(kSdkA, *h3, WorkflowObjectKind::CaptureSession);
  ASSERT_TRUE(session);
  EXPECT_EQ(**session, "capture");

  // The entry of h1 is already erased, so a second release fails and cannot take a reference away
  // from h3.
  const auto again = registry.release_workflow_object(kSdkA, h1, "capture_session");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status(), 2);
  EXPECT_EQ(again.error().message(), "invalid SDK handle");
}

TEST_F(WorkflowRegistryTest, KindOwnerAndNameRefusals) {
  const auto h = registry.register_workflow_object(kSdkA, WorkflowObjectKind::CaptureSession, capture);

  // A capture handle through the calibration exports is refused.
  const auto as_calibration = registry.retain_workflow_object(kSdkA, h, "calibration_session");
  // The kind name itself is valid here, so the refusal comes from comparing it with the entry's
  // kind.
  ASSERT_FALSE(as_calibration);
  EXPECT_EQ(as_calibration.error().status(), 2);
  EXPECT_FALSE(registry.release_workflow_object(kSdkA, h, "calibration_session"));
  EXPECT_FALSE(registry.lookup_workflow_object(kSdkA, h, WorkflowObjectKind::CalibrationSession));

  // Another SDK's handle does not name it.
  EXPECT_FALSE(registry.lookup_workflow_object(kSdkB, h, WorkflowObjectKind::CaptureSession));
  EXPECT_FALSE(registry.release_workflow_object(kSdkB, h, "capture_session"));

  // An unknown kind name is an internal error, before any lookup.
  const auto bad_release = registry.release_workflow_object(kSdkA, h, "session");
  const auto bad_retain = registry.retain_workflow_object(kSdkA, h, "capture");
  ASSERT_FALSE(bad_release);
  ASSERT_FALSE(bad_retain);
  for (const FfiError& e : {bad_release.error(), bad_retain.error()}) {
    EXPECT_EQ(e.status(), 5);
    EXPECT_EQ(e.message(), "unknown workflow object kind");
  }
  // The refused calls neither erased the entry nor issued another handle.
  EXPECT_TRUE(registry.lookup_workflow_object(kSdkA, h, WorkflowObjectKind::CaptureSession));
  EXPECT_EQ(registry.size(), 1u);
}

TEST_F(WorkflowRegistryTest, RemovingOneSdkLeavesTheOther) {
  auto calibration = std::make_shared<int>(1);
  const auto a1 = registry.register_workflow_object(kSdkA, WorkflowObjectKind::CaptureSession, capture);
  const auto a2 =
      registry.register_workflow_object(kSdkA, WorkflowObjectKind::CalibrationSession, calibration);
  const auto b1 = registry.register_workflow_object(kSdkB, WorkflowObjectKind::CaptureSession, capture);
  registry.remove_sdk_workflow_objects(kSdkA);
  EXPECT_FALSE(registry.lookup_workflow_object(kSdkA, a1, WorkflowObjectKind::CaptureSession));
  EXPECT_FALSE(registry.lookup_workflow_object(kSdkA, a2, WorkflowObjectKind::CalibrationSession));
  EXPECT_TRUE(registry.lookup_workflow_object(kSdkB, b1, WorkflowObjectKind::CaptureSession));
  // Only the local variable is left: removal dropped the registry's reference as well as the
  // handle.
  EXPECT_EQ(calibration.use_count(), 1);
  EXPECT_EQ(registry.size(), 1u);
  // Serials keep growing: a removed handle is never issued again.
  const auto next = registry.register_workflow_object(kSdkA, WorkflowObjectKind::CaptureSession, capture);
  // Serials 1 to 3 went to a1, a2 and b1, so the next is 4 although two entries are gone.
  EXPECT_EQ(next, make_workflow_handle(4));
}

TEST_F(WorkflowRegistryTest, AWrappedCounterReplacesTheOldEntry) {
  // Counter values run 2^56 - 1, 2^56, 2^56 + 1, which give the serials 2^56 - 1, 1 and 1.
  WorkflowObjectRegistry wrapping(kWorkflowSerialMask);
  auto old_session = std::make_shared<int>(1);
  const auto last = wrapping.register_workflow_object(kSdkA, WorkflowObjectKind::CaptureSession, capture);
  EXPECT_EQ(last, 0xC1FF'FFFF'FFFF'FFFFu);
  const auto first =
      wrapping.register_workflow_object(kSdkA, WorkflowObjectKind::CaptureSession, old_session);
  EXPECT_EQ(first, 0xC100'0000'0000'0001u);
  // Counter value 2^56 + 1 gives serial 1 again: the old entry is released.
  const auto reused =
      wrapping.register_workflow_object(kSdkB, WorkflowObjectKind::CalibrationSession, capture);
  EXPECT_EQ(reused, first);
  EXPECT_EQ(old_session.use_count(), 1);
  // The same handle value now belongs to kSdkB with another kind, so the old owner no longer
  // reaches anything by it.
  EXPECT_FALSE(wrapping.lookup_workflow_object(kSdkA, first, WorkflowObjectKind::CaptureSession));
  EXPECT_TRUE(wrapping.lookup_workflow_object(kSdkB, first, WorkflowObjectKind::CalibrationSession));
  // Had the replacement left the handle in kSdkA's set, this call would erase the entry that now
  // belongs to kSdkB.
  wrapping.remove_sdk_workflow_objects(kSdkA);
  EXPECT_TRUE(wrapping.lookup_workflow_object(kSdkB, first, WorkflowObjectKind::CalibrationSession));
}

// Handles issued on several threads, the first use among them, all land in
// one registry: each is found from this thread, and no two are equal.
TEST(WorkflowRegistryGlobal, IsOneProcessWideInstance) {
  constexpr int kThreads = 4;
  constexpr SdkHandle kOwner = 0x0000'0007'0000'0009u;
  auto session = std::make_shared<int>(7);
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // needs no lock.
  std::vector<WorkflowObjectHandle> issued(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the thread runs; the
    // captured references stay valid until the join.
    threads.emplace_back([&, i] {
      issued[i] = workflow_object_registry().register_workflow_object(
          kOwner, WorkflowObjectKind::CaptureSession, session);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<WorkflowObjectHandle>(issued.begin(), issued.end()).size(),
            static_cast<std::size_t>(kThreads));
  for (const WorkflowObjectHandle handle : issued) {
    EXPECT_TRUE(workflow_object_registry().lookup_workflow_object(kOwner, handle,
                                                                  WorkflowObjectKind::CaptureSession));
  }
  // The global registry outlives this test; without the removal its four entries would keep
  // use_count at 5.
  workflow_object_registry().remove_sdk_workflow_objects(kOwner);
  EXPECT_EQ(session.use_count(), 1);
}

}  // namespace
}  // namespace movra::ffi
