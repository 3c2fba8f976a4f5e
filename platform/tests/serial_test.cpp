// Serial ports against a pseudo-terminal: the test holds the master side as
// the device would.
#include "platform/serial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "platform/posix/serial_drain.hpp"
#include "platform/testing/pseudo_terminal.hpp"

namespace movra::platform {
namespace {

class SerialTest : public ::testing::Test {
 protected:
  SerialPort open_port(std::chrono::milliseconds timeout = std::chrono::milliseconds(50)) {
    auto port = SerialPort::open(name_, SerialSettings{115200, timeout});
    EXPECT_TRUE(port) << (port ? "" : port.error().description);
    return std::move(*port);
  }

  void device_sends(const std::string& text) {
    ASSERT_EQ(::write(pty_.device(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  std::string device_receives(std::size_t n) {
    std::string out(n, '\0');
    std::size_t at = 0;
    while (at < n) {
      const ssize_t got = ::read(pty_.device(), out.data() + at, n - at);
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
    }
    out.resize(at);
    return out;
  }

  testing::PseudoTerminal pty_;
  const std::string& name_ = pty_.port_name();
};

TEST_F(SerialTest, ReadsWhatArrivesAndTimesOutWhenNothingDoes) {
  SerialPort port = open_port();
  std::array<std::uint8_t, 512> buffer{};
  auto idle = port.read(buffer);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, SerialIoKind::TimedOut);

  device_sends("{\"t\":\"p\"}\n");
  auto got = port.read(buffer);
  ASSERT_TRUE(got) << got.error().description;
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)),
            "{\"t\":\"p\"}\n");

  const std::string command = "A5 01 raw bytes \x01\x02";
  ASSERT_TRUE(
      port.write_all(std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size())));
  ASSERT_TRUE(port.flush());
  EXPECT_EQ(device_receives(command.size()), command);
}

// A long time-out that a wake cuts short: a wake given before the read, and
// one given from another thread while it may already wait.
TEST_F(SerialTest, AWakeEndsTheWaitForTheFirstByte) {
  SerialPort port = open_port(std::chrono::seconds(60));
  auto waker = SerialReadWaker::create();
  ASSERT_TRUE(waker) << waker.error();
  std::array<std::uint8_t, 512> buffer{};
  (*waker)->wake();
  auto kept = port.read(buffer, **waker);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, SerialIoKind::TimedOut);

  std::thread waking([&] { (*waker)->wake(); });
  auto woken = port.read(buffer, **waker);
  waking.join();
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().kind, SerialIoKind::TimedOut);

  device_sends("x");
  auto got = port.read(buffer, **waker);
  ASSERT_TRUE(got) << got.error().description;
  EXPECT_EQ(*got, 1U);
}

TEST_F(SerialTest, BytesWaitingBeforeTheOpenAreDropped) {
  device_sends("stale");
  SerialPort port = open_port();
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_FALSE(port.read(buffer));
}

TEST_F(SerialTest, ASecondOpenerFindsThePortBusy) {
  SerialPort first = open_port();
  auto second = SerialPort::open(name_, SerialSettings{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().category, SerialOpenError::Category::NoDevice);
}

TEST_F(SerialTest, AGoneDeviceIsNotFound) {
  SerialPort port = open_port();
  pty_.unplug();
  std::array<std::uint8_t, 16> buffer{};
  auto read = port.read(buffer);
  // The line hung up: either end of stream or the device-gone error.
  if (read) {
    EXPECT_EQ(*read, 0u);
  } else {
    EXPECT_EQ(read.error().kind, SerialIoKind::NotFound) << read.error().description;
  }
}

// Whether the terminal is in exclusive mode: root may open it and ask,
// anyone else is turned away with EBUSY.
int exclusive_flag(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? 1 : -1;
  int flag = -1;
  if (::ioctl(fd, TIOCGEXCL, &flag) != 0) flag = -1;
  ::close(fd);
  return flag;
}

TEST_F(SerialTest, ClosingLiftsTheExclusivityItSet) {
  {
    SerialPort port = open_port();
    EXPECT_EQ(exclusive_flag(name_), 1);
    // A refused second opener leaves the first one's exclusivity alone.
    EXPECT_FALSE(SerialPort::open(name_, SerialSettings{}));
    EXPECT_EQ(exclusive_flag(name_), 1);
  }
  // The terminal stays open here (as a simulator's does): without the reset
  // no one but root could open the port again.
  EXPECT_EQ(exclusive_flag(name_), 0);
  SerialPort again = open_port();
  SerialPort moved = std::move(again);
  EXPECT_EQ(exclusive_flag(name_), 1);
}

TEST(SerialDrain, WaitsForTheQueueAtMostTheTimeOut) {
  using namespace std::chrono_literals;
  // A stalled adapter: the queue never empties.
  auto stalled = posix::drain_output([] { return std::expected<int, int>(64); }, 20ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, SerialIoKind::TimedOut);
  EXPECT_EQ(stalled.error().description, "operation timed out");

  int left = 3;
  EXPECT_TRUE(posix::drain_output([&] { return std::expected<int, int>(left--); }, 10s));
  EXPECT_EQ(left, -1);
  // A driver that cannot report its queue counts as drained; a failure does not.
  EXPECT_TRUE(posix::drain_output([] { return std::expected<int, int>(std::unexpected(ENOTTY)); }, 10s));
  auto failed = posix::drain_output([] { return std::expected<int, int>(std::unexpected(EIO)); }, 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SerialIoKind::NotFound);
  EXPECT_EQ(failed.error().code, EIO);
}

TEST(SerialOpen, RefusesWhatIsNoPort) {
  auto missing = SerialPort::open("/dev/movra-no-such-port", SerialSettings{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, SerialOpenError::Category::Io);
  EXPECT_EQ(missing.error().kind, SerialIoKind::NotFound);
  EXPECT_EQ(missing.error().description, "No such file or directory (os error 2)");

  auto hang_up = SerialPort::open("/dev/null", SerialSettings{0, std::chrono::milliseconds(10)});
  ASSERT_FALSE(hang_up);
  EXPECT_EQ(hang_up.error().category, SerialOpenError::Category::InvalidInput);

  auto not_a_tty = SerialPort::open("/dev/null", SerialSettings{});
  ASSERT_FALSE(not_a_tty);
  EXPECT_EQ(not_a_tty.error().category, SerialOpenError::Category::InvalidInput);
}

}  // namespace
}  // namespace movra::platform
