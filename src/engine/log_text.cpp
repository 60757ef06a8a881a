#include "engine/log_text.h"

#include <string_view>

#include "shared/constants.h"
#include "shared/control_chars.h"

namespace qvx {
namespace {

constexpr std::string_view kTraceOpen = "<UserTraceData>";
constexpr std::string_view kTraceClose = "</UserTraceData>";

// Which characters of a value the log may show: true keeps the character at `index`.
using KeepCharacter = bool (*)(size_t index, const std::string& value);

// Masks with 'X' every value that follows `key` in `text`, up to the next FS or the end.
void MaskValue(std::string& text, const std::string& key, KeepCharacter keep) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t start = at + key.size();
    size_t end = text.find(kFs, start);
    if (end == std::string::npos) end = text.size();
    const std::string value = text.substr(start, end - start);
    for (size_t i = 0; i < value.size(); ++i) {
      if (!keep(i, value)) text[start + i] = 'X';
    }
  }
}

bool KeepLastFour(size_t i, const std::string& value) { return i + 4 >= value.size(); }

bool KeepNone(size_t, const std::string&) { return false; }

// A track keeps its '=' and the four characters before the first '=' (its last four without one).
bool KeepTrackDigits(size_t i, const std::string& value) {
  size_t separator = value.find('=');
  if (separator == std::string::npos) return KeepLastFour(i, value);
  return value[i] == '=' || (i < separator && i + 4 >= separator);
}

}  // namespace

std::string MaskCardData(const std::string& text) {
  std::string masked = text;
  MaskValue(masked, kKeyTrack2 + "=", KeepTrackDigits);
  MaskValue(masked, kKeyAcctNo + "=", KeepLastFour);
  MaskValue(masked, kKeyExpDate + "=", KeepNone);
  MaskValue(masked, kKeyCvvData + "=", KeepNone);
  MaskValue(masked, kKeyPinBlock + "=", KeepNone);
  MaskValue(masked, kKeyDervdKey + "=", KeepNone);
  return masked;
}

std::string CutForLog(const std::string& text) {
  if (text.size() <= kLogTextLimit) return text;
  return text.substr(0, kLogTextLimit) + "...{Truncated, " + std::to_string(text.size()) +
         " bytes}";
}

std::string RequestLogText(const Transaction& transaction) {
  if (transaction.RequestDecrypted) return CutForLog(MaskCardData(transaction.RequestText));
  // The frame itself: the trace text before its first FS is the terminal's own, the rest is
  // cipher text and key blob. Decoding took the trace text whole when the frame had no STX.
  const std::string& trace_data = transaction.UserTraceData;
  const std::string trace = trace_data.substr(0, trace_data.find(kFs));
  const bool rest = transaction.RequestText.size() > trace.size();
  return CutForLog(MaskCardData(trace)) + (rest ? " Encrypted Msg " : "");
}

std::string AnswerLogText(const std::string& answer) {
  const size_t open = answer.find(kTraceOpen);
  const size_t close = answer.rfind(kTraceClose);
  if (open == std::string::npos || close == std::string::npos) return answer;
  const size_t start = open + kTraceOpen.size();
  if (close < start) return answer;
  return answer.substr(0, start) + CutForLog(MaskCardData(answer.substr(start, close - start))) +
         answer.substr(close);
}

}  // namespace qvx
