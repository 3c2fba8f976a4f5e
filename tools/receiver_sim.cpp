// A receiver dongle with two gloves on a pseudo-terminal, for trying the
// receiver link by hand: prints the port to open, its serial number and its
// two routes (the gloves' serial numbers), and how the SDK is told that the
// port is a receiver's, then takes commands on standard input until "quit"
// or end of input. `receiver_sim --help` prints the options and commands
// (help() below).
//
// Its serial number (unless --serial chooses one) and its routes, R<pid>
// (right) and L<pid> (left), come from its process id: two simulators
// running at once never report one receiver or one glove twice.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "glove/serial/discovery/ports.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "platform/fs.hpp"

namespace {

using movra::testing::ReceiverSimulator;
using movra::testing::ReceiverSimulatorOptions;
using movra::testing::SimulatedRoute;

constexpr std::string_view kUsage =
    "usage: receiver_sim [--link PATH] [--serial SN] [--rate HZ] [--stream]\n";

int usage() {
  std::cerr << kUsage << "       receiver_sim --help\n";
  return 2;
}

// The line that tells the SDK which port is a receiver's.
std::string description_setting(const std::string& port) {
  return std::string(movra::kPortDescriptionsVariable) + "='" + port + "=" +
         std::string(movra::kReceiverDescription) + "'";
}

// The defaults are the simulator's own, so this text cannot drift from them.
int help() {
  const ReceiverSimulatorOptions defaults;
  std::cout << kUsage
            << "\n"
               "A receiver dongle with two gloves, on a pseudo-terminal. It prints the port to\n"
               "open (the link), its serial number and its two routes, and the setting that\n"
               "describes its port to the SDK; then it answers the host's receiver commands\n"
               "and streams a glove's snapshots while the host has that glove's stream on.\n"
               "\n"
               "The SDK serves gloves through a receiver on a port whose description is\n"
               "\""
            << movra::kReceiverDescription
            << "\": a USB receiver's product text, or the description that the\n"
               "environment variable "
            << movra::kPortDescriptionsVariable
            << " gives the port. A\n"
               "pseudo-terminal has no product text, so describe the link:\n"
               "\n"
               "  export "
            << description_setting("/tmp/receiver")
            << "\n"
               "\n"
               "Then two gloves, one \"left\" and one \"right\", configured on that port are\n"
               "served through it, and glove discovery lists them. The gloves' serial numbers\n"
               "are the routes, R and L followed by its process id, so their source ids are\n"
               "\"glove.R<pid>.right\" and \"glove.L<pid>.left\".\n"
               "\n"
               "  --link PATH        the port's path, a link to the pseudo-terminal\n"
               "                     (default: the pseudo-terminal itself)\n"
               "  --serial SN        its serial number, 16 letters and digits (default:\n"
               "                     MOVRARECV and its process id, so that two never report one)\n"
               "  --rate HZ          snapshots per second of each streaming glove, above 0 up\n"
               "                     to 5000 (default "
            << defaults.snapshot_rate_hz
            << ")\n"
               "  --stream           both gloves stream from the start\n"
               "\n"
               "Commands on standard input, one a line:\n"
               "  unplug             the receiver goes away: the port closes\n"
               "  replug [SN]        it comes back (with serial number SN), every stream off\n"
               "  leave ROUTE        the glove of ROUTE goes away: its snapshots stop\n"
               "  return ROUTE       it comes back, its stream off\n"
               "  stream ROUTE on|off  turns the glove's stream on or off, as the host does\n"
               "  status             prints each glove's stream and snapshots sent, and the\n"
               "                     receiver commands the host has sent\n"
               "  quit               ends it, as the end of standard input does\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ReceiverSimulatorOptions options;
  // At most 7 digits (Linux's largest process id is 4194304): 16 Base62
  // characters in all.
  const std::string pid = std::to_string(movra::platform::current_process_id());
  options.serial_number = "MOVRARECV" + std::string(7 - std::min<std::size_t>(7, pid.size()), '0') + pid;
  options.routes = {SimulatedRoute{.name = "R" + pid, .side = movra::GloveSide::Right, .stream_id = 1},
                    SimulatedRoute{.name = "L" + pid, .side = movra::GloveSide::Left, .stream_id = 2}};
  bool stream = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      return help();
    } else if (arg == "--link" && has_value) {
      options.link_path = argv[++i];
    } else if (arg == "--serial" && has_value) {
      options.serial_number = argv[++i];
    } else if (arg == "--rate" && has_value) {
      const std::string_view text = argv[++i];
      double rate = 0;
      const auto parsed = std::from_chars(text.data(), text.data() + text.size(), rate);
      if (parsed.ec != std::errc{} || rate <= 0 || rate > 5000) return usage();
      options.snapshot_rate_hz = rate;
    } else if (arg == "--stream") {
      stream = true;
    } else {
      return usage();
    }
  }

  try {
    ReceiverSimulator sim(options);
    if (stream) {
      for (const auto& route : options.routes) sim.set_streaming(route.name, true);
    }
    std::cout << sim.port_path() << std::endl;
    std::cout << "serial " << options.serial_number << ", routes " << options.routes[0].name << " (right) "
              << options.routes[1].name << " (left)" << std::endl;
    std::cout << description_setting(sim.port_path()) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command, route, value;
      words >> command >> route >> value;
      if (command == "quit") break;
      if (command == "unplug") {
        sim.unplug();
      } else if (command == "replug") {
        sim.replug(route.empty() ? std::nullopt : std::optional<std::string>(route));
        std::cout << sim.port_path() << std::endl;
      } else if (command == "leave" || command == "return") {
        sim.set_peer_present(route, command == "return");
      } else if (command == "stream") {
        sim.set_streaming(route, value == "on");
      } else if (command == "status") {
        for (const auto& known : options.routes) {
          std::cout << known.name << (sim.streaming(known.name) ? " streaming " : " quiet ")
                    << sim.snapshots_sent(known.name) << " snapshots\n";
        }
        std::cout << sim.requests().size() << " requests" << std::endl;
      } else if (!command.empty()) {
        std::cerr << "unknown command: " << command
                  << "; commands: unplug | replug [SN] | leave ROUTE | return ROUTE | stream ROUTE on|off | "
                     "status | quit\n";
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "receiver_sim: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
