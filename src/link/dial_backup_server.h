// DialBackupServer: carries transactions to the card processor over a dial-up modem. The host
// interface hands a record over by leaving it in the table of transactions in flight in the state
// waiting for the dial line; the dial backup thread finds it there every 50 ms, makes sure a call
// to the processor is up, exchanges the framed host message and reply, and writes the record back
// as done, failed before sending or failed after connecting. A call stays up between
// transactions; DialLineUpEvent tells the other threads that one is up.
// Start and Stop are called on the user-interface thread. After the start only the dial backup
// thread uses the COM port; records are shared through the table alone.
#pragma once

#include <cstdint>
#include <string>

#include "engine/transaction.h"
#include "link/com_port.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/worker_thread.h"

namespace qvx {

// The modem's initialisation command.
inline constexpr const char* kModemInitCommand = "AT&FE0Q0V1&C1&Q6X4$F1&D2S7=23S12=4S25=8";

// Times of the dial line, in milliseconds (DialTimes holds them for one server).
inline constexpr uint32_t kDialPassMs = 50;
inline constexpr uint32_t kDialInitAnswerMs = 5000;
inline constexpr uint32_t kDialAnswerMs = 30000;
inline constexpr uint32_t kDialCarrierMs = 100;
inline constexpr uint32_t kDialEnqMs = 3000;
inline constexpr uint32_t kDialFrameWriteMs = 5000;
inline constexpr uint32_t kDialReplyMs = 35000;
inline constexpr uint32_t kDialNakPauseMs = 50;

struct DialTimes {
  uint32_t init_answer_ms = kDialInitAnswerMs;
  uint32_t dial_answer_ms = kDialAnswerMs;
  uint32_t enq_ms = kDialEnqMs;
  uint32_t reply_ms = kDialReplyMs;
};

// The values of IsLineActive's argument.
inline constexpr int kDialLineDsr = 1;
inline constexpr int kDialLineCts = 2;

class DialBackupServer {
 public:
  DialBackupServer();
  // Stops the server and closes the port.
  virtual ~DialBackupServer();
  DialBackupServer(const DialBackupServer&) = delete;
  DialBackupServer& operator=(const DialBackupServer&) = delete;

  // True once the dial backup thread has opened COM port `port` and found DSR and CTS on; false,
  // with the last error text set, otherwise.
  bool Start(int port);
  // Ends the dial backup thread (a call that is up is not hung up by command) and closes the
  // port. Always true; harmless when not started.
  bool Stop();
  std::string GetLastErrorText() const;
  // kDialLineDsr or kDialLineCts: true when the port is open and that line is on.
  bool IsLineActive(int line);

  // Replaces the times for the following Starts (DialTimes{} restores them).
  static void SetTimesForTesting(const DialTimes& times);

 private:
  void Run();
  // One look at the table: every record waiting for the dial line, in table order.
  void Pass();
  void Serve(Transaction& record);
  bool InitModem();
  bool Dial();
  bool HangUp();
  bool WaitForEnq();
  bool Exchange(Transaction& record);
  void SetLastErrorText(const std::string& text);

  ComPort com_port_;
  int port_number_ = 0;
  platform::WorkerThread dial_thread_;
  platform::Event start_failed_{platform::Event::Mode::kAutoReset};
  platform::Event started_{platform::Event::Mode::kManualReset};
  // Also the COM port's abort event: setting it ends every wait of the port.
  platform::Event stop_{platform::Event::Mode::kManualReset};
  mutable platform::Mutex error_mutex_;
  std::string last_error_text_ GUARDED_BY(error_mutex_);
  DialTimes times_;
  // Dial backup thread only: a reversal that finds the call up is sent on it.
  bool keep_line_ = false;
};

}  // namespace qvx
