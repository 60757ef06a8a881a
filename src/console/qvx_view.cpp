/*
 * Runs the start and stop sequences of the interfaces and shows their traffic and state. Posted
 * messages arrive in event(), which gives the start message to OnStartInterfaces and the others to
 * WindowProc; the main frame calls WindowProc directly to stop. The status timer doubles as the
 * mark of a running server: StartAll starts it near its end, StopInterfaces stops it first, and
 * OnStartInterfaces reads it to decide whether the start failed.
 */
#include "console/qvx_view.h"

#include <QApplication>
#include <QHeaderView>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>
#include <thread>

#include "console/console_text.h"
#include "console/main_window.h"
#include "console/message_box.h"
#include "console/qt_hooks.h"
#include "console/setup_merchant_parameters_dlg.h"
#include "console/wait_dialog.h"
#include "engine/transaction_queue.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/message_box.h"
#include "shared/settings_store.h"

namespace qvx {
namespace {

// Pause after the wait dialog comes up, so it is seen before the first step.
constexpr auto kStartPause = std::chrono::milliseconds(50);

// The result must fit 64 characters with its terminator, or strftime leaves the buffer's contents
// undefined. The longest format used here, the traffic line's stamp, gives 20.
std::string FormatNow(const char* format) {
  const std::tm now = platform::LocalTime(platform::Now());
  char text[64];
  std::strftime(text, sizeof(text), format, &now);
  return text;
}

void SetMainWindowTitle(const std::string& title) {
  if (QMainWindow* window = AppMainWindow()) window->setWindowTitle(ToQString(title));
}

}  // namespace

CQVXView::CQVXView(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(1);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  status_timer_.setInterval(kStatusPeriodMs);
  connect(&status_timer_, &QTimer::timeout, this,
          [this] { PostWindowMessageTo(this, WM_UPDATE_STATUS); });
}

CQVXView::~CQVXView() {
  // Taken out before anything is torn down, so other threads stop posting to this view. The
  // comparison leaves another view's registration alone.
  if (TrafficViewWindow() == this) SetTrafficViewWindow(nullptr);
  client_server_.reset();
}

void CQVXView::OnInitialUpdate() {
  setHeaderLabel("Internet Traffic");
  headerItem()->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
  header()->resizeSection(0, viewport()->width());
  SetTrafficViewWindow(this);
  // Queued instead of called, so the main window can be shown before the start sequence blocks the
  // thread.
  PostWindowMessageTo(this, WM_START_INTERFACES);
}

bool CQVXView::event(QEvent* event) {
  if (event->type() != WindowMessageEvent::EventType()) return QTreeWidget::event(event);
  const auto* message = static_cast<WindowMessageEvent*>(event);
  if (message->message() == WM_START_INTERFACES) {
    OnStartInterfaces();
  } else {
    WindowProc(message->message(), message->wparam(), message->lparam());
  }
  return true;
}

// A start message passed here directly falls to the default case and does nothing; only event()
// acts on it. The result is 0 for every message.
intptr_t CQVXView::WindowProc(uint32_t message, uintptr_t wparam, intptr_t) {
  switch (message) {
    case WM_UPDATE_STATUS:
      UpdateStatusTitle();
      break;
    case WM_STOP_INTERFACES:
      StopInterfaces();
      break;
    case WM_HOST_SENDING:
      // Any code other than the dial one is shown as IP.
      AddTrafficLine(wparam == kHostTrafficCodeDial
                         ? "Sending Auth Request (Dial) to Vellmark Data."
                         : "Sending Auth Request (IP) to Vellmark Data.");
      break;
    case WM_HOST_RECEIVED:
      AddTrafficLine(wparam == kHostTrafficCodeDial
                         ? "Auth Response Received (Dial) from Vellmark Data."
                         : "Auth Response Received (IP) from Vellmark Data.");
      break;
    case WM_SHOW_OFFLINE:
      ShowOfflineTitle();
      break;
    default:
      break;
  }
  return 0;
}

intptr_t CQVXView::OnStartInterfaces() {
  // Being queued, this is handled once events are next processed; the OFFLINE title then stands
  // until the first status tick of a successful start replaces it.
  PostWindowMessageTo(this, WM_SHOW_OFFLINE);
  if (CheckConfiguration()) {
    // The reversals owed stay: the reversal worker takes them up again as it starts.
    GetTransactionQueue().ClearExcept(TransactionType::kReversal);
    CWaitDialog wait;
    wait.Create(nullptr);
    {
      WaitCursor cursor;
      std::this_thread::sleep_for(kStartPause);
      StartAll(wait);
    }
    wait.DestroyWindow();
  }
  // The timer is idle both when the configuration was refused and when StartAll returned early, so
  // one test covers all failures.
  if (!IsStatusTimerActive()) emit StartFailed();
  return 0;
}

// Starts the reversal worker, the host interface, dial backup where the transport uses it, and the
// client server last, so clients can connect only once the parts behind it are up. A failure in
// one of the first three steps runs StopInterfaces to take down what is already running.
void CQVXView::StartAll(CWaitDialog& wait) {
  wait.SetText("Starting the Server Transaction Reversal Thread ...");
  if (!reverse_worker_.Start()) {
    ShowMessageBoxAndLog("Failed to Start Server Transaction Reversal Thread!");
    StopInterfaces();
    return;
  }

  wait.SetText("Starting the Main Worker ...");
  // Tries again for as long as the operator answers Yes. Without a screen the answer is No, so one
  // failed attempt ends the start.
  while (!host_interface_.Start()) {
    if (!AskYesNo("Retry?")) {
      StopInterfaces();
      return;
    }
  }

  const int transport = TextAsNumber(LiveParameter(kParamTransportMethod));
  // Under any other transport method the modem port is left untouched.
  if (transport == kTransportIpWithDialBackup || transport == kTransportDialOnly) {
    wait.SetText("Starting Dial Backup Support...");
    if (!dial_backup_server_.Start(TextAsNumber(LiveParameter(kParamModemComPort)))) {
      ShowMessageBoxAndLog(dial_backup_server_.GetLastErrorText());
      StopInterfaces();
      return;
    }
  }

  wait.SetText("Initializing Client TCP/IP Interface....");
  if (client_server_ == nullptr) {
    // The nothrow form gives nullptr when memory runs out, which the check below turns into a
    // message instead of an exception.
    client_server_.reset(new (std::nothrow) ClientServer);
    if (client_server_ == nullptr) {
      StopInterfaces();
      ShowMessageBoxAndLog("Failed to Allocate memory for TCP/IP Server!");
      return;
    }
  }

  const int result = client_server_->Start();
  if (result != 0) {
    // The port and the system's reason follow the fixed texts.
    const std::string cause = client_server_->GetLastErrorText();
    ShowMessageBox("Failed to start TCP/IP Server! " + cause);
    GetLogger().Log("Failed to initialize TCP/IP Server interface return code: %d. %s", result,
                    cause.c_str());
    return;
  }
  GetLogger().Log("TCP/IP Server initialized successfully.");
  // Started only after the client server is up, as OnStartInterfaces takes an active timer to mean
  // success.
  status_timer_.start();
  GetLogger().Log("Interfaces initialized successfully.");
}

// Also called on a partly started set: when the reversal worker fails to start, the host interface
// and dial backup are stopped without having been started, and there is no client server yet. Each
// Stop must therefore accept that state. New connections are refused first, so no client joins
// while the workers go down.
void CQVXView::StopInterfaces() {
  status_timer_.stop();
  CWaitDialog wait;
  wait.Create(nullptr);
  {
    WaitCursor cursor;
    wait.SetText("Stopping New Client Connections ...");
    // An error here is only reported; the rest of the sequence still runs.
    if (client_server_ != nullptr && client_server_->StopAccept() == 1) {
      ShowMessageBox("Error Stopping TCP/IP Accept thread!");
    }
    wait.SetText("Shutting down the Server Transaction Reversal Thread ...");
    reverse_worker_.Stop();
    wait.SetText("Shutting down Vellmark Data Interface ...");
    host_interface_.Stop();
    wait.SetText("Shutting down Dial Backup...");
    dial_backup_server_.Stop();
    wait.SetText("Shutting down Clients...");
    if (client_server_ != nullptr) {
      // The sessions see the flag at once and end; deleting the server then waits for their
      // threads to finish.
      client_server_->SetGoingOffline();
      client_server_->WaitUntilNoConnections(platform::kInfinite);
      // Leaves the pointer null, which makes the next StartAll build a new server and
      // UpdateStatusTitle do nothing.
      client_server_.reset();
    }
    GetLogger().Log("Interfaces Stopped.");
  }
  wait.DestroyWindow();
}

void CQVXView::UpdateStatusTitle() {
  // A status message queued before the stop can still arrive after it; the title is then left as
  // it is.
  if (client_server_ == nullptr) return;
  const std::string time = FormatNow("%H:%M:%S");
  const uint32_t requests = GetTransactionQueue().Count();
  const int sockets = client_server_->GetConnectionCount();
  const std::string product = kProductText + LiveParameter(kParamPartnerName) + " ";
  char title[256];
  // A long partner name is cut at 255 characters instead of overrunning the buffer; the time,
  // standing last, is lost first.
  std::snprintf(title, sizeof(title), "  %s #Requests-> %d    #Sockets-> %d     %s%s",
                product.c_str(), static_cast<int>(requests), sockets, time.c_str(), "");
  SetMainWindowTitle(title);
}

void CQVXView::ShowOfflineTitle() {
  SetMainWindowTitle(kProductText + LiveParameter(kParamPartnerName) + " OFFLINE       OFFLINE");
}

// Puts the newest line on top. Once the count passes kMaxTrafficLines the list is cut back to
// kTrimmedTrafficLines in one go, so trimming is not repeated for every new line. Removal is at
// the first index past those kept: if 3 were kept out of 5, index 3 would be taken twice, dropping
// the two oldest.
void CQVXView::AddTrafficLine(const std::string& text) {
  auto* item = new QTreeWidgetItem;
  item->setText(0, ToQString(FormatNow("[%m/%d/%y %H:%M:%S] ") + text));
  insertTopLevelItem(0, item);
  if (topLevelItemCount() <= kMaxTrafficLines) return;
  // Repainting is held back so that removing many lines redraws the list once.
  setUpdatesEnabled(false);
  while (topLevelItemCount() > kTrimmedTrafficLines) delete takeTopLevelItem(kTrimmedTrafficLines);
  setUpdatesEnabled(true);
}

void CQVXView::OnSetupMerchantParameters() {
  CSetupMerchantParametersDlg setup;
  const bool ok = setup.exec() == QDialog::Accepted;
  // Parameters reloaded in a cancelled dialog also need a restart, since the interfaces were
  // started with the earlier ones.
  if (ok || setup.ParametersReloaded()) {
    StopInterfaces();
    OnStartInterfaces();
  }
}

}  // namespace qvx
