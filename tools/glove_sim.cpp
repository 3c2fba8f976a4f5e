// A directly attached glove on a pseudo-terminal, for trying the direct link
// by hand: prints the port to open, logs every line the host sends with its
// time, then takes commands on standard input until "quit" or end of input.
// `glove_sim --help` prints the options and commands (help() below).
#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/fs.hpp"

namespace {

using movra::testing::GloveSimulator;
using movra::testing::GloveSimulatorOptions;
using movra::testing::ReplyFault;

constexpr std::string_view kUsage =
    "usage: glove_sim [--link PATH] [--serial SN] [--model TEXT] [--hand left|right] [--rate HZ]\n";

// Returns 2 so that main can return it directly: a refused command line then differs from the 1 of
// a simulator failure and the 0 of --help.
int usage() {
  std::cerr << kUsage << "       glove_sim --help\n";
  return 2;
}

// The defaults are the simulator's own, so this text cannot drift from them.
int help() {
  const GloveSimulatorOptions defaults;
  std::cout << kUsage
            << "\n"
               "A directly attached glove on a pseudo-terminal. It prints the port to open\n"
               "(the link), answers the host's identity and stream commands, streams the\n"
               "poses of a hand that slowly opens and closes while the host has telemetry\n"
               "on, and prints every line the host sends with its time.\n"
               "\n"
               "  --link PATH        the port's path, a link to the pseudo-terminal\n"
               "                     (default: a \"glove\" link in a new temporary folder)\n"
               "  --serial SN        the serial number it reports (default: OGM-SIM- and its\n"
               "                     process id, so that two simulators never report one)\n"
               "  --model TEXT       the model it reports (default "
            << defaults.identity.model
            << ")\n"
               "  --hand left|right  its hand (default "
            << movra::to_text(defaults.identity.hand)
            << ")\n"
               "  --rate HZ          poses per second, 60 to 1000 (default "
            << defaults.pose_rate_hz
            << ")\n"
               "\n"
               "Commands on standard input, one a line:\n"
               "  unplug             the glove goes away: the port closes and the link is removed\n"
               "  replug [SN]        it comes back behind the same link (with serial number SN)\n"
               "  fault COMMAND|* none|silent|ignore|late|wrong|garbage|long\n"
               "                     how it answers the command (* every command) from now on:\n"
               "                     silent carries it out without an answer, ignore neither\n"
               "                     carries it out nor answers it\n"
               "  bad on|off         poses the host must refuse (four fingers), or good ones\n"
               "  rate HZ            poses per second from now on, 60 to 1000\n"
               "  status             prints whether telemetry and IMU are on, and the poses sent\n"
               "  quit               ends it, as the end of standard input does\n";
  return 0;
}

// Shared by the --rate option and the rate command, so both accept the same range, 60 and 1000
// included. An empty text, as from a bare "rate", makes from_chars report an error and gives
// nullopt, which the caller turns into its own message.
std::optional<double> rate_of(std::string_view text) {
  double rate = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (parsed.ec != std::errc{} || rate < 60 || rate > 1000) return std::nullopt;
  return rate;
}

// Gives nullopt for an unknown name so that the command loop can answer with the syntax. The names
// repeat those in help() and in the loop's reply; a new fault has to be added in all three places.
std::optional<ReplyFault> fault_of(std::string_view name) {
  // Built on the first call and kept. The keys are views of string literals, so they stay valid as
  // long as the map does.
  static const std::map<std::string_view, ReplyFault> faults{
      {"none", ReplyFault::None},        {"silent", ReplyFault::NoReply},   {"ignore", ReplyFault::Ignore},
      {"late", ReplyFault::LateReply},   {"wrong", ReplyFault::WrongReply}, {"garbage", ReplyFault::Garbage},
      {"long", ReplyFault::OverlongLine}};
  const auto found = faults.find(name);
  if (found == faults.end()) return std::nullopt;
  return found->second;
}

}  // namespace

int main(int argc, char** argv) {
  // Held around the writes to standard output from the simulator's callback and the command loop,
  // so that their lines do not mix. It and the start time are captured by reference, so both must
  // be declared before the simulator and outlive it.
  std::mutex out;
  const auto started = std::chrono::steady_clock::now();
  GloveSimulatorOptions options;
  // Two gloves that report one serial number refuse each other's instance:
  // two simulators running at once never share a process id.
  options.identity.canonical_sn = "OGM-SIM-" + std::to_string(movra::platform::current_process_id());
  options.on_host_line = [&](const std::string& line) {
    // The time is taken before the lock, so a wait for another writer does not shift the time
    // shown.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::lock_guard lock(out);
    std::cout << "[" << seconds << " s] host: " << line << std::endl;
  };
  // Options apply in order and the last one given wins. --help ends the program as soon as it is
  // reached, but a bad option before it ends in usage() first.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option given last, without its value, matches none of the branches that need one and
    // falls through to usage().
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      return help();
    } else if (arg == "--link" && has_value) {
      options.link_path = argv[++i];
    } else if (arg == "--serial" && has_value) {
      options.identity.canonical_sn = argv[++i];
    } else if (arg == "--model" && has_value) {
      options.identity.model = argv[++i];
    } else if (arg == "--hand" && has_value) {
      const std::string_view hand = argv[++i];
      if (hand != "left" && hand != "right") return usage();
      options.identity.hand = hand == "left" ? movra::GloveSide::Left : movra::GloveSide::Right;
    } else if (arg == "--rate" && has_value) {
      const auto rate = rate_of(argv[++i]);
      if (!rate) return usage();
      options.pose_rate_hz = *rate;
    } else {
      return usage();
    }
  }

  try {
    // Built after the options are complete and inside the try, so that an exception from starting
    // it or from a command is reported below and ends with status 1.
    GloveSimulator sim(options);
    {
      std::lock_guard lock(out);
      // The port comes out as a line of its own and is flushed at once, so a script reading a pipe
      // can open it without waiting.
      std::cout << sim.port_path() << std::endl;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command, first, second;
      words >> command >> first;
      // Takes the rest of the line with its inner spaces: "fault telemetry on late" gives first
      // "telemetry" and second "on late". With nothing left, second stays empty.
      std::getline(words >> std::ws, second);
      std::string reply;
      if (command == "quit") break;
      if (command == "unplug") {
        sim.unplug();
      } else if (command == "replug") {
        // Stays empty for a plain "replug". With a serial number it is a copy of the start
        // options' identity with that one field changed, so model and hand stay as started.
        std::optional<movra::testing::SimulatedGloveIdentity> identity;
        if (!first.empty()) {
          identity = options.identity;
          identity->canonical_sn = first;
        }
        sim.replug(identity);
        reply = sim.port_path();
      } else if (command == "fault") {
        // "fault telemetry on late": the last word is the fault, the rest the command.
        std::string target = first + (second.empty() ? "" : " " + second);
        // For "telemetry on late" the last space is at 12: the fault is "late", and the resize to
        // 12 below leaves "telemetry on". A single word has no space, so it gives the syntax reply
        // instead of a guess.
        const auto cut = target.rfind(' ');
        const auto fault = cut == std::string::npos ? std::nullopt : fault_of(target.substr(cut + 1));
        if (!fault) {
          reply = "fault COMMAND|* none|silent|ignore|late|wrong|garbage|long";
        } else {
          target.resize(cut);
          // The simulator takes an empty command as every command, so "*" is turned into that
          // here.
          sim.set_reply_fault(*fault, target == "*" ? std::string() : target);
        }
      } else if (command == "bad") {
        sim.set_bad_frames(first == "on");
      } else if (command == "rate") {
        if (const auto rate = rate_of(first)) {
          sim.set_pose_rate(*rate);
        } else {
          reply = "rate must be 60..1000";
        }
      } else if (command == "status") {
        reply = std::string("telemetry ") + (sim.telemetry_on() ? "on" : "off") + ", imu " +
                (sim.imu_on() ? "on" : "off") + ", " + std::to_string(sim.poses_sent()) + " poses";
      } else if (!command.empty()) {
        // A blank line does not get here and so prints nothing; an unknown word prints the list of
        // commands.
        reply =
            "commands: unplug | replug [SN] | fault COMMAND|* FAULT | bad on|off | rate HZ | status | quit";
      }
      if (!reply.empty()) {
        std::lock_guard lock(out);
        std::cout << reply << std::endl;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "glove_sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
