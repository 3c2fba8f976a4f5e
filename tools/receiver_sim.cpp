// A receiver dongle with two gloves on a pseudo-terminal, for trying the
// receiver link by hand: prints the port to open, then its serial number
// and its two routes (the gloves' serial numbers), then takes commands on
// standard input until "quit" or end of input.
//
//   receiver_sim [--link PATH] [--serial SN] [--rate HZ] [--stream]
//   commands: unplug | replug [SN] | leave ROUTE | return ROUTE |
//             stream ROUTE on|off | status | quit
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

#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "platform/fs.hpp"

namespace {

using movra::testing::ReceiverSimulator;
using movra::testing::ReceiverSimulatorOptions;
using movra::testing::SimulatedRoute;

int usage() {
  std::cerr << "usage: receiver_sim [--link PATH] [--serial SN] [--rate HZ] [--stream]\n";
  return 2;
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
    if (arg == "--link" && has_value) {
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
        std::cerr << "unknown command: " << command << '\n';
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "receiver_sim: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
