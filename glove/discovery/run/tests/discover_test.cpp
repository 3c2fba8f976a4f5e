// Glove discovery against gloves and a receiver simulated on
// pseudo-terminals, with the port list injected.
#include "glove/discovery/run/discover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "glove/discovery/planner.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using Code = GloveDiscoveryIssueCode;
using testing::GloveSimulator;
using testing::GloveSimulatorOptions;
using testing::ReceiverSimulator;
using testing::ReceiverSimulatorOptions;
using testing::ReplyFault;
using testing::SimulatedPort;
using testing::SimulatedPortLister;

// Only the identity is set here; reply faults are added on the simulator afterwards, by the
// fixture or the test.
GloveSimulatorOptions glove(std::string sn, GloveSide hand) {
  GloveSimulatorOptions options;
  options.identity.canonical_sn = std::move(sn);
  options.identity.hand = hand;
  return options;
}

// The system's rules over simulator ports, with a candidate list of its own
// (duplicates allowed) and a record of who asked for which port's kind. The
// first `gate` kind questions wait for each other, so the workers that run
// at once show themselves.
class ObservedAccess final : public SerialPortAccess {
 public:
  // The lister serves only the kind and endpoint questions passed to the inner access; the
  // candidate list is separate, so a test can name a port twice.
  ObservedAccess(std::shared_ptr<const SerialPortLister> lister, std::vector<std::string> candidates,
                 std::size_t gate)
      : inner_(std::move(lister)), candidates_(std::move(candidates)), gate_(gate) {}

  // Returned exactly as given, duplicates included, which leaves their removal to the code under
  // test.
  std::expected<std::vector<std::string>, std::string> list_candidates() const override {
    return candidates_;
  }
  std::unique_ptr<SerialEndpoint> open_endpoint(const std::string& port) const override {
    return inner_.open_endpoint(port);
  }
  // With a gate of 4 and five ports, the first three calls sleep, the fourth wakes them and goes
  // straight through, and the fifth skips the gate. If fewer than four workers run at once, the
  // sleepers give up after 10 seconds and gate_met_ turns false.
  std::expected<std::optional<SerialPortKind>, DeviceRuntimeError> port_kind(
      const std::string& port) const override {
    std::unique_lock lock(mutex_);
    ++asked_[port];
    threads_.insert(std::this_thread::get_id());
    // The increment sits in the condition, so calls past the gate are counted too and entered_
    // never falls back below gate_.
    if (++entered_ <= gate_) {
      changed_.notify_all();
      // Waiting releases the mutex, without which no other worker could enter and open the gate.
      // The wait stands left of && so that it runs even after an earlier miss, and a miss, once
      // noted, is never overwritten.
      gate_met_ = changed_.wait_for(lock, 10s, [&] { return entered_ >= gate_; }) && gate_met_;
    }
    // The real lookup runs without the lock, so this observer does not itself force the workers
    // into single file.
    lock.unlock();
    return inner_.port_kind(port);
  }

  // A copy made under the lock, so a test may index the result freely: a port that was never asked
  // about reads as 0 and the record stays unchanged.
  std::map<std::string, int> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  bool gate_met() const {
    std::lock_guard lock(mutex_);
    return gate_met_;
  }

 private:
  SystemSerialPortAccess inner_;
  std::vector<std::string> candidates_;
  std::size_t gate_;
  // The access interface is const throughout, so everything the observer counts has to be mutable,
  // the mutex included.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::map<std::string, int> asked_;
  mutable std::set<std::thread::id> threads_;
  mutable std::size_t entered_ = 0;
  // True until a wait runs out, so a gate of 0, where no call waits, also counts as met.
  mutable bool gate_met_ = true;
};

// Five simulated ports: two gloves that answer, one that stays silent, one
// that answers "id" with an acknowledgement, and a receiver with one online
// and one unavailable route.
class FivePorts : public ::testing::Test {
 protected:
  FivePorts()
      : right_(glove("OGM-RIGHT-01", GloveSide::Right)),
        left_(glove("OGM-LEFT-01", GloveSide::Left)),
        silent_(glove("OGM-SILENT", GloveSide::Left)),
        acking_(glove("OGM-ACK", GloveSide::Right)),
        receiver_(receiver_options()) {
    // The faults apply to "id" alone and are set before any discovery runs, so the first identity
    // request already meets them.
    silent_.set_reply_fault(ReplyFault::NoReply, "id");
    acking_.set_reply_fault(ReplyFault::WrongReply, "id");
    lister_ = std::make_shared<SimulatedPortLister>();
    for (const auto* sim : {&right_, &left_, &silent_, &acking_}) {
      // All four gloves carry the same description, so nothing in the list tells the faulty ones
      // apart; that shows only once they are asked.
      lister_->add(SimulatedPort{sim->port_path(), "OrvixGlove Max", std::nullopt});
    }
    lister_->add(SimulatedPort{receiver_.port_path(), "Movra Receiver", std::nullopt});
  }

  // Static because the constructor's initializer list calls it while the fixture is still being
  // built.
  static ReceiverSimulatorOptions receiver_options() {
    ReceiverSimulatorOptions options;
    options.serial_number = "MOVRARECV0000001";
    // R1 has its peer and becomes a glove entry. L1 lacks one and becomes the unavailable route,
    // so this single port yields two entries.
    options.routes = {{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
                      {.name = "L1", .side = GloveSide::Left, .stream_id = 2, .peer_present = false}};
    options.snapshot_rate_hz = 0;
    return options;
  }

  std::vector<std::string> ports() const {
    return {right_.port_path(), left_.port_path(), silent_.port_path(), acking_.port_path(),
            receiver_.port_path()};
  }

  // The count catches a second entry, which find_if alone would hide. The returned reference
  // points into `found`, so the vector must outlive it.
  const DiscoveredGlove& only_entry_of(const std::vector<DiscoveredGlove>& found, const std::string& port) {
    const auto n = std::count_if(found.begin(), found.end(), [&](const auto& e) { return e.port == port; });
    EXPECT_EQ(n, 1) << port;
    return *std::find_if(found.begin(), found.end(), [&](const auto& e) { return e.port == port; });
  }

  GloveSimulator right_, left_, silent_, acking_;
  ReceiverSimulator receiver_;
  std::shared_ptr<SimulatedPortLister> lister_;
};

// Six candidates name five distinct ports, and the receiver contributes two entries, so six
// entries are expected in the end.
TEST_F(FivePorts, SortedEntriesOfEveryPortWithFourWorkersEachPortProbedOnce) {
  auto candidates = ports();
  candidates.push_back(left_.port_path());  // listed twice
  // The gate equals the worker limit, so it opens only if the full number of workers is probing at
  // the same moment.
  auto access = std::make_shared<ObservedAccess>(lister_, candidates, kMaxDiscoveryWorkers);

  auto found = discover_gloves_with(access, nullptr);
  ASSERT_TRUE(found) << found.error();

  // Four workers ran at once, no more, and each port was asked about once.
  EXPECT_TRUE(access->gate_met());
  // The gate proves at least four workers, this count that there were no more. The first four are
  // held together at the gate, so none of them can reuse the thread id of another that has ended.
  EXPECT_EQ(access->threads(), kMaxDiscoveryWorkers);
  // The left glove's port is the telling one: listed twice, it must still be asked about once.
  for (const auto& port : ports()) EXPECT_EQ(access->asked()[port], 1) << port;
  EXPECT_EQ(access->asked().size(), 5U);

  // Sorted by port, then serial number with an absent one first.
  ASSERT_EQ(found->size(), 6U);
  // The order is spelled out again here, independently of the comparison inside the discovery, so
  // a mistake there cannot confirm itself.
  EXPECT_TRUE(std::is_sorted(found->begin(), found->end(), [](const auto& a, const auto& b) {
    return a.port != b.port ? a.port < b.port : (!a.sn && b.sn) || (a.sn && b.sn && *a.sn < *b.sn);
  }));

  // The system picks the pseudo-terminal paths, so the place of a port in the result is not known
  // beforehand and entries are looked up by port.
  const auto& right = only_entry_of(*found, right_.port_path());
  EXPECT_EQ(right.hand, GloveSide::Right);
  EXPECT_EQ(right.sn, "OGM-RIGHT-01");
  EXPECT_FALSE(right.error);
  ASSERT_TRUE(right.device_info);
  EXPECT_EQ(right.device_info->canonical_sn, "OGM-RIGHT-01");
  EXPECT_EQ(right.device_info->model, "OrvixGlove Max");
  EXPECT_EQ(only_entry_of(*found, left_.port_path()).sn, "OGM-LEFT-01");

  const auto& silent = only_entry_of(*found, silent_.port_path());
  ASSERT_TRUE(silent.error);
  EXPECT_EQ(silent.error->code, Code::IdentityTimeout);
  // A time-out keeps the request's own text, as no transport failure takes its place.
  EXPECT_EQ(silent.error->message, "glove command timed out: id");
  // The simulator is a left glove, but it never said so, and the entry must not claim a hand.
  EXPECT_FALSE(silent.hand);
  EXPECT_FALSE(silent.sn);

  const auto& acking = only_entry_of(*found, acking_.port_path());
  ASSERT_TRUE(acking.error);
  EXPECT_EQ(acking.error->code, Code::ProtocolError);
  EXPECT_FALSE(acking.device_info);

  std::vector<DiscoveredGlove> behind_receiver;
  // copy_if keeps the order, so the two positions checked below also test the sort within one
  // port.
  std::copy_if(found->begin(), found->end(), std::back_inserter(behind_receiver),
               [&](const auto& e) { return e.port == receiver_.port_path(); });
  ASSERT_EQ(behind_receiver.size(), 2U);
  EXPECT_FALSE(behind_receiver[0].sn);  // the unavailable route first
  ASSERT_TRUE(behind_receiver[0].error);
  EXPECT_EQ(behind_receiver[0].error->code, Code::ProtocolError);
  EXPECT_TRUE(behind_receiver[0].error->message.starts_with("receiver route L1 is unavailable: "))
      << behind_receiver[0].error->message;
  EXPECT_EQ(behind_receiver[0].receiver_issue, (DiscoveredReceiverIssue{"MOVRARECV0000001", "L1"}));
  EXPECT_EQ(behind_receiver[1].sn, "R1");
  EXPECT_EQ(behind_receiver[1].hand, GloveSide::Right);
  // The 1 is the stream id given to R1 in receiver_options.
  EXPECT_EQ(behind_receiver[1].receiver, (DiscoveredReceiverPeer{"MOVRARECV0000001", "R1", 1}));

  // The planner binds and refuses on this result as its rules say.
  using Decl = AutomaticGloveDeclaration;
  const auto& right_port = right_.port_path();
  const auto& left_port = left_.port_path();
  // Only one entry is a usable left hand: the silent glove has no known hand, and L1 is an error
  // entry. The request therefore binds without ambiguity.
  auto left_only = plan_automatic_declarations(std::vector<Decl>{{0, GloveSide::Left}}, *found, {});
  ASSERT_TRUE(left_only) << left_only.error();
  ASSERT_EQ(left_only->planned.size(), 1U);
  EXPECT_EQ(left_only->planned[0].port, left_port);
  EXPECT_EQ(left_only->planned[0].device_info, only_entry_of(*found, left_port).device_info);

  // Two right hands: the direct glove and the receiver's peer.
  auto right_only = plan_automatic_declarations(std::vector<Decl>{{0, GloveSide::Right}}, *found, {});
  // OGM-RIGHT-01 and R1 both qualify, and the planner refuses to choose. The acknowledging glove
  // adds no third, since its hand is unknown.
  ASSERT_FALSE(right_only);
  EXPECT_TRUE(right_only.error().starts_with("multiple unreserved right-hand gloves discovered: "))
      << right_only.error();

  // With the direct glove's port reserved, the right hand is the receiver's;
  // a second left hand is the absent peer beside it.
  GloveReservations reserved;
  // Port and serial number both belong to the direct right glove, so R1 is the only right hand
  // left.
  reserved.ports = {right_port};
  reserved.serial_numbers = {"OGM-RIGHT-01"};
  // Declaration 1 takes R1 and 2 takes OGM-LEFT-01. No left glove remains for 3, which is listed
  // as offline instead of failing the plan, because the receiver reported an unavailable route.
  auto both = plan_automatic_declarations(
      std::vector<Decl>{{1, GloveSide::Right}, {2, GloveSide::Left}, {3, GloveSide::Left}}, *found, reserved);
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->planned.size(), 2U);
  EXPECT_EQ(both->planned[0].port, receiver_.port_path());
  EXPECT_EQ(both->planned[0].receiver, behind_receiver[1].receiver);
  EXPECT_EQ(both->planned[1].port, left_port);
  // The list holds the declaration's own number, 3, not its position in the vector, which is 2.
  EXPECT_EQ(both->offline, (std::vector<std::size_t>{3}));
}

TEST(GloveDiscoveryTest, NoCandidatesGiveAnEmptyListAndAListingFailureItsText) {
  auto lister = std::make_shared<SimulatedPortLister>();
  auto empty = discover_gloves_with(std::make_shared<SystemSerialPortAccess>(lister), nullptr);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  class FailingLister final : public SerialPortLister {
   public:
    std::expected<std::vector<SerialPortRecord>, DeviceRuntimeError> list_serial_ports() const override {
      return std::unexpected(DeviceRuntimeError("failed to list serial ports: bus gone"));
    }
    // This call succeeds with an empty map, so the error seen below can only come from listing the
    // ports.
    std::expected<PortDescriptionMap, DeviceRuntimeError> enumerate_port_descriptions() const override {
      return PortDescriptionMap{};
    }
  };
  auto failed = discover_gloves_with(
      std::make_shared<SystemSerialPortAccess>(std::make_shared<FailingLister>()), nullptr);
  ASSERT_FALSE(failed);
  // The port access puts its own words before the lister's text, and the discovery passes the
  // whole on unchanged.
  EXPECT_EQ(failed.error(), "failed to enumerate glove candidates: failed to list serial ports: bus gone");

  // The system factory's discovery reports the same text, without a source.
  auto run = system_glove_discovery_run(std::make_shared<FailingLister>());
  auto through_factory = run(nullptr);
  ASSERT_FALSE(through_factory);
  EXPECT_EQ(through_factory.error().message(), failed.error());
  // The inner discovery returns plain text, so no cause survives to be attached to the new error.
  EXPECT_EQ(through_factory.error().source(), nullptr);
}

TEST(GloveDiscoveryTest, WithADebugTraceTheProbesRecordTheirTrafficUnderThePortName) {
  GloveSimulator sim(glove("OGM-TRACED", GloveSide::Left));
  auto lister = std::make_shared<SimulatedPortLister>();
  lister->add(SimulatedPort{sim.port_path(), "OrvixGlove Max", std::nullopt});
  // Declared before the recorder and so destroyed after it: the folder outlives whatever writes
  // into it.
  platform::testing::TemporaryFolder home;
  DebugConfig config;
  config.modules = {"transport"};
  const auto recorder = DebugTraceRecorder::create(config, home.path());

  auto found = discover_gloves_with(std::make_shared<SystemSerialPortAccess>(lister), &recorder);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1U);
  EXPECT_EQ((*found)[0].sn, "OGM-TRACED");
  // The file is read only once the recorder has nothing left to do; otherwise late lines could be
  // missing from the count.
  recorder.wait_idle();

  std::ifstream in(recorder.runtime()->directory / "transport.jsonl");
  std::size_t labelled = 0;
  for (std::string line; std::getline(in, line);) {
    // A plain text search for the exact JSON fragment, so it relies on there being no space after
    // the colon.
    if (line.find("\"source\":\"" + sim.port_path() + "\"") != std::string::npos) ++labelled;
  }
  EXPECT_GE(labelled, 2U);  // at least the "id" written and the identity read
}

TEST(GloveDiscoveryTest, PortHeldByAnotherProgramIsBusy) {
  GloveSimulator sim(glove("OGM-HELD", GloveSide::Left));
  // The holder lives until the end of the test, so the port stays taken for the whole discovery.
  SystemSerialEndpoint holder(sim.port_path());
  ASSERT_TRUE(holder.open());
  auto lister = std::make_shared<SimulatedPortLister>();
  lister->add(SimulatedPort{sim.port_path(), "OrvixGlove Lite", std::nullopt});

  auto found = discover_gloves_with(std::make_shared<SystemSerialPortAccess>(lister), nullptr);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1U);
  ASSERT_TRUE((*found)[0].error);
  // The code comes from a cause further down the chain, while the message checked next is that of
  // the outer open error.
  EXPECT_EQ((*found)[0].error->code, Code::PortBusy) << (*found)[0].error->message;
  EXPECT_TRUE((*found)[0].error->message.starts_with("failed to open serial port "))
      << (*found)[0].error->message;
  EXPECT_FALSE((*found)[0].sn);
}

TEST(GloveDiscoveryTest, UnplugDuringIdNamesTheFirstTransportFailure) {
  GloveSimulator sim(glove("OGM-GONE", GloveSide::Left));
  // Without a reply the request stays pending, so the unplug strikes while the probe is still
  // waiting for the identity.
  sim.set_reply_fault(ReplyFault::NoReply, "id");
  auto lister = std::make_shared<SimulatedPortLister>();
  lister->add(SimulatedPort{sim.port_path(), "OrvixGlove Max", std::nullopt});

  // A second thread is needed because the discovery blocks this one. If "id" does not arrive
  // within 10 seconds nothing is unplugged, and the checks below fail on the entry instead of
  // hanging.
  std::thread unplugger([&] {
    if (sim.wait_for_host_line("id", 10s)) sim.unplug();
  });
  auto found = discover_gloves_with(std::make_shared<SystemSerialPortAccess>(lister), nullptr);
  // Joined before the first ASSERT, since a failed one returns from the test and destroying a
  // thread that is still joinable ends the process.
  unplugger.join();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1U);
  const auto& entry = (*found)[0];
  ASSERT_TRUE(entry.error);
  // The endpoint's own failure, not the request's "glove serial read failed: ...".
  // The glove reads "id" before the host's write has drained, so the unplug
  // meets either the read that waits for the reply or the end of that write.
  const std::string& message = entry.error->message;
  EXPECT_TRUE(message.starts_with("serial read failed: ") || message.starts_with("serial write failed: "))
      << message;
  EXPECT_EQ(entry.error->code, Code::DeviceDisconnected) << entry.error->message;
}

}  // namespace
}  // namespace movra
