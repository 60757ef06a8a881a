// Small text helpers that every subsystem shares: safe substrings, splitting a delimited text into
// numbered fields, decimal texts, the amount rules of requests and responses, the frame around a
// message to a terminal, and an ordered list of texts. The functions keep no state and may run on
// any thread at once. A StringList has no lock: one thread at a time uses it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <list>
#include <map>
#include <string>

namespace qvx {

// Fields of a delimited text by number, counted from 1.
using NumberTextMap = std::map<int, std::string>;

// The `count` characters from `start` on, cut at the end of the text. A negative start counts as
// 0, a negative count or a start at or beyond the end gives an empty text.
std::string SafeMid(const std::string& text, int start, int count);
// The characters from `start` to the end; a negative start gives the whole text.
std::string SafeMidFrom(const std::string& text, int start);

// Replaces every `from` in `text` by `to`, left to right; replaced text is not searched again.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

// Empties `map`, then stores every piece in front of a separator (empty ones too) and the piece
// after the last separator when it is not empty, numbered 1, 2, 3 ... False for an empty text.
bool SplitToMap(char separator, const std::string& text, NumberTextMap& map);
// The text under `number`, or an empty text when there is none.
std::string MapValueAt(const NumberTextMap& map, int number);

// A text read as a decimal number the way atoi reads it: leading white space skipped, an optional
// sign, the digits up to the first other character; 0 without digits. Held to the int range.
int TextAsNumber(const std::string& text);

// The text of a printf format and its arguments, however long.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args);

// Decimal text of `n` ("%d").
std::string IntToText(int n);

// An amount of a terminal's request: 3 to 9 characters (8 when it holds a '-') of digits, '-' and
// exactly one '.', which stands third from the end.
bool IsValidAmountText(const std::string& text);
// A cents text (or an amount text with a point) as an amount text with two decimals: blanks are
// dropped, further decimals cut, and the result has at least one digit before the point.
std::string CentsToAmountText(const std::string& text);

// FS, '2' (encrypted) or '0' (clear), "00", STX, the payload as it is, ETX.
std::string FrameClientMessage(const std::string& payload, bool encrypted);

// An ordered list of texts.
class StringList {
 public:
  using const_iterator = std::list<std::string>::const_iterator;

  void AddTail(const std::string& text) { texts_.push_back(text); }
  size_t GetCount() const { return texts_.size(); }
  const_iterator begin() const { return texts_.begin(); }
  const_iterator end() const { return texts_.end(); }

 private:
  std::list<std::string> texts_;
};

}  // namespace qvx
