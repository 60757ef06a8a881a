/*
 * Exercises ComPort against a simulated serial line on which the test plays the modem: it sets the
 * status lines, sends bytes and reads what the port transmitted. The fixture points the global
 * dial device setting at that line and hands the port an abort event before the first Open, then
 * puts the globals back at the end. Calls that block until the modem reacts are paired with a
 * second thread that changes the lines, answers or sets the abort.
 */
#include "link/com_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "shared/logger.h"
#include "shared/settings.h"
#include "support/log_and_clock.h"
#include "support/modem_line_device.h"
#include "support/pty_line.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using platform::ModemLines;
using testing::WaitUntil;

// The fields are positional: DSR, CTS and carrier come first, in that order, so the two constants
// differ only in carrier.
constexpr ModemLines kReady{true, true, false, false};
constexpr ModemLines kConnected{true, true, true, false};

class ComPortTest : public ::testing::Test {
 protected:
  ComPortTest() : cwd_(dir_.path()), line_(dir_.path()) {
    MakeLogFolder();
    saved_settings_ = CurrentSettings();
    Settings settings = saved_settings_;
    settings.dial_device_pattern = line_.device_pattern();
    InstallSettings(settings);
    testing::UseModemLineDevice(line_.channel_path());
    // The port keeps a pointer, so abort_ is declared ahead of port_ and is destroyed after it.
    // The event is manual-reset: once set it ends later waits as well, which is why the tests set
    // it last.
    port_.SetAbortEvent(&abort_);
  }

  ~ComPortTest() override {
    // Closed first, while the simulated line and the settings it was opened with are still in
    // place.
    port_.Close();
    testing::UseModemLineDevice("");
    // These times are static to ComPort and would carry over into the next test.
    ComPort::SetHangUpTimesForTesting(0, 0);
    InstallSettings(saved_settings_);
  }

  bool OpenPort() { return port_.Open(1, 19200, 'E', '7', '1'); }

  // Opens the port with the lines `lines`.
  void OpenWith(const ModemLines& lines) {
    line_.SetLines(lines);
    // A fatal assertion in a helper returns only from the helper; the calling test goes on.
    ASSERT_TRUE(OpenPort());
  }

  // Members are built in declaration order: dir_ must precede cwd_ and line_, which take its path.
  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cwd_;
  testing::PtyLine line_;
  Settings saved_settings_;
  platform::Event abort_{platform::Event::Mode::kManualReset};
  ComPort port_;
};

struct OpenCase {
  int port;
  int baud;
  char parity;
  char data_bits;
  char stop_bits;
  bool opens;
};

// Each refused row differs from the accepted first row in a single value, so a wrong result points
// at the check for that value.
TEST_F(ComPortTest, OpenTakesOnlyThePortsLineSettings) {
  const OpenCase cases[] = {
      {1, 19200, 'E', '7', '1', true},  {1, 2400, 'e', '8', '2', true},
      {1, 115200, 'n', '8', '1', true}, {1, 300, 'O', '7', '1', true},
      {0, 19200, 'E', '7', '1', false}, {256, 19200, 'E', '7', '1', false},
      {2, 19200, 'E', '7', '1', false},  // no such device
      {1, 4800, 'E', '7', '1', false},  {1, 19200, 'X', '7', '1', false},
      {1, 19200, 'E', '6', '1', false}, {1, 19200, 'E', '7', '3', false},
  };
  for (const OpenCase& c : cases) {
    EXPECT_EQ(port_.Open(c.port, c.baud, c.parity, c.data_bits, c.stop_bits), c.opens)
        << c.port << " " << c.baud << " " << c.parity << c.data_bits << c.stop_bits;
    EXPECT_EQ(port_.IsOpen(), c.opens);
    EXPECT_TRUE(port_.Close());
    EXPECT_FALSE(port_.IsOpen());
  }
  EXPECT_TRUE(port_.Close()) << "closing a closed port";
}

TEST_F(ComPortTest, PortsOutOfRangeTouchNoDevice) {
  // Counts factory calls; zero shows that the number is checked before a device is made.
  int made = 0;
  ComPort::SetDeviceFactoryForTesting([&made] {
    ++made;
    return std::make_unique<platform::TermiosSerialDevice>();
  });
  EXPECT_FALSE(port_.Open(0, 19200, 'E', '7', '1'));
  EXPECT_FALSE(port_.Open(256, 19200, 'E', '7', '1'));
  EXPECT_EQ(made, 0);
}

TEST_F(ComPortTest, AnOpenPortIsNotSharedAndOpensAgainAfterClosing) {
  ASSERT_TRUE(OpenPort());
  ComPort other;
  EXPECT_FALSE(other.Open(1, 19200, 'E', '7', '1'));
  ASSERT_TRUE(port_.Close());
  EXPECT_TRUE(other.Open(1, 19200, 'E', '7', '1'));
}

TEST_F(ComPortTest, StatusLinesFollowTheModemAndReadOffWhenClosed) {
  OpenWith({true, false, true, false});
  EXPECT_TRUE(port_.IsDsrOn());
  EXPECT_FALSE(port_.IsCtsOn());
  EXPECT_TRUE(port_.IsCarrierOn());
  line_.SetLines({false, true, false, false});
  // The change made at the far end may reach the port with a delay, so it is polled rather than
  // read once.
  EXPECT_TRUE(WaitUntil([&] { return !port_.IsDsrOn() && port_.IsCtsOn(); }));
  EXPECT_FALSE(port_.IsCarrierOn());
  port_.Close();
  // The modem raises its lines after the close, so an "off" reading can come only from the port
  // being closed.
  line_.SetLines(kConnected);
  EXPECT_FALSE(port_.IsDsrOn());
  EXPECT_FALSE(port_.IsCarrierOn());
}

TEST_F(ComPortTest, WritesAreCutToOneLessThanTheTransmitBuffer) {
  ASSERT_TRUE(OpenPort());
  // Only a count above 4096 is cut: 5000 sends 4095 bytes, while 4096 goes out whole. The cut is
  // not reported, as the result is still kComDone.
  for (auto [count, sent] : {std::pair<size_t, size_t>{5000, 4095}, {4096, 4096}, {10, 10}}) {
    std::string bytes(count, 'x');
    EXPECT_EQ(port_.Write(bytes.data(), bytes.size(), 5000), kComDone);
    // Asking for one byte more than expected makes a surplus byte show up in the size.
    EXPECT_EQ(line_.Receive(sent + 1, 200).size(), sent) << count;
  }
  EXPECT_EQ(port_.WriteText("", 5000), kComDone);
}

TEST_F(ComPortTest, AWriteThatCannotLeaveTimesOutAndIsLogged) {
  ASSERT_TRUE(OpenPort());
  // Nobody reads the far end, so its buffer fills up.
  std::string bytes(4096, 'x');
  ComResult result = kComDone;
  // The bound of 1000 writes, about 4 MB, ends the loop even if no write ever times out.
  for (int i = 0; i < 1000 && result == kComDone; ++i) result = port_.Write(bytes.data(), 4096, 50);
  EXPECT_EQ(result, kComTimeout);
  EXPECT_NE(
      testing::FlushedLog().find("TIMED OUT! on TRANSMIT!! [COMSTAT [cbInQue = 0,cbOutQue = "),
      std::string::npos);
}

TEST_F(ComPortTest, ReadLineTakesTheFirstNonEmptyLine) {
  ASSERT_TRUE(OpenPort());
  // The leading CR LF forms an empty line, which ReadLine skips.
  line_.Send("\r\nCONNECT 19200\r\nNO CARRIER\r\n");
  std::string line;
  EXPECT_EQ(port_.ReadLine(5000, line), kComDone);
  EXPECT_EQ(line, "CONNECT 19200");
  // The rest of that read was dropped.
  EXPECT_EQ(port_.ReadLine(50, line), kComTimeout);
  line_.Send("PART");
  // Text without a line end is not handed out, so the wait runs to its limit.
  EXPECT_EQ(port_.ReadLine(50, line), kComTimeout);
  abort_.Set();
  line_.Send("\r\nOK\r\n");
  // The abort was set before the bytes were sent, and it wins over a complete line that is
  // waiting.
  EXPECT_EQ(port_.ReadLine(5000, line), kComAborted);
}

TEST_F(ComPortTest, ReadResponseTakesOkInWordsOrDigits) {
  ASSERT_TRUE(OpenPort());
  for (const char* answer : {"\r\nOK\r\n", "0\r"}) {
    line_.Send(answer);
    EXPECT_EQ(port_.ReadResponse(5000), kComDone) << answer;
  }
  line_.Send("\r\nERROR\r\n");
  // ERROR does not end the wait; ReadResponse goes on looking for OK until the time is up.
  EXPECT_EQ(port_.ReadResponse(50), kComTimeout);
  std::thread aborter([this] { abort_.Set(); });
  EXPECT_EQ(port_.ReadResponse(20000), kComAborted);
  aborter.join();
}

TEST_F(ComPortTest, SendCommandDropsWhatArrivedBeforeTheClosingCr) {
  ASSERT_TRUE(OpenPort());
  line_.Send("ATX");  // the modem's echo
  // The echo must be in the input queue before the command starts, or it could arrive after the
  // drop and be counted below.
  ASSERT_TRUE(WaitUntil([&] { return port_.BytesWaiting() == 3; }));
  EXPECT_EQ(port_.SendCommand("ATX", true), kComDone);
  EXPECT_EQ(line_.Receive(4), "ATX\r");
  EXPECT_EQ(port_.BytesWaiting(), 0);
  line_.Send("noise");
  ASSERT_TRUE(WaitUntil([&] { return port_.BytesWaiting() == 5; }));
  // With false the command goes out without a closing CR, but the waiting input is dropped all the
  // same.
  EXPECT_EQ(port_.SendCommand("+++", false), kComDone);
  EXPECT_EQ(line_.Receive(3), "+++");
  EXPECT_EQ(port_.BytesWaiting(), 0);
}

TEST_F(ComPortTest, WaitForCarrierEndsWhenCarrierComesOrOnTheAbort) {
  OpenWith(kReady);
  EXPECT_FALSE(port_.WaitForCarrier(20));
  std::thread modem([this] { line_.SetLines(kConnected); });
  EXPECT_TRUE(port_.WaitForCarrier(20000));
  modem.join();
  line_.SetLines(kReady);
  // Carrier must read off first, or the next wait could succeed at once instead of reaching the
  // abort.
  ASSERT_TRUE(WaitUntil([&] { return !port_.IsCarrierOn(); }));
  std::thread aborter([this] { abort_.Set(); });
  EXPECT_FALSE(port_.WaitForCarrier(20000));
  aborter.join();
}

TEST_F(ComPortTest, HangUpByDtrAnswersInWordsOrDigits) {
  for (const char* answer : {"\r\nOK\r\n", "0\r"}) {
    OpenWith(kConnected);
    // The count runs on across both rounds, so the modem thread looks for an increase over this
    // value, taken before HangUp can drop DTR.
    int drops = line_.dtr_drops();
    std::thread modem([this, answer, drops] {
      if (WaitUntil([&] { return line_.dtr_drops() > drops; })) {
        line_.SetLines(kReady);
        line_.Send(answer);
      }
    });
    EXPECT_TRUE(port_.HangUp()) << answer;
    modem.join();
    EXPECT_TRUE(WaitUntil([&] { return line_.dtr(); })) << "DTR is raised again";
    EXPECT_EQ(line_.Receive(1, 50), "") << "no escape to command mode";
    port_.Close();
  }
}

TEST_F(ComPortTest, ModemThatIgnoresDtrIsHungUpByCommand) {
  ComPort::SetHangUpTimesForTesting(20, 2000);
  OpenWith(kConnected);
  std::thread modem([this] {
    // The escape "+++" and "ATH0" with its CR make 3 + 5 = 8 bytes.
    if (line_.Receive(8, 10000) == "+++ATH0\r") {
      line_.SetLines(kReady);
      line_.Send("0\r");
    }
  });
  EXPECT_TRUE(port_.HangUp());
  modem.join();
  // DTR is tried once, before the escape, and not again after the command.
  EXPECT_EQ(line_.dtr_drops(), 1);
}

TEST_F(ComPortTest, AbortDuringTheGuardTimeEndsTheHangUp) {
  OpenWith(kConnected);
  // The DTR drop changes nothing; once DTR is up again the guard time runs.
  std::thread aborter([this] {
    if (WaitUntil([&] { return line_.dtr_drops() == 1 && line_.dtr(); })) abort_.Set();
  });
  EXPECT_FALSE(port_.HangUp());
  aborter.join();
  EXPECT_EQ(line_.Receive(1, 50), "") << "no escape was sent";
}

TEST(ComPortStatusTextTest, NamesTheQueuesAndHolds) {
  platform::SerialStatus status;
  status.input_queued = 3;
  status.output_queued = 4095;
  status.cts_hold = true;
  EXPECT_EQ(ComPortStatusText(status),
            "COMSTAT [cbInQue = 3,cbOutQue = 4095, ctsHold = 1,DsrHold = 0]");
}

}  // namespace
}  // namespace qvx
