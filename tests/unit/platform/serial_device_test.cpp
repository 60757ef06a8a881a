/*
 * Tests serial line settings and the device that uses them. BuildTermios is checked on plain
 * structures, without a device; TermiosSerialDevice is opened on a pseudo-terminal whose other end
 * the test reads and writes like an attached modem. The device is opened and then configured
 * before bytes are exchanged. In the waits, 0 is the index of the abort event, the only one in the
 * list.
 */
#include "platform/serial_device.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace qvx::platform {
namespace {

TEST(BuildTermiosTest, DialLineIs19200SevenEvenOneRawWithCtsFlow) {
  // The base has the unwanted flags set on purpose, so the checks below prove that BuildTermios
  // clears them and does not merely add its own.
  termios base{};
  base.c_iflag = ICRNL | IXON | INPCK | ISTRIP;
  base.c_oflag = OPOST | ONLCR;
  base.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  base.c_cflag = CS8 | PARODD | CSTOPB | B9600;
  termios built{};
  ASSERT_TRUE(BuildTermios({19200, SerialParity::kEven, 7, 1}, base, built));
  // The character size is a field of several bits: adding CS7 to the CS8 of the base without
  // clearing CSIZE first would leave CS8.
  EXPECT_EQ(built.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
  EXPECT_NE(built.c_cflag & PARENB, 0u);
  EXPECT_EQ(built.c_cflag & PARODD, 0u);
  EXPECT_EQ(built.c_cflag & CSTOPB, 0u);
  for (tcflag_t flag : {tcflag_t{CRTSCTS}, tcflag_t{CLOCAL}, tcflag_t{HUPCL}, tcflag_t{CREAD}}) {
    EXPECT_NE(built.c_cflag & flag, 0u);
  }
  EXPECT_EQ(cfgetispeed(&built), static_cast<speed_t>(B19200));
  EXPECT_EQ(cfgetospeed(&built), static_cast<speed_t>(B19200));
  // Raw: no line editing, echo, signals, translation, software flow or parity check on input.
  EXPECT_EQ(built.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(built.c_oflag & OPOST, 0u);
  EXPECT_EQ(built.c_iflag & (ICRNL | IXON | IXOFF | INPCK | ISTRIP), 0u);
  // With both at 0 a read returns at once with whatever is queued, possibly nothing; waiting is
  // left to WaitForInput.
  EXPECT_EQ(built.c_cc[VMIN], 0);
  EXPECT_EQ(built.c_cc[VTIME], 0);

  ASSERT_TRUE(BuildTermios({2400, SerialParity::kOdd, 8, 2}, base, built));
  EXPECT_EQ(built.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB),
            static_cast<tcflag_t>(CS8 | PARENB | PARODD | CSTOPB));
  ASSERT_TRUE(BuildTermios({115200, SerialParity::kNone, 8, 1}, base, built));
  EXPECT_EQ(built.c_cflag & PARENB, 0u);
  // An unsupported rate is refused, not rounded to a neighbour such as 19200.
  EXPECT_FALSE(BuildTermios({14400, SerialParity::kNone, 8, 1}, base, built));
}

// A pseudo-terminal: the device opens its server end, the test holds the other.
class TermiosDeviceTest : public ::testing::Test {
 protected:
  TermiosDeviceTest() {
    char name[128] = {};
    // openpty fills in the path of the slave end, which the device then opens by name.
    openpty(&master_, &slave_, name, nullptr, nullptr);
    path_ = name;
  }
  ~TermiosDeviceTest() override {
    if (master_ >= 0) close(master_);
    close(slave_);
  }

  // A test that closes an end early puts -1 back, so that the destructor does not close a number
  // that may have been reused.
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  Event abort_{Event::Mode::kManualReset};
};

TEST_F(TermiosDeviceTest, OpensATtyForItselfAlone) {
  TermiosSerialDevice device;
  ASSERT_TRUE(device.Open(path_));
  EXPECT_TRUE(device.Configure({19200, SerialParity::kNone, 8, 1}));
  TermiosSerialDevice other;
  EXPECT_FALSE(other.Open(path_));
  EXPECT_EQ(other.error(), EBUSY);
  EXPECT_TRUE(device.Close());
  // Close must give up the exclusive claim itself, because the fixture's slave_ still holds the
  // same terminal open.
  EXPECT_TRUE(other.Open(path_));

  testing::TempDir dir;
  testing::WriteFile(dir.File("plain"), "not a tty");
  TermiosSerialDevice file;
  EXPECT_FALSE(file.Open(dir.File("plain")));
  EXPECT_FALSE(file.Open(dir.File("missing")));
  // The error is that of the latest Open, the one for the missing file.
  EXPECT_EQ(file.error(), ENOENT);
}

TEST_F(TermiosDeviceTest, CarriesBytesAndWaitsForThemOrAnEvent) {
  TermiosSerialDevice device;
  ASSERT_TRUE(device.Open(path_));
  ASSERT_TRUE(device.Configure({19200, SerialParity::kNone, 8, 1}));
  char buffer[16];
  EXPECT_EQ(device.Read(buffer, sizeof buffer), 0) << "nothing has arrived";
  EXPECT_EQ(device.Write("ATZ\r", 4, 1000, {&abort_}), SerialWriteResult::kDone);
  char sent[4];
  ASSERT_EQ(read(master_, sent, sizeof sent), 4);
  EXPECT_EQ(std::string(sent, 4), "ATZ\r");

  ASSERT_EQ(write(master_, "OK", 2), 2);
  // No line end follows the two bytes. A terminal in line mode would hold them back and this
  // unlimited wait would hang, so it relies on Configure having made the line raw.
  EXPECT_EQ(device.WaitForInput({&abort_}, kInfinite), kSerialInputReady);
  SerialStatus status;
  ASSERT_TRUE(device.GetStatus(status));
  EXPECT_EQ(status.input_queued, 2);
  EXPECT_EQ(device.Read(buffer, sizeof buffer), 2);
  EXPECT_EQ(device.WaitForInput({&abort_}, 10), kWaitTimeout);
  // The event is manual-reset and stays set for all the calls that follow.
  abort_.Set();
  EXPECT_EQ(device.WaitForInput({&abort_}, kInfinite), 0);
  // The current lines are passed as the state to compare with, so only the event can end this
  // wait.
  EXPECT_EQ(device.WaitForLineChange({&abort_}, device.GetModemLines(), kInfinite), 0);
  EXPECT_EQ(device.Write("x", 1, 1000, {&abort_}), SerialWriteResult::kDone)
      << "a write that fits at once is done before it looks at the events";
}

TEST_F(TermiosDeviceTest, AHungUpLineWaitsOnlyForTheEvents) {
  TermiosSerialDevice device;
  ASSERT_TRUE(device.Open(path_));
  close(slave_);
  slave_ = -1;
  close(master_);
  master_ = -1;
  // A hung-up terminal polls as ready all the time; the wait must not take that for input and has
  // to last its 30 ms.
  EXPECT_EQ(device.WaitForInput({&abort_}, 30), kWaitTimeout);
  // A pty reports no modem lines: they read as off and never change.
  EXPECT_EQ(device.GetModemLines(), ModemLines{});
  EXPECT_EQ(device.WaitForLineChange({&abort_}, ModemLines{}, 30), kWaitTimeout);
}

}  // namespace
}  // namespace qvx::platform
