#include "console/message_box.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <atomic>
#include <cstdio>

#include "console/console_text.h"
#include "platform/hook.h"
#include "shared/message_box.h"

namespace qvx {
namespace {

platform::Hook<bool(const std::string&)> installed_question;

// Runs `show` on the user-interface thread and returns its answer.
QMessageBox::StandardButton OnUiThread(const std::function<QMessageBox::StandardButton()>& show) {
  if (QThread::currentThread() == qApp->thread()) return show();
  QMessageBox::StandardButton answer = QMessageBox::NoButton;
  QMetaObject::invokeMethod(
      qApp, [&] { answer = show(); }, Qt::BlockingQueuedConnection);
  return answer;
}

// What a test assumes: 1 headless, 0 with a screen, -1 nothing (ask the platform).
std::atomic<int> assumed_headless{-1};

// Without a screen nobody can answer a box: the text goes to standard error and the answer is
// OK, or No. Its lines end in LF alone there: a journal shows a line with a CR as binary data.
void PrintMessage(const std::string& text) {
  std::string lines = text;
  ReplaceAll(lines, "\r\n", "\n");
  std::fprintf(stderr, "%s: %s\n", kAppTitle, lines.c_str());
}

void ShowQtMessageBox(const std::string& text) {
  if (Headless()) return PrintMessage(text);
  OnUiThread(
      [&] { return QMessageBox::warning(nullptr, kAppTitle, ToQString(text), QMessageBox::Ok); });
}

bool AskQtQuestion(const std::string& text) {
  if (Headless()) {
    PrintMessage(text + " No");
    return false;
  }
  return OnUiThread([&] {
           return QMessageBox::question(nullptr, kAppTitle, ToQString(text),
                                        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
         }) == QMessageBox::Yes;
}

}  // namespace

bool Headless() {
  if (const int assumed = assumed_headless; assumed >= 0) return assumed == 1;
  const QString platform = QGuiApplication::platformName();
  return platform == "offscreen" || platform == "minimal";
}

void AssumeHeadlessForTesting(std::optional<bool> headless) {
  assumed_headless = headless.has_value() ? (*headless ? 1 : 0) : -1;
}

void InstallQtMessageBoxes() {
  SetMessageBoxFunction(ShowQtMessageBox);
  SetQuestionFunction(AskQtQuestion);
}

void SetQuestionFunction(QuestionFunction function) { installed_question.Set(std::move(function)); }

bool AskYesNo(const std::string& text) {
  QuestionFunction question = installed_question.Get();
  return question && question(text);
}

}  // namespace qvx
