// The port enumeration rules on injected port lists, and the Linux lister
// against a fake sysfs tree.
#include "glove/serial/discovery/ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "glove/serial/discovery/port_access.hpp"
#include "platform/tests/temp_dir.hpp"

namespace movra {
namespace {

using Transport = SerialPortTransport;

// The parameters run name, product, serial while the record is filled as name, transport, serial,
// product. Most cases here care about the product text, so the serial number comes last and may be
// left out.
SerialPortRecord usb(std::string name, std::optional<std::string> product,
                     std::optional<std::string> serial = std::nullopt) {
  return SerialPortRecord{std::move(name), Transport::Usb, std::move(serial), std::move(product)};
}

SerialPortRecord other(std::string name, Transport transport) {
  return SerialPortRecord{std::move(name), transport, std::nullopt, std::nullopt};
}

// Flattens the three outcomes of a kind lookup into one string, so that a single comparison covers
// them. The outer expected is tested before the optional inside it, because each dereference needs
// the layer above to hold a value.
std::string kind_text(const std::expected<std::optional<SerialPortKind>, DeviceRuntimeError>& kind) {
  if (!kind) return "error: " + kind.error().message();
  if (!*kind) return "none";
  return **kind == SerialPortKind::Glove ? "Glove" : "Receiver";
}

// Being a candidate needs a USB port and a known description from either source, the map or the
// product text. The kind takes the map's text alone when the port has an entry and reads the
// product text only without one. So the same port can be a candidate without a kind (COM9) or have
// a kind without being a candidate (COM7, COM8).
TEST(SerialPortRules, SupportAndKindFollowTheirOwnOrders) {
  const struct {
    const char* what;
    SerialPortRecord port;
    // The map's text for this port; nullopt means the map has no entry at all, which is what lets
    // the product text decide the kind.
    std::optional<std::string> mapped;
    bool candidate;
    const char* kind;
  } cases[] = {
      {"product text alone", usb("COM3", "OrvixGlove Max"), std::nullopt, true, "Glove"},
      {"generic product, mapped receiver", usb("COM4", "USB Serial Device"), "Movra Receiver", true,
       "Receiver"},
      {"trailing blank", usb("COM5", "OrvixGlove Max "), std::nullopt, false, "none"},
      {"lower case", usb("COM5", "orvixglove max"), std::nullopt, false, "none"},
      {"lower case, exact map", usb("COM5", "orvixglove max"), "OrvixGlove Max", true, "Glove"},
      {"prefix only", usb("COM6", "OrvixGlove"), std::nullopt, false, "none"},
      {"bluetooth with a glove description", other("COM7", Transport::Bluetooth), "OrvixGlove Lite", false,
       "Glove"},
      {"pci with a glove description", other("COM8", Transport::Pci), "OrvixGlove Lite", false, "Glove"},
      // The map decides the kind and does not fall back to the product text.
      {"map says otherwise", usb("COM9", "OrvixGlove Max"), "Serial Adapter", true, "none"},
      {"nothing known", usb("COM1", std::nullopt), std::nullopt, false, "none"},
  };
  for (const auto& c : cases) {
    PortDescriptionMap map;
    // Indexing the map would create an entry, so it happens only for cases that want one. An empty
    // description would not be the same input as a missing one.
    if (c.mapped) map[c.port.port_name] = *c.mapped;
    // A supported port is reported by its own name and an unsupported one by nullopt, so the flag
    // is turned into that form before comparing.
    const auto expected = c.candidate ? std::optional<std::string>(c.port.port_name) : std::nullopt;
    EXPECT_EQ(is_supported_glove_port(map, c.port), expected) << c.what;
    // The lister holds this one port and the same map, so both rules are judged on identical
    // input.
    const StaticSerialPortLister lister({c.port}, map);
    EXPECT_EQ(kind_text(port_device_kind(lister, c.port.port_name)), c.kind) << c.what;
  }
}

// The kind lookup walks the records that carry the asked name and stops at the first one whose
// text decides. A name that only the map knows gets no kind.
TEST(SerialPortRules, KindOnlyForListedPortsAndTheFirstRecordThatDecides) {
  const StaticSerialPortLister lister(
      {usb("/dev/ttyACM0", "Generic"), usb("/dev/ttyACM0", "Movra Receiver"), usb("/dev/ttyACM1", "Generic")},
      {{"/dev/ttyACM2", "OrvixGlove Max"}});
  // The first ttyACM0 record says "Generic" and decides nothing, so the second one, "Movra
  // Receiver", gives the answer.
  EXPECT_EQ(kind_text(port_device_kind(lister, "/dev/ttyACM0")), "Receiver");
  EXPECT_EQ(kind_text(port_device_kind(lister, "/dev/ttyACM1")), "none");
  // Known to the map, missing from the port list.
  EXPECT_EQ(kind_text(port_device_kind(lister, "/dev/ttyACM2")), "none");
}

// The order compares bytes, not numbers: "COM10" comes before "COM9" because '1' is less than '9'
// at the fourth character. COM9 is listed twice and appears once, COM2 has no known description,
// and COM20 is in the map but not in the port list.
TEST(SerialPortRules, CandidatesAreSortedByteWiseWithoutDuplicates) {
  const StaticSerialPortLister lister({usb("COM9", "OrvixGlove Lite"), usb("COM10", "OrvixGlove Max"),
                                       usb("COM9", "OrvixGlove Lite"), usb("COM2", "Generic")},
                                      {{"COM20", "OrvixGlove Max"}});
  EXPECT_EQ(list_glove_candidates(lister).value(), (std::vector<std::string>{"COM10", "COM9"}));
}

// Each source fails on its own; the port list is asked first.
class FailingLister final : public SerialPortLister {
 public:
  // The two flags are independent, so a test can tell which source was asked by the message that
  // comes back.
  FailingLister(bool list_fails, bool map_fails) : list_fails_(list_fails), map_fails_(map_fails) {}
  // On success there is one USB port with both a known product and a serial number, so either way
  // of resolving would find COM3 if the map did not fail.
  std::expected<std::vector<SerialPortRecord>, DeviceRuntimeError> list_serial_ports() const override {
    if (list_fails_) return std::unexpected(DeviceRuntimeError("failed to list serial ports: no access"));
    return std::vector<SerialPortRecord>{usb("COM3", "OrvixGlove Max", "SN1")};
  }
  std::expected<PortDescriptionMap, DeviceRuntimeError> enumerate_port_descriptions() const override {
    // Counted before the failure check, so that refused calls count as well.
    ++map_calls;
    if (map_fails_) return std::unexpected(DeviceRuntimeError("failed to read the map"));
    return PortDescriptionMap{};
  }
  // Mutable because the lister's methods are const; tests read it to prove whether the map was
  // asked.
  mutable int map_calls = 0;

 private:
  bool list_fails_;
  bool map_fails_;
};

// Errors from either source must come through with their text untouched, and a failing port list
// must stop the work before the map is read.
TEST(SerialPortRules, SourceErrorsPassUnchanged) {
  // With both sources failing, the message shows which one was asked first.
  const FailingLister both(true, true);
  EXPECT_EQ(list_glove_candidates(both).error().message(), "failed to list serial ports: no access");
  EXPECT_EQ(port_device_kind(both, "COM3").error().message(), "failed to list serial ports: no access");
  // Neither call above got past the port list, so the map was never read.
  EXPECT_EQ(both.map_calls, 0);
  // Now the port list works, and any error left can only come from the map.
  const FailingLister map(false, true);
  EXPECT_EQ(list_glove_candidates(map).error().message(), "failed to read the map");
  EXPECT_EQ(port_device_kind(map, "COM3").error().message(), "failed to read the map");
  const auto automatic =
      SerialConnectionOptions::create(true, std::nullopt, std::nullopt, std::nullopt).value();
  EXPECT_EQ(resolve_glove_port(map, automatic).error().message(), "failed to read the map");
  // A serial number is looked up in the port list alone.
  const auto by_number = SerialConnectionOptions::create(false, std::nullopt, "SN1", std::nullopt).value();
  // Success with a lister whose map fails shows that this path does not depend on descriptions.
  EXPECT_EQ(resolve_glove_port(map, by_number).value(), "COM3");
  EXPECT_EQ(map.map_calls, 3);  // candidates, kind, automatic choice
}

// Covers the two ways of finding a port without naming it. Either way must end with exactly one
// port name; none or several is an error whose text tells the user what to do or what was found.
TEST(SerialPortRules, ResolvesBySerialNumberOrAutomaticChoice) {
  // A value() on refused options would throw and fail the test, so the cases below start from
  // options that create accepted.
  const auto number = [](const char* sn) {
    return SerialConnectionOptions::create(false, std::nullopt, sn, std::nullopt).value();
  };
  const auto automatic =
      SerialConnectionOptions::create(true, std::nullopt, std::nullopt, std::nullopt).value();
  // Gives the port name or the error text as one string, so that both outcomes are compared alike.
  const auto outcome = [](const std::expected<std::string, DeviceRuntimeError>& port) {
    return port ? *port : port.error().message();
  };
  // The serial number ignores descriptions but needs a USB port.
  const StaticSerialPortLister ports({usb("COM4", "Generic", "AB12"), usb("COM3", "OrvixGlove Max", "SN-2"),
                                      usb("COM5", "OrvixGlove Lite", "SN-2"), usb("COM4", "Generic", "AB12"),
                                      SerialPortRecord{"COM6", Transport::Bluetooth, "BT1", std::nullopt}},
                                     {});
  // COM4 is listed twice with this serial number. The repeated name counts as one port, so the
  // match is not ambiguous.
  EXPECT_EQ(outcome(resolve_glove_port(ports, number("AB12"))), "COM4");
  // COM3 and COM5 are different ports with the same number, and the resolution refuses to pick one
  // of them.
  EXPECT_EQ(outcome(resolve_glove_port(ports, number("SN-2"))),
            "multiple serial ports found for serial number SN-2");
  // Serial numbers are compared with case: "ab12" does not find "AB12".
  EXPECT_EQ(outcome(resolve_glove_port(ports, number("ab12"))),
            "no serial port found for serial number ab12");
  // The number exists, but on a Bluetooth port, which the lookup passes over.
  EXPECT_EQ(outcome(resolve_glove_port(ports, number("BT1"))), "no serial port found for serial number BT1");

  // COM4 is left out for its generic product and COM6 for its transport. The two remaining ports
  // are listed in sorted order, one per line, so the user can choose.
  EXPECT_EQ(outcome(resolve_glove_port(ports, automatic)),
            "multiple supported Orvix glove serial ports discovered:\n- COM3\n- COM5\n"
            "configure port or serial_number explicitly");
  const StaticSerialPortLister one({usb("COM4", "Generic"), usb("COM7", "Movra Receiver")}, {});
  // A receiver counts as a supported port just as a glove does, so the single match is taken.
  EXPECT_EQ(outcome(resolve_glove_port(one, automatic)), "COM7");
  const StaticSerialPortLister none({usb("COM4", "Generic")}, {});
  EXPECT_EQ(outcome(resolve_glove_port(none, automatic)), "no supported Orvix glove serial port discovered");
  // Options built directly, without going through create, ask for neither a port, a number nor an
  // automatic choice, and are refused with a message of their own.
  EXPECT_EQ(outcome(resolve_glove_port(none, SerialConnectionOptions{})), "invalid glove serial connection");
}

// Text in UTF-16 becomes UTF-8. NULs at the end are dropped because descriptions are matched
// exactly, and one left over would make a known product unknown.
TEST(WideToText, DropsTrailingNulsAndReplacesLoneSurrogates) {
  EXPECT_EQ(wide_to_text(u"OrvixGlove Max\0\0"), "OrvixGlove Max");
  // The explicit length of 16 keeps the two NULs in the view: 14 characters of text and 2 NULs. A
  // view made from the bare pointer would end at the first NUL and never show them to the
  // function.
  EXPECT_TRUE(kind_of_description(wide_to_text(std::u16string_view(u"OrvixGlove Max\0\0", 16))));
  // Only the NULs at the end go. Of the 4 units here the last is dropped and the one in the middle
  // stays, which leaves 3 bytes.
  EXPECT_EQ(wide_to_text(std::u16string_view(u"a\0b\0", 4)), std::string("a\0b", 3));
  // A high surrogate followed by a plain letter, and a low one with nothing before it. Each
  // becomes U+FFFD, the bytes EF BF BD, and the letters around them survive.
  const char16_t lone[] = {u'x', 0xD800, u'y', 0xDC00};
  EXPECT_EQ(wide_to_text(std::u16string_view(lone, 4)), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  // One character takes two bytes; the other is a proper surrogate pair in UTF-16 and must join
  // into a single four-byte sequence, not two replacements.
  EXPECT_EQ(wide_to_text(u"\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
}

// Builds a small sysfs tree in the test's temporary directory: usb_device writes the strings of a
// device, add_tty places a terminal whose link leads to it or to something below it. The lister is
// then pointed at dir_ in place of the real tree.
class SysfsListerTest : public platform::testing::TempDirTest {
 protected:
  // A terminal "name" in class/tty whose device link points at `device`
  // (relative to the tree), as sysfs lays it out.
  void add_tty(const std::string& name, const std::optional<std::string>& device) {
    namespace fs = std::filesystem;
    const fs::path entry = dir_ / "class" / "tty" / name;
    fs::create_directories(entry);
    if (device) {
      fs::create_directories(dir_ / *device);
      // The link is relative to the terminal's own directory, where it is resolved. For ttyACM0 it
      // reads "../../../devices/pci0000:00/usb1/1-1/1-1:1.0", so following it stays inside the
      // temporary tree.
      fs::create_directory_symlink(fs::relative(dir_ / *device, entry), entry / "device");
    }
  }
  // A string passed as nullopt leaves its file out, the way a device without that string appears.
  // Each file ends in a newline as sysfs attributes do, and the lister is expected to strip it.
  void usb_device(const std::string& path, const std::optional<std::string>& serial,
                  const std::optional<std::string>& product) {
    std::filesystem::create_directories(dir_ / path);
    write_file(dir_ / path / "idVendor", "1a86\n");
    if (serial) write_file(dir_ / path / "serial", *serial + "\n");
    if (product) write_file(dir_ / path / "product", *product + "\n");
  }
};

TEST_F(SysfsListerTest, ListsUsbTerminalsWithTheirStringsAndSkipsTheOthers) {
  // Nothing has been created yet, and an empty tree must give an empty list instead of an error.
  EXPECT_EQ(platform::list_usb_serial_ports(dir_).value(), std::vector<SerialPortRecord>{});

  usb_device("devices/pci0000:00/usb1/1-1", "OGM0001", "OrvixGlove Max");
  // The link ends at an interface directory, one level below the device that holds the strings.
  // For ttyUSB0 it ends two levels below, so the lister has to look upwards from the link's
  // target.
  add_tty("ttyACM0", "devices/pci0000:00/usb1/1-1/1-1:1.0");
  usb_device("devices/pci0000:00/usb1/1-2", std::nullopt, "USB Serial");
  add_tty("ttyUSB0", "devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0");
  add_tty("ttyS0", "devices/platform/serial8250");  // a built-in port
  add_tty("tty0", std::nullopt);                    // a virtual terminal

  // Names gain the "/dev/" prefix, and a missing serial file stays nullopt. Neither the built-in
  // port nor the virtual terminal appears.
  const std::vector<SerialPortRecord> expected{
      {"/dev/ttyACM0", Transport::Usb, "OGM0001", "OrvixGlove Max"},
      {"/dev/ttyUSB0", Transport::Usb, std::nullopt, "USB Serial"},
  };
  EXPECT_EQ(platform::list_usb_serial_ports(dir_).value(), expected);
  // The descriptions are the product texts. This holds while MOVRA_PORT_DESCRIPTIONS is unset,
  // since ports described there would join the map.
  EXPECT_EQ(SystemSerialPortLister(dir_).enumerate_port_descriptions().value(),
            (PortDescriptionMap{{"/dev/ttyACM0", "OrvixGlove Max"}, {"/dev/ttyUSB0", "USB Serial"}}));
}

// A chroot or container without terminals in its sysfs: nothing to list,
// which is not a failure.
TEST_F(SysfsListerTest, ATreeWithoutTerminalsListsNoPort) {
  const SystemSerialPortLister lister(dir_);
  auto listed = lister.list_serial_ports();
  // An assertion that ends the test, because the next line dereferences the result.
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  auto described = lister.enumerate_port_descriptions();
  ASSERT_TRUE(described) << described.error().message();
  EXPECT_TRUE(described->empty());
}

TEST(PortDescriptions, EntriesReadAsTheyStandAndRefuseAMissingHalf) {
  // Writes the parsed map as "[port|description]" pairs. They come out in the map's order, by
  // port, not in the order of the text: ttyUSB1 is given first below and read second.
  const auto read = [](std::string_view text) -> std::string {
    auto map = parse_port_descriptions(text);
    if (!map) return "error: " + map.error().message();
    std::string out;
    for (const auto& [port, description] : *map) out += "[" + port + "|" + description + "]";
    return out;
  };
  const struct {
    const char* text;
    const char* read;
  } cases[] = {
      {"", ""},
      {"/tmp/receiver=Movra Receiver", "[/tmp/receiver|Movra Receiver]"},
      {";/dev/ttyUSB1=OrvixGlove Max;;/dev/ttyUSB0=Movra Receiver;",
       "[/dev/ttyUSB0|Movra Receiver][/dev/ttyUSB1|OrvixGlove Max]"},
      {"a=Serial Adapter;a=Movra Receiver", "[a|Movra Receiver]"},  // the later one holds
      {"/tmp/x=y=Movra Receiver", "[/tmp/x=y|Movra Receiver]"},     // the last '=' divides
      {" a= Movra Receiver", "[ a| Movra Receiver]"},               // nothing trimmed
      {"a=Movra Receiver;Movra Receiver",
       "error: MOVRA_PORT_DESCRIPTIONS entry \"Movra Receiver\" is not PORT=DESCRIPTION"},
      {"=Movra Receiver", "error: MOVRA_PORT_DESCRIPTIONS entry \"=Movra Receiver\" is not PORT=DESCRIPTION"},
      {"/tmp/receiver=", "error: MOVRA_PORT_DESCRIPTIONS entry \"/tmp/receiver=\" is not PORT=DESCRIPTION"},
      {"a\x1b]0;=b", "error: MOVRA_PORT_DESCRIPTIONS entry \"a\\u{1b}]0\" is not PORT=DESCRIPTION"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.read) << c.text;
}

// A receiver behind an adapter whose product text is the adapter's, and a
// link to a pseudo-terminal that no bus lists: the described ports make
// the first a receiver's port and list the second as one; a described port
// whose device is gone stays unlisted.
TEST_F(SysfsListerTest, DescribedPortsCompleteTheBusAndThePortList) {
  // The product names the adapter's chip, which is no known description, so only the described
  // text can make this port a receiver's.
  usb_device("devices/pci0000:00/usb1/1-2", "A50285BI", "FT232R USB UART");
  add_tty("ttyUSB0", "devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0");
  const std::string link = (dir_ / "receiver").string();
  write_file(link, "");  // stands in for the simulator's link
  const std::string gone = (dir_ / "gone").string();
  const std::string text =
      "/dev/ttyUSB0=Movra Receiver;" + link + "=Movra Receiver;" + gone + "=Movra Receiver";
  // The callback refers to the local text, which must outlive the lister.
  const SystemSerialPortLister lister(dir_, [&] { return std::optional<std::string>(text); });

  // The described text replaces the product text of ttyUSB0. The map also keeps the port whose
  // device is gone, as only the port list checks for existence.
  EXPECT_EQ(lister.enumerate_port_descriptions().value(),
            (PortDescriptionMap{
                {"/dev/ttyUSB0", "Movra Receiver"}, {link, "Movra Receiver"}, {gone, "Movra Receiver"}}));
  const auto listed = lister.list_serial_ports().value();
  // Counts the records of a name, so that a port listed twice would show up as well as one left
  // out.
  const auto named = [&](const std::string& name) {
    return std::count_if(listed.begin(), listed.end(),
                         [&](const auto& port) { return port.port_name == name; });
  };
  EXPECT_EQ(named(link), 1);
  EXPECT_EQ(named(gone), 0);
  // The described port is listed as a USB port without serial number or product. The transport
  // matters, because only USB ports can become candidates.
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), usb(link, std::nullopt)) != listed.end());
  EXPECT_EQ(kind_text(port_device_kind(lister, link)), "Receiver");
  const auto candidates = list_glove_candidates(lister).value();
  EXPECT_TRUE(std::find(candidates.begin(), candidates.end(), link) != candidates.end());
  EXPECT_TRUE(std::find(candidates.begin(), candidates.end(), gone) == candidates.end());

  // A text without '=' fails both calls with the same message; the port list is not returned
  // without its descriptions.
  const SystemSerialPortLister unreadable(dir_, [] { return std::optional<std::string>("Movra Receiver"); });
  const std::string refusal =
      "failed to list serial ports: MOVRA_PORT_DESCRIPTIONS entry \"Movra Receiver\" is not PORT=DESCRIPTION";
  EXPECT_EQ(unreadable.list_serial_ports().error().message(), refusal);
  EXPECT_EQ(unreadable.enumerate_port_descriptions().error().message(), refusal);
}

// Without a source of its own, the lister reads the variable on every call.
TEST_F(SysfsListerTest, TheEnvironmentDescribesPortsByDefault) {
  const std::string link = (dir_ / "receiver").string();
  write_file(link, "");
  const SystemSerialPortLister lister(dir_);
  // The file exists, but until something describes it the port is not listed and has no kind.
  EXPECT_EQ(kind_text(port_device_kind(lister, link)), "none");
  ASSERT_EQ(setenv("MOVRA_PORT_DESCRIPTIONS", (link + "=Movra Receiver").c_str(), 1), 0);
  // The same lister object sees the change, so the value is not kept from construction or from the
  // first call.
  EXPECT_EQ(kind_text(port_device_kind(lister, link)), "Receiver");
  // The variable belongs to the whole process, so it is removed again before other tests in it
  // run.
  ASSERT_EQ(unsetenv("MOVRA_PORT_DESCRIPTIONS"), 0);
  EXPECT_EQ(kind_text(port_device_kind(lister, link)), "none");
}

TEST(SystemSerialPortAccess, ListsProbesAndOpensThroughItsLister) {
  const SystemSerialPortAccess access(std::make_shared<StaticSerialPortLister>(
      std::vector<SerialPortRecord>{usb("COM4", "Movra Receiver"), usb("COM3", "OrvixGlove Lite")},
      PortDescriptionMap{}));
  EXPECT_EQ(access.list_candidates().value(), (std::vector<std::string>{"COM3", "COM4"}));
  EXPECT_EQ(kind_text(access.port_kind("COM4")), "Receiver");
  // Making an endpoint does not open its port, which lets this run without a COM3 on the machine.
  const auto endpoint = access.open_endpoint("COM3");
  // The rate and the open state are not part of the general interface, so the concrete type is
  // needed to read them.
  const auto* system = dynamic_cast<const SystemSerialEndpoint*>(endpoint.get());
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->port_name(), std::optional<std::string>("COM3"));
  EXPECT_EQ(system->baud_rate(), 115200u);
  EXPECT_FALSE(system->is_open());

  // Listing candidates puts its own context in front of the source's message, and the port list is
  // the source that fails here.
  const SystemSerialPortAccess failing(std::make_shared<FailingLister>(true, false));
  EXPECT_EQ(failing.list_candidates().error(),
            "failed to enumerate glove candidates: failed to list serial ports: no access");
}

TEST(SystemSerialPortLister, ListsThisMachine) {
  // No glove is needed: the machine's lists may be empty, but they come.
  const SystemSerialPortLister lister;
  // What the machine has is unknown, so the checks stop at success and leave the contents alone.
  auto listed = lister.list_serial_ports();
  EXPECT_TRUE(listed) << listed.error().message();
  auto described = lister.enumerate_port_descriptions();
  EXPECT_TRUE(described) << described.error().message();
}

}  // namespace
}  // namespace movra
