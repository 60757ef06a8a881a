// CQVXView: the traffic view in the main window. It lists the newest traffic lines under
// "Internet Traffic", keeps the main window's title current with the counts of requests and
// connections, and owns the interfaces (reversal worker, host interface, dial backup server,
// client server), which it alone starts and stops, always in the same order and behind a wait
// dialog. User-interface thread only; other threads reach it through posted window messages.
#pragma once

#include <QTimer>
#include <QTreeWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/reversal_worker.h"
#include "link/dial_backup_server.h"
#include "link/host_interface.h"
#include "server/client_server.h"

namespace qvx {

class CWaitDialog;

class CQVXView : public QTreeWidget {
  Q_OBJECT

 public:
  // The list never holds more than kMaxTrafficLines; the line after that cuts it back to the
  // newest kTrimmedTrafficLines.
  static constexpr int kMaxTrafficLines = 50;
  static constexpr int kTrimmedTrafficLines = 25;
  static constexpr int kStatusPeriodMs = 500;

  explicit CQVXView(QWidget* parent = nullptr);
  // Deletes the client server, then the dial backup server, the host interface and the reversal
  // worker stop.
  ~CQVXView() override;

  // First update: the column, the traffic view window, and the posted WM_START_INTERFACES.
  void OnInitialUpdate();
  // The start sequence; returns 0.
  intptr_t OnStartInterfaces();
  // The stop sequence.
  void StopInterfaces();
  void UpdateStatusTitle();
  // Puts one time-stamped line at the top of the list.
  void AddTrafficLine(const std::string& text);
  // Handles the system's window messages; returns 0.
  intptr_t WindowProc(uint32_t message, uintptr_t wparam, intptr_t lparam);
  // Setup | Merchant Parameters: runs the setup dialog and restarts the interfaces after an OK or
  // a load of new parameters.
  void OnSetupMerchantParameters();

  bool HasClientServer() const { return client_server_ != nullptr; }
  bool IsStatusTimerActive() const { return status_timer_.isActive(); }
  bool IsReversalWorkerRunning() const { return reverse_worker_.IsRunning(); }

 signals:
  // A start sequence ended without the interfaces running: refused by the configuration check,
  // stopped again after a failed step, or partly running without the client server.
  void StartFailed();

 protected:
  bool event(QEvent* event) override;

 private:
  // Starts the reversal worker, the host interface (asking whether to retry while it fails) and
  // the client server, in that order and behind `wait`, then the status timer. A failure ends
  // the sequence with its message.
  void StartAll(CWaitDialog& wait);
  void ShowOfflineTitle();

  std::unique_ptr<ClientServer> client_server_;
  ReverseWorker reverse_worker_;
  HostInterface host_interface_;
  DialBackupServer dial_backup_server_;
  QTimer status_timer_;
};

}  // namespace qvx
