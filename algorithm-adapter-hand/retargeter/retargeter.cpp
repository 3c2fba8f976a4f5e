/*
 * Sets up an engine from a native hand library and drives it one glove frame at a time. Creation
 * checks the route first, then makes the engine under the set-up lock, reads its joint names and
 * settles whether poses can be asked for; only an engine that passes all of this gets a
 * retargeter. A step converts the frame, runs the engine into a buffer sized by the current joint
 * names, checks the result, and with pose support asks the same engine for the pose of that step.
 * Steps rewrite the stored names and the pose buffer in place, so one instance must not be stepped
 * by two threads at once. Failures come back as text in the error side of the result.
 */
#include "algorithm-adapter-hand/retargeter/retargeter.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "algorithm-adapter-hand/conversion/conversion.hpp"
#include "algorithm-adapter-hand/package/route.hpp"
#include "core/json/utf8.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "glove/skeleton_pose/skeleton_pose.hpp"

namespace movra::hand {

namespace {

// Taken from the name table, so loops can index table and pose values together. The pose buffer in
// the header is sized 25 * 7 on its own and must change along with the table.
constexpr std::uint64_t kNodes = HAND_SKELETON_NODES.size();

// A name the engine reports: the engine's own identifier of a joint or a
// node, written into commands and shown on terminals, so it is refused,
// naming the package that reported it, when it is not UTF-8 or holds a
// control character.
std::expected<std::string, std::string> name_at(const char* text, std::uint64_t index,
                                                std::string_view package) {
  // The label carries the index, since the name itself may be unprintable. Skeleton nodes are read
  // through here too, so a bad node 3 is also reported as "joint name 3".
  const std::string label = "movra_hand joint name " + std::to_string(index);
  // Has to come before the copy below: building a std::string from a null pointer is undefined.
  if (text == nullptr) return std::unexpected(label + " returned null");
  std::string name(text);
  if (auto fault = json::utf8_fault(name)) {
    return std::unexpected(label + " of package " + std::string(package) + " is not UTF-8: " + *fault);
  }
  if (name.empty()) return std::unexpected(label + " is empty");
  if (text::contains_control_character(name)) {
    return std::unexpected(label + " of package " + std::string(package) +
                           " holds control characters: " + bounded_escaped(name));
  }
  return name;
}

std::string package_label(const algorithms::LoadedNativePackage& package) {
  return package.descriptor().package_id + "@" + package.descriptor().package_version;
}

// Destroys an engine unless released: every failure after the engine
// exists leaves none behind.
struct EngineOwner {
  const MovraHandSymbols& symbols;
  // Stays null until a creation call writes through its address, so a call that fails without
  // making an engine leaves nothing to destroy.
  MhEngine* engine = nullptr;
  ~EngineOwner() {
    if (engine != nullptr) symbols.engine_destroy(engine);
  }
  // The exchange leaves null behind, which turns the destructor into a no-op once another owner
  // has the engine.
  MhEngine* release() { return std::exchange(engine, nullptr); }
};

// std::to_string prints six decimals, so 12.5 and 12.50000001 would both read 12.500000 in a
// message about their difference.
std::string number_text(double value) {
  // The shortest text that reads back as the same double.
  return json::Value(value).dump();
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_joint_names(const MovraHandSymbols& symbols,
                                                                      const MhEngine* engine,
                                                                      std::uint64_t count,
                                                                      std::string_view package) {
  if (count == 0) return std::unexpected(std::string("movra_hand engine reported no joints"));
  // Checked before the reserve below, so a wild count from the library cannot ask for a huge
  // allocation. 4096 passes and 4097 is refused.
  if (count > kMaxHandJoints) {
    return std::unexpected("movra_hand engine reported " + std::to_string(count) + " joints, maximum is " +
                           std::to_string(kMaxHandJoints));
  }
  std::vector<std::string> names;
  names.reserve(count);
  std::set<std::string> seen;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto name = name_at(symbols.engine_joint_name(engine, i), i, package);
    if (!name) return std::unexpected(std::move(name.error()));
    // Names become the keys of the "joints" object, where two equal ones could not both keep a
    // value. The set takes a copy, so the move into the list below does not disturb it.
    if (!seen.insert(*name).second) {
      return std::unexpected("movra_hand engine reported duplicate joint name " + bounded_escaped(*name));
    }
    names.push_back(std::move(*name));
  }
  return names;
}

// Has three outcomes: an error refuses the route, false goes on with joints alone, and true makes
// each later step query a pose. Missing symbols or another node count are an error just for the
// built-in skeleton.
std::expected<bool, std::string> check_skeleton_nodes(const MovraHandSymbols& symbols, const MhEngine* engine,
                                                      const TargetId& target, std::string_view package) {
  // The target's name is optional; an absent one compares unequal and takes the lenient path.
  const bool builtin_skeleton = target.name() == std::optional<std::string>("skeleton");
  if (!symbols.has_pose_symbols()) {
    if (builtin_skeleton) {
      return std::unexpected(std::string("movra_hand built-in skeleton requires pose query symbols"));
    }
    return false;
  }
  const std::uint64_t count = symbols.engine_skeleton_node_count(engine);
  if (count != kNodes) {
    if (builtin_skeleton) {
      return std::unexpected("movra_hand built-in skeleton requires pose support with " +
                             std::to_string(kNodes) + " nodes, native engine reported " +
                             std::to_string(count));
    }
    return false;
  }
  // Pose values are later matched to nodes by index alone, so each name must sit at its exact
  // position; the right names in another order are refused.
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    auto name = name_at(symbols.engine_skeleton_node_name(engine, i), i, package);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name != HAND_SKELETON_NODES[i]) {
      return std::unexpected("movra_hand skeleton node " + std::to_string(i) + " is " +
                             bounded_escaped(*name) + ", expected " + std::string(HAND_SKELETON_NODES[i]));
    }
  }
  return true;
}

// Takes over the engine, which must be non-null and already checked. The symbols are copied into a
// member, so the reference need not outlive this call.
MovraHandRetargeter::MovraHandRetargeter(std::shared_ptr<const algorithms::LoadedNativePackage> package,
                                         const MovraHandSymbols& symbols, MhEngine* engine,
                                         std::vector<std::string> joint_names, bool pose_support,
                                         std::int32_t target_side, GloveSide source_side)
    : package_(std::move(package)),
      symbols_(symbols),
      engine_(engine),
      joint_names_(std::move(joint_names)),
      pose_support_(pose_support),
      target_side_(target_side),
      source_side_(source_side) {}

MovraHandRetargeter::~MovraHandRetargeter() {
  // The engine goes first; the names and the package (which keeps the
  // library loaded) after it, as members.
  symbols_.engine_destroy(engine_);
}

std::expected<std::unique_ptr<MovraHandRetargeter>, std::string> create_hand_retargeter(
    const std::shared_ptr<const algorithms::LoadedNativePackage>& package, const MovraHandPackage& hand,
    const SourceId& source, const TargetId& target, const std::optional<std::filesystem::path>& artifact,
    const std::optional<std::filesystem::path>& bone_configuration) {
  // Runs before the lock and before any engine is made, so a route with a bad side costs no native
  // set-up.
  auto route = check_hand_route("route", source, target, bone_configuration);
  if (!route) return std::unexpected(std::move(route.error()));
  const std::string& bone_text = route->bone_configuration;
  const MovraHandSymbols& symbols = hand.symbols();
  // Held until the function returns. Being declared before the owner, it is destroyed after it, so
  // an engine given up on failure is still destroyed under the lock.
  auto setup = hand_setup_lock().lock(kHandSetupLockPoisoned);
  EngineOwner owner{symbols};
  if (artifact) {
    // The parameters below refer to this text through a view, so it is a named local that lives
    // across the creation call.
    const std::string artifact_text = artifact->native();
    if (json::utf8_fault(artifact_text)) {
      return std::unexpected(std::string("movra_hand calibration artifact path must be valid UTF-8"));
    }
    const MhEngineParams params{sizeof(MhEngineParams), MH_ABI_VERSION, view_of(artifact_text),
                                view_of(bone_text)};
    const MhStatus status = symbols.engine_create(&params, &owner.engine);
    if (status != MH_STATUS_OK) {
      return std::unexpected(format_native_error(symbols, status, symbols.last_error(),
                                                 "movra_hand calibrated engine creation failed"));
    }
  } else {
    auto created = hand.sdk_create_engine(view_of(hand.hand_resource()), view_of(bone_text), &owner.engine);
    if (!created) return std::unexpected(std::move(created.error()));
  }
  // A success status alone is not enough: steps and the destructor use the engine pointer without
  // a null check.
  if (owner.engine == nullptr) {
    return std::unexpected(std::string("movra_hand engine creation returned null with success status"));
  }
  const std::string reporter = package_label(*package);
  auto names = read_joint_names(symbols, owner.engine, symbols.engine_joint_count(owner.engine), reporter);
  if (!names) return std::unexpected(std::move(names.error()));
  auto pose = check_skeleton_nodes(symbols, owner.engine, target, reporter);
  if (!pose) return std::unexpected(std::move(pose.error()));
  // Ownership changes hands only after both checks; release() keeps the owner from destroying the
  // engine a second time.
  return std::make_unique<MovraHandRetargeter>(package, symbols, owner.release(), std::move(*names), *pose,
                                               route->target_side, route->source_side);
}

std::expected<algorithms::RetargetingStepOutput, std::string> MovraHandRetargeter::step(
    const json::Value& payload, const algorithms::RetargetingStepContext&) {
  auto converted = convert_feature_payload(payload, target_side_);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // Compared before the engine is called, so a frame of the other hand never reaches the engine's
  // state.
  if (converted->payload().hand_side != source_side_) {
    return std::unexpected(std::string("movra_hand glove payload side does not match the route source side"));
  }
  std::vector<double> values(joint_names_.size(), 0.0);
  MhStepOutput output{};
  output.struct_size = sizeof(MhStepOutput);
  output.abi_version = MH_ABI_VERSION;
  output.timestamp = 0;
  output.side = target_side_;
  output.count = 0;
  output.capacity = values.size();
  output.values = values.data();
  MhStatus status = symbols_.engine_step(engine_, &converted->input(), &output);
  // Here output.count holds the number of joints the engine wants. The names are read again for
  // that count and the step is repeated once; a second such status falls through to the general
  // failure below. The new names stay in place for later steps even if the repeat fails.
  if (status == MH_STATUS_BUFFER_TOO_SMALL) {
    auto names = read_joint_names(symbols_, engine_, output.count, package_label(*package_));
    if (!names) return std::unexpected(std::move(names.error()));
    joint_names_ = std::move(*names);
    values.resize(joint_names_.size(), 0.0);
    output.count = 0;
    // Resizing may move the storage, so capacity and pointer are both set again before the second
    // call.
    output.capacity = values.size();
    output.values = values.data();
    status = symbols_.engine_step(engine_, &converted->input(), &output);
  }
  if (status != MH_STATUS_OK) {
    return std::unexpected(format_native_error(symbols_, status, symbols_.engine_last_error(engine_),
                                               "movra_hand engine step failed"));
  }
  // Values and names are paired by index. If 5 of 8 were accepted, the last three joints would
  // carry the zeros the buffer was filled with.
  if (output.count != joint_names_.size()) {
    return std::unexpected("movra_hand engine returned " + std::to_string(output.count) +
                           " joints, expected " + std::to_string(joint_names_.size()));
  }
  if (output.side != target_side_) {
    return std::unexpected(std::string("movra_hand engine returned a command for the wrong side"));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      return std::unexpected("movra_hand joint " + bounded_escaped(joint_names_[i]) +
                             " must be finite radians");
    }
  }
  // The value type keeps object members in byte order of their names.
  json::Value joints = json::Value::object();
  for (std::size_t i = 0; i < values.size(); ++i) {
    joints.emplace(joint_names_[i], values[i]);
  }
  algorithms::RetargetingStepOutput result;
  result.command = json::Value::object();
  result.command->emplace("joints", std::move(joints));
  // The query reads the engine's last step, so it has to follow this one directly. If it fails,
  // the whole step fails and the joint command is dropped too.
  if (pose_support_) {
    auto skeleton = query_skeleton_pose(output.timestamp, output.side);
    if (!skeleton) return std::unexpected(std::move(skeleton.error()));
    result.skeleton = std::move(*skeleton);
  }
  return result;
}

std::expected<algorithms::RetargetingSkeleton, std::string> MovraHandRetargeter::query_skeleton_pose(
    double timestamp, std::int32_t side) {
  pose_buffer_.fill(0.0);
  MhSkeletonPoseOutput pose{};
  pose.struct_size = sizeof(MhSkeletonPoseOutput);
  pose.abi_version = MH_ABI_VERSION;
  pose.side = side;
  // Capacity counts nodes, not doubles: 25 nodes stand for 175 values.
  pose.capacity = kNodes;
  pose.values = pose_buffer_.data();
  const MhStatus status = symbols_.engine_get_last_skeleton_pose(engine_, &pose);
  if (status != MH_STATUS_OK) {
    return std::unexpected(format_native_error(symbols_, status, symbols_.engine_last_error(engine_),
                                               "movra_hand skeleton pose query failed"));
  }
  if (pose.count != kNodes) {
    return std::unexpected("movra_hand skeleton pose returned " + std::to_string(pose.count) +
                           " nodes, expected " + std::to_string(kNodes));
  }
  if (pose.side != side)
    return std::unexpected(std::string("movra_hand skeleton pose returned the wrong side"));
  // Written as a negated equality so that a NaN timestamp is refused as well. No tolerance is
  // given: 12.500001 against 12.5 fails.
  if (!(pose.timestamp == timestamp)) {
    return std::unexpected("movra_hand skeleton pose timestamp " + number_text(pose.timestamp) +
                           " does not match joint timestamp " + number_text(timestamp));
  }
  algorithms::SkeletonPositions positions{};
  algorithms::SkeletonOrientations orientations{};
  for (std::size_t node = 0; node < kNodes; ++node) {
    // Each node takes seven doubles, three of position and then four of orientation. Node 3 starts
    // at 21, with its position in 21 to 23 and its orientation in 24 to 27.
    const double* values = pose_buffer_.data() + node * 7;
    positions[node] = {values[0], values[1], values[2]};
    orientations[node] = {values[3], values[4], values[5], values[6]};
  }
  // The one skeleton check; a node's fault is worded here, with the node's
  // name, before the side, and the timestamp's as the check words it.
  auto skeleton = algorithms::RetargetingSkeleton::check(pose.side == kMhSideRight ? "right" : "left",
                                                         pose.timestamp, positions, orientations);
  // Faults that belong to no single node skip this block and are worded by the last refusal below.
  if (!skeleton && skeleton.error().node) {
    const SkeletonNodeFault& fault = *skeleton.error().node;
    const std::string what = fault.kind == SkeletonNodeFault::Kind::WristNotOrigin
                                 ? std::string("wrist ")
                                 : "pose node " + std::string(HAND_SKELETON_NODES[fault.node]) + " ";
    return std::unexpected("movra_hand skeleton " + what + std::string(fault.refusal()));
  }
  // The check above was told "left" for every value other than right, so a side that is neither is
  // turned away here, before the skeleton can be returned.
  if (pose.side != kMhSideRight && pose.side != kMhSideLeft) {
    return std::unexpected(std::string("movra_hand skeleton pose returned an invalid hand side"));
  }
  if (!skeleton) return std::unexpected(algorithms::RetargetingSkeleton::refusal(skeleton.error()));
  return std::move(*skeleton);
}

}  // namespace movra::hand
