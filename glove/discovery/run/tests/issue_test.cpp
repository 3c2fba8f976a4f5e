// How discovery words and codes the failures it meets: the cause chain of a
// device error, the control error of an "id" request, and the tracker that
// puts the first transport failure in place of a request's own text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glove/discovery/run/discover.hpp"

namespace movra {
namespace {

using Code = GloveDiscoveryIssueCode;
using platform::SerialIoError;
using platform::SerialIoKind;
using platform::SerialOpenError;

DeviceRuntimeError caused_by(SharedError cause) { return DeviceRuntimeError("outer text", std::move(cause)); }

// A port library failure as the endpoint hands it on.
SharedError opened(SerialOpenError error) {
  return share_error(serial_device_error(classify_open_error(error, "failed to open serial port p")));
}
SharedError io(SerialIoError error) {
  return share_error(serial_device_error(classify_io_error(error, "serial read failed")));
}

TEST(DiscoveryIssueTest, RuntimeErrorTakesTheCodeOfItsFirstClassifiableCause) {
  using Category = SerialOpenError::Category;
  struct Case {
    const char* name;
    SharedError cause;
    Code code;
  };
  const std::vector<Case> cases = {
      {"busy", share_error(SerialPortError(SerialPortError::PortBusy{"b"})), Code::PortBusy},
      {"denied", share_error(SerialPortError(SerialPortError::PermissionDenied{"p"})),
       Code::PermissionDenied},
      {"gone", share_error(SerialPortError(SerialPortError::DeviceDisconnected{"d"})),
       Code::DeviceDisconnected},
      {"io", share_error(SerialPortError(SerialPortError::Io{"i"})), Code::IoError},
      {"no device, missing",
       opened(SerialOpenError{Category::NoDevice, SerialIoKind::Other, "No such file or directory"}),
       Code::DeviceDisconnected},
      {"no device, held", opened(SerialOpenError{Category::NoDevice, SerialIoKind::Other, "port is busy"}),
       Code::PortBusy},
      {"invalid input", opened(SerialOpenError{Category::InvalidInput, SerialIoKind::Other, "bad"}),
       Code::IoError},
      {"unknown", opened(SerialOpenError{Category::Unknown, SerialIoKind::Other, "?"}), Code::IoError},
      {"open io denied", opened(SerialOpenError{Category::Io, SerialIoKind::PermissionDenied, "x"}),
       Code::PermissionDenied},
      {"open io broken pipe", opened(SerialOpenError{Category::Io, SerialIoKind::BrokenPipe, "x"}),
       Code::DeviceDisconnected},
      {"io eof", io(SerialIoError{SerialIoKind::UnexpectedEof, 0, "eof"}), Code::DeviceDisconnected},
      {"io reset", io(SerialIoError{SerialIoKind::ConnectionReset, 104, "reset"}), Code::DeviceDisconnected},
      {"io timed out", io(SerialIoError{SerialIoKind::TimedOut, 0, "late"}), Code::IoError},
      {"no cause", nullptr, Code::IoError},
      {"unclassified cause", share_error(DeviceRuntimeError("plain")), Code::IoError},
      // The walk passes causes that say nothing and stops at the first that does.
      {"deep",
       share_error(DeviceRuntimeError(
           "middle", share_error(SerialPortError(SerialPortError::PermissionDenied{"deep"})))),
       Code::PermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto issue = issue_from_runtime_error(caused_by(c.cause));
    EXPECT_EQ(issue.code, c.code);
    EXPECT_EQ(issue.message, "outer text");
  }
}

TEST(DiscoveryIssueTest, RuntimeErrorItselfIsNotItsOwnCause) {
  // Only the causes decide, from the first one on; the error's own text is
  // never read for a code.
  const auto issue = issue_from_runtime_error(DeviceRuntimeError("device disconnected"));
  EXPECT_EQ(issue.code, Code::IoError);
}

TEST(DiscoveryIssueTest, ControlErrorCodesByVariant) {
  using E = GloveControlError;
  struct Case {
    GloveControlError error;
    Code code;
  };
  const std::vector<Case> cases = {
      {E::CommandTimeout{GloveCommand::Id}, Code::IdentityTimeout},
      {E::MalformedResponse{"m"}, Code::ProtocolError},
      {E::UnexpectedResponse{"DeviceInfo", "Ack"}, Code::ProtocolError},
      {E::DeviceRejected{GloveCommand::Id, "UNSUPPORTED_COMMAND", std::nullopt}, Code::ProtocolError},
      {E::SerialReadFailed{"r"}, Code::DeviceDisconnected},
      {E::SerialWriteFailed{"w"}, Code::DeviceDisconnected},
      {E::SerialDisconnected{"c"}, Code::DeviceDisconnected},
      {E::DeviceBusy{}, Code::IoError},
      {E::NotConnected{}, Code::IoError},
  };
  const TransportFailureTracker empty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    const auto issue = issue_from_control_error(c.error, empty);
    EXPECT_EQ(issue.code, c.code);
    EXPECT_EQ(issue.message, c.error.message());
  }
}

TEST(DiscoveryIssueTest, TrackerKeepsTheFirstTransportFailureForLinkErrorsOnly) {
  TransportFailureTracker tracker;
  tracker.record(serial_device_error(SerialPortError::PermissionDenied{"serial read failed: denied"}));
  tracker.record(serial_device_error(SerialPortError::DeviceDisconnected{"serial read failed: later"}));
  const GloveDiscoveryIssue first{Code::PermissionDenied, "serial read failed: denied"};

  using E = GloveControlError;
  EXPECT_EQ(issue_from_control_error(E::SerialReadFailed{"x"}, tracker), first);
  EXPECT_EQ(issue_from_control_error(E::SerialDisconnected{"x"}, tracker), first);
  // A glove that answered, or did not answer, keeps the request's own issue.
  EXPECT_EQ(issue_from_control_error(E::CommandTimeout{GloveCommand::Id}, tracker).code,
            Code::IdentityTimeout);
  EXPECT_EQ(tracker.resolve(GloveDiscoveryIssue{Code::IoError, "mine"}), first);
  EXPECT_EQ(TransportFailureTracker().resolve(GloveDiscoveryIssue{Code::IoError, "mine"}),
            (GloveDiscoveryIssue{Code::IoError, "mine"}));
}

TEST(DiscoveryIssueTest, ReceiverReportEntries) {
  ReceiverProbeReport report;
  report.receiver_sn = "MOVRARECV0000001";
  report.peers = {{"R1", GloveSide::Right, 1}, {"L1", GloveSide::Left, 2}};
  report.issues = {{"X9", "no glove"}};

  const auto peers = receiver_peer_results("/dev/r", report);
  ASSERT_EQ(peers.size(), 2U);
  EXPECT_EQ(peers[1].port, "/dev/r");
  EXPECT_EQ(peers[1].hand, GloveSide::Left);
  EXPECT_EQ(peers[1].sn, "L1");
  EXPECT_EQ(peers[1].receiver, (DiscoveredReceiverPeer{"MOVRARECV0000001", "L1", 2}));
  EXPECT_FALSE(peers[1].error);

  const auto unavailable = unavailable_route_results("/dev/r", report);
  ASSERT_EQ(unavailable.size(), 1U);
  EXPECT_EQ(unavailable[0].error,
            (GloveDiscoveryIssue{Code::ProtocolError, "receiver route X9 is unavailable: no glove"}));
  EXPECT_EQ(unavailable[0].receiver_issue, (DiscoveredReceiverIssue{"MOVRARECV0000001", "X9"}));
  EXPECT_FALSE(unavailable[0].hand);
  EXPECT_FALSE(unavailable[0].sn);
}

// A probe's broker wakes its endpoint's reads for each request and for its
// stop; the tracking wrapper must pass the waker on, or every probe waits
// out a read time-out before it ends.
TEST(TrackedSerialEndpoint, PassesTheReadWakerOn) {
  auto waker = platform::SerialReadWaker::create();
  ASSERT_TRUE(waker);
  TrackedSerialEndpoint tracked(std::make_unique<SystemSerialEndpoint>("/dev/movra-no-such-port"),
                                std::make_shared<TransportFailureTracker>());
  EXPECT_TRUE(tracked.wake_reads_with(*waker));
}

}  // namespace
}  // namespace movra
