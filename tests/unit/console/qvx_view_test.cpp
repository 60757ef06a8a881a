/*
 * Drives the console's view through its start and stop sequences inside the test process, with the
 * real queue, reversal worker and client server behind it. The fixture shows a main frame,
 * installs the message pump, and collects wait dialog steps and start failures; the tests compare
 * these with the messages, the title and the log. The transaction queue, settings, parameters,
 * clock and worker interval are shared by the whole process, so tests that change them set them up
 * first or put them back.
 */
#include "console/qvx_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <regex>
#include <thread>

#include "console/main_frame.h"
#include "console/message_box.h"
#include "console/qt_hooks.h"
#include "console/wait_dialog.h"
#include "console_test_support.h"
#include "engine/reversal_worker.h"
#include "engine/transaction_queue.h"
#include "link/com_port.h"
#include "platform/clock.h"
#include "platform/link_events.h"
#include "platform/message_pump.h"
#include "platform/window_message_sink.h"
#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "support/dial_peer.h"
#include "support/listener.h"
#include "support/log_and_clock.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

// Counts the wait dialogs that were shown and records the step texts they were given, in order.
class WaitDialogWatcher : public QObject {
 public:
  // A filter on the application object sees the events of every widget, so the dialogs need not be
  // known beforehand. The observer holds this object's address, which is why the destructor has to
  // take it out again.
  WaitDialogWatcher() {
    QApplication::instance()->installEventFilter(this);
    CWaitDialog::SetTextObserverForTesting(
        [this](const std::string& text) { steps.push_back(text); });
  }
  ~WaitDialogWatcher() override {
    CWaitDialog::SetTextObserverForTesting(nullptr);
    QApplication::instance()->removeEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The cast gives null for other kinds of object. Returning false lets the event go on to its
    // receiver, so watching changes nothing.
    if (event->type() == QEvent::Show && qobject_cast<CWaitDialog*>(watched) != nullptr) ++shown;
    return false;
  }

  int shown = 0;
  std::vector<std::string> steps;
};

class QVXViewTest : public testing::ConsoleTest {
 protected:
  // The pump is there before a test starts anything, so waits during a start or stop keep the
  // window's events going. It is process-wide, hence the reset in the destructor.
  QVXViewTest() {
    InstallMessagePump();
    frame_.show();
    QObject::connect(&view(), &CQVXView::StartFailed, [this] { ++start_failures_; });
  }
  ~QVXViewTest() override { platform::SetMessagePump(nullptr); }

  CQVXView& view() { return *frame_.GetActiveView(); }
  std::string Title() { return frame_.windowTitle().toStdString(); }

  // Reads from the top of the list, where the view puts the newest line.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (int i = 0; i < view().topLevelItemCount(); ++i) {
      lines.push_back(view().topLevelItem(i)->text(0).toStdString());
    }
    return lines;
  }

  static void AddRecord(TransactionQueue& queue) {
    Transaction record;
    queue.Add(record);
  }

  // Declared before the watcher, so the watcher goes first and no longer listens when the frame is
  // destroyed.
  CMainFrame frame_;
  WaitDialogWatcher waits_;
  int start_failures_ = 0;
};

// 17 December 2026, 09:15:02 local time.
platform::WallTime PinnedTime() { return qvx::testing::LocalWallTime(2026, 12, 17, 9, 15, 2); }

TEST_F(QVXViewTest, RefusedConfigurationStartsNothingAndShowsTheOfflineTitle) {
  SetParameters({});
  GetTransactionQueue().Clear();
  AddRecord(GetTransactionQueue());
  view().OnStartInterfaces();
  QCoreApplication::processEvents();
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].rfind("Configuration not Set! - Use Setup | Merchant Parameters", 0), 0u)
      << Messages()[0];
  EXPECT_EQ(Title(), "Zentrix XML 5.0   OFFLINE       OFFLINE");
  EXPECT_EQ(waits_.shown, 0);
  // The refused start left the queue alone. In the next test, a start that goes ahead empties it.
  EXPECT_EQ(GetTransactionQueue().Count(), 1u);
  EXPECT_FALSE(view().HasClientServer());
  EXPECT_EQ(start_failures_, 1);
  GetTransactionQueue().Clear();
}

TEST_F(QVXViewTest, FullStartReachesTheStatusTitleAndStopUndoesIt) {
  SetUsableParameters({{kParamPartnerName, "Corner Deli"}});
  AddRecord(GetTransactionQueue());
  view().OnStartInterfaces();
  // The text after the check is evaluated only on failure, so front is not called on an empty
  // list.
  EXPECT_TRUE(Messages().empty()) << Messages().front();
  EXPECT_EQ(GetTransactionQueue().Count(), 0u);
  EXPECT_EQ(waits_.shown, 1);
  EXPECT_TRUE(frame_.isEnabled());
  ASSERT_TRUE(view().HasClientServer());
  EXPECT_TRUE(view().IsStatusTimerActive());
  EXPECT_EQ(start_failures_, 0);
  std::vector<std::string> steps = {"Starting the Server Transaction Reversal Thread ...",
                                    "Starting the Main Worker ...",
                                    "Initializing Client TCP/IP Interface...."};
  EXPECT_EQ(waits_.steps, steps);
  const std::string log = Log();
  EXPECT_NE(log.find("TCP/IP Server initialized successfully."), std::string::npos);
  EXPECT_NE(log.find("Interfaces initialized successfully."), std::string::npos);

  AddRecord(GetTransactionQueue());
  // Sent by hand instead of waiting for the status timer. The title shows the one queued record;
  // the time of day varies, so it is matched by pattern.
  view().WindowProc(WM_UPDATE_STATUS, 0, 0);
  EXPECT_TRUE(std::regex_match(
      Title(), std::regex("  Zentrix XML 5\\.0 Corner Deli  #Requests-> 1    #Sockets-> 0     "
                          "\\d\\d:\\d\\d:\\d\\d")))
      << Title();

  view().StopInterfaces();
  EXPECT_FALSE(view().HasClientServer());
  EXPECT_FALSE(view().IsStatusTimerActive());
  EXPECT_NE(Log().find("Interfaces Stopped."), std::string::npos);
  // The watcher still holds the three steps of the start, so the stop's five are added behind them
  // before comparing.
  steps.insert(steps.end(), {"Stopping New Client Connections ...",
                             "Shutting down the Server Transaction Reversal Thread ...",
                             "Shutting down Vellmark Data Interface ...",
                             "Shutting down Dial Backup...", "Shutting down Clients..."});
  EXPECT_EQ(waits_.steps, steps);
  const std::string title = Title();
  // A status message may still be under way when the interfaces stop. It must not replace the
  // title that the stop has set.
  view().WindowProc(WM_UPDATE_STATUS, 0, 0);
  EXPECT_EQ(Title(), title);
  GetTransactionQueue().Clear();
}

TEST_F(QVXViewTest, AStartKeepsTheReversalsOwedAndDropsTheTerminalsRecords) {
  SetUsableParameters({});
  GetTransactionQueue().Clear();
  AddRecord(GetTransactionQueue());
  // A reversal that the link answered after the last stop had ended the reversal worker.
  Transaction reversal;
  reversal.Type = TransactionType::kReversal;
  // With one attempt made and its response ready, the worker has only to finish the record, and
  // the log names attempt 1.
  reversal.ReversalAttempts = 1;
  reversal.State = ProcessingState::kResponseReady;
  GetTransactionQueue().Add(reversal);
  view().OnStartInterfaces();
  ASSERT_TRUE(view().HasClientServer());
  // Two records went in. The start drops the plain one, the worker completes the reversal, and
  // only both together bring the count to 0.
  EXPECT_TRUE(testing::WaitUntil([] { return GetTransactionQueue().Count() == 0; }));
  EXPECT_NE(Log().find("Completed Reversal (on Attempt# 1)"), std::string::npos);
  view().StopInterfaces();
}

TEST_F(QVXViewTest, StopWithNoTerminalConnectedDoesNotSitOutTheDrainTime) {
  SetUsableParameters({});
  view().OnStartInterfaces();
  ASSERT_TRUE(view().HasClientServer());
  // With no terminal there is nothing to drain: the stop ends well within the five seconds that
  // bound the drain.
  const auto start = std::chrono::steady_clock::now();
  view().StopInterfaces();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(view().HasClientServer());
}

TEST_F(QVXViewTest, HostInterfaceThatCannotStartAsksRetryAndNoStopsEverything) {
  // The N makes the start connect to the processor, and the failure of that connection brings up
  // the question.
  SetUsableParameters({{kParamNoConnectOnStartup, "N"}});
  // A short interval lets the worker make a pass while the question is up. The 0 at the end takes
  // the override away.
  ReverseWorker::SetPassIntervalForTesting(1);
  bool worker_ran = false;
  int asked = 0;
  SetQuestionFunction([&](const std::string& text) {
    // While the question is up the reversal worker runs: it takes a queued reversal.
    GetReversalIntake().Clear();
    // The intake was emptied just before, so its count returns to 0 only when the worker has taken
    // this reversal.
    Transaction unanswered;
    AddReversal(unanswered, "Reversible Transaction.");
    worker_ran = testing::WaitUntil([] { return GetReversalIntake().Count() == 0; });
    EXPECT_EQ(text, "Retry?");
    // The first call makes asked 1 and answers yes, the second makes it 2 and answers no. That
    // gives one retry, two questions and two failure messages.
    return ++asked == 1;
  });
  view().OnStartInterfaces();
  QCoreApplication::processEvents();

  EXPECT_TRUE(worker_ran);
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(Messages().size(), 2u);
  EXPECT_EQ(Messages()[0].rfind("Failed to Connect to Vellmark! ", 0), 0u) << Messages()[0];
  EXPECT_FALSE(view().HasClientServer());
  EXPECT_TRUE(platform::HostShutdownEvent().IsSet());
  EXPECT_EQ(Title(), "Zentrix XML 5.0   OFFLINE       OFFLINE");
  EXPECT_NE(Log().find("Interfaces Stopped."), std::string::npos);
  EXPECT_EQ(waits_.shown, 2);
  EXPECT_TRUE(frame_.isEnabled());
  EXPECT_EQ(start_failures_, 1);
  // Answering no has to end the worker too, although it had started before the connection failed.
  EXPECT_FALSE(view().IsReversalWorkerRunning());
  GetTransactionQueue().Clear();
  ReverseWorker::SetPassIntervalForTesting(0);
}

TEST_F(QVXViewTest, DialBackupRunsForTheTransportMethodsThatUseIt) {
  testing::DialPeer modem(dir_.File("dial"));
  ASSERT_EQ(modem.port(), 1);
  for (const char* method : {"1", "2", "0", "x"}) {
    SetUsableParameters({{kParamTransportMethod, method}, {kParamModemComPort, "1"}});
    // The watcher collects over the whole test, so each method begins with an empty list. The
    // stop's steps of the previous round would otherwise come first.
    waits_.steps.clear();
    view().OnStartInterfaces();
    EXPECT_TRUE(Messages().empty()) << method << ": " << Messages().front();
    EXPECT_TRUE(view().HasClientServer()) << method;
    // Compares the text and not the pointers. Methods 1 and 2 add the dial step; 0 and the unknown
    // x leave it out.
    bool dial = method == std::string("1") || method == std::string("2");
    std::vector<std::string> steps = {"Starting the Server Transaction Reversal Thread ...",
                                      "Starting the Main Worker ..."};
    if (dial) steps.push_back("Starting Dial Backup Support...");
    steps.push_back("Initializing Client TCP/IP Interface....");
    EXPECT_EQ(waits_.steps, steps) << method;
    view().StopInterfaces();
  }
  // The stop sequence closed the port.
  ComPort port;
  // Opening the port here shows that the last stop left it free.
  EXPECT_TRUE(port.Open(1, 19200, 'E', '7', '1'));
}

struct DialStartCase {
  const char* name;
  std::vector<std::string> control;
  const char* com_port;
  const char* text;
};

TEST_F(QVXViewTest, DialBackupThatCannotStartSaysWhyAndStopsEverything) {
  testing::DialPeer modem(dir_.File("dial"));
  // The peer serves port 1 only, so port 2 stands for a missing device. The other two cases open
  // port 1 with one control line off, DSR or CTS.
  const DialStartCase cases[] = {
      {"no device", {}, "2", "Could not Open Com Port 2."},
      {"DSR off",
       {"dsr=0"},
       "1",
       "DSR found Inactive on Com Port 1.\r\nMake Sure Quintor Device is Connected and Powered."},
      {"CTS off",
       {"cts=0"},
       "1",
       "CTS found Inactive on Com Port 1.\r\nYou may have a defective COM Port.\r\nIf you are "
       "emulating a COM Port,(USB to Serial Converter or equivalent)\r\nthe emulation may not "
       "fully support Flow Control.\r\nFlow Control is required.\r\n"},
  };
  for (const DialStartCase& c : cases) {
    modem.SetControl(c.control);
    SetUsableParameters({{kParamTransportMethod, "2"}, {kParamModemComPort, c.com_port}});
    const size_t before = Messages().size();
    view().OnStartInterfaces();
    QCoreApplication::processEvents();
    ASSERT_EQ(Messages().size(), before + 1) << c.name;
    EXPECT_EQ(Messages().back(), c.text) << c.name;
    // Takes the text up to the first carriage return. The first case has none, so find gives npos
    // and substr keeps the whole text.
    const std::string first_line = std::string(c.text).substr(0, std::string(c.text).find('\r'));
    EXPECT_NE(Log().find(first_line), std::string::npos) << c.name;
    EXPECT_FALSE(view().HasClientServer()) << c.name;
    EXPECT_TRUE(platform::HostShutdownEvent().IsSet()) << c.name;
    // This is the final step of a stop, so finding it last shows that the sequence ran to its end.
    EXPECT_EQ(waits_.steps.back(), "Shutting down Clients...")
        << c.name << ": the stop sequence ran";
    EXPECT_EQ(Title(), "Zentrix XML 5.0   OFFLINE       OFFLINE");
  }
}

TEST_F(QVXViewTest, ClientPortInUseIsNamedWithItsReasonAndLeavesThePartlyRunningState) {
  testing::Listener rival;
  // Settings are process-wide, so the original set is kept and installed again at the end.
  const Settings saved = CurrentSettings();
  Settings settings = saved;
  settings.client_port = rival.port();
  InstallSettings(settings);
  SetUsableParameters();
  view().OnStartInterfaces();
  const std::string cause = "Port " + std::to_string(rival.port()) + ": Address already in use";
  EXPECT_EQ(Messages(), std::vector<std::string>{"Failed to start TCP/IP Server! " + cause});
  EXPECT_NE(Log().find("Failed to initialize TCP/IP Server interface return code: 3. " + cause),
            std::string::npos);
  // Unlike a failed processor connection, a client port in use does not undo the start: the client
  // server object stays while the status timer is off, and the test has to stop the interfaces
  // itself.
  EXPECT_TRUE(view().HasClientServer());
  EXPECT_FALSE(view().IsStatusTimerActive());
  EXPECT_EQ(start_failures_, 1);
  view().StopInterfaces();
  InstallSettings(saved);
}

TEST_F(QVXViewTest, StopWithoutClientServerStillStopsAndLogs) {
  view().StopInterfaces();
  EXPECT_TRUE(platform::HostShutdownEvent().IsSet());
  EXPECT_NE(Log().find("Interfaces Stopped."), std::string::npos);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(QVXViewTest, TrafficListIsCutBackToTheNewest25AfterThe51stLine) {
  // A fixed time makes the stamp in front of each line predictable, so whole lines can be
  // compared.
  platform::SetClockForTesting(PinnedTime);
  for (int i = 1; i <= 50; ++i) view().AddTrafficLine("line " + std::to_string(i));
  EXPECT_EQ(Lines().size(), 50u);
  EXPECT_EQ(Lines().front(), "[12/17/26 09:15:02] line 50");
  view().AddTrafficLine("line 51");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines.front(), "[12/17/26 09:15:02] line 51");
  EXPECT_EQ(lines.back(), "[12/17/26 09:15:02] line 27");
  platform::SetClockForTesting(nullptr);
}

TEST_F(QVXViewTest, TrafficMessagesFromWorkerThreadsBecomeLines) {
  SetTrafficViewWindow(&view());
  std::thread worker([] {
    platform::PostWindowMessage(WM_HOST_SENDING, 7);
    platform::PostWindowMessage(WM_HOST_RECEIVED, 2);
    platform::PostWindowMessage(WM_HOST_RECEIVED, 22);
    platform::PostWindowMessage(WM_HOST_SENDING, 20);
    platform::PostWindowMessage(WM_HOST_RECEIVED, 20);
  });
  worker.join();
  QCoreApplication::processEvents();
  // Set back before the checks, so that the hook does not outlive the view even if an ASSERT
  // leaves the test.
  SetTrafficViewWindow(nullptr);
  // In reverse order of posting, as the newest line is on top. The value 20 gives the Dial texts,
  // while 7, 2 and 22 give the IP ones.
  const char* expected[] = {
      "Auth Response Received (Dial) from Vellmark Data.",
      "Sending Auth Request (Dial) to Vellmark Data.",
      "Auth Response Received (IP) from Vellmark Data.",
      "Auth Response Received (IP) from Vellmark Data.",
      "Sending Auth Request (IP) to Vellmark Data.",
  };
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(
        lines[i], std::regex("\\[\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] (.*)")));
    EXPECT_EQ(lines[i].substr(lines[i].find("] ") + 2), expected[i]);
  }
}

TEST_F(QVXViewTest, SetupDialogRestartsAfterOkOrALoadButNotAfterEscape) {
  SetParameters({});
  struct Case {
    bool load;
    bool ok;
    bool restarts;
  };
  // A load counts even when the dialog is then left with Escape; Escape alone changes nothing and
  // starts nothing.
  const Case cases[] = {{false, false, false}, {false, true, true}, {true, false, true}};
  for (const Case& c : cases) {
    // Queued before the dialog opens, because the call below blocks until the dialog closes. The
    // timer fires in the dialog's own event loop and presses the buttons from there, so the
    // references it captured are still valid.
    QTimer::singleShot(0, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      ASSERT_NE(dialog, nullptr);
      // The buttons are found by their object names, 1038 for the load and 1 for OK.
      if (c.load) dialog->findChild<QPushButton*>("1038")->click();
      if (c.ok) {
        dialog->findChild<QPushButton*>("1")->click();
      } else {
        static_cast<QDialog*>(dialog)->reject();
      }
    });
    const size_t before = Messages().size();
    view().OnSetupMerchantParameters();
    QCoreApplication::processEvents();
    // A restart runs the start sequence, which refuses the default set with its message.
    EXPECT_EQ(Messages().size(), before + (c.restarts ? 1 : 0)) << c.load << c.ok;
  }
}

}  // namespace
}  // namespace qvx
