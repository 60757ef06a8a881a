/*
 * Frames a body with its length and takes received frames apart. One line reader serves both the
 * completeness test and the splitting, so CR, LF and empty lines mean the same to both. Nothing is
 * kept between calls, so the test needs the whole text received so far each time.
 * ServiceReply::Parse does not compare the body with the announced length, so IsReplyComplete has
 * to come first.
 */
#include "download/service_reply.h"

#include <cctype>
#include <cstdio>

namespace qvx {
namespace {

constexpr const char kContentLengthName[] = "CONTENT-LENGTH:";
constexpr size_t kContentLengthNameSize = sizeof(kContentLengthName) - 1;
// The value starts after the name and the one character that follows its colon.
constexpr size_t kContentLengthValueStart = kContentLengthNameSize + 1;

bool IsAsciiLetterOrDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Calls `at_line(line, next)` for each line of `text` that LF ends, CR dropped, `next` being the
// index after its LF, until `at_line` returns true. Gives what followed the last LF when the scan
// reached the end.
template <typename AtLine>
std::string ScanLines(const std::string& text, AtLine at_line) {
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    if (text[i] != '\n') {
      line += text[i];
      continue;
    }
    // The index counts in `text`, because `line` has lost its CRs and cannot tell the position.
    if (at_line(line, i + 1)) return "";
    line.clear();
  }
  return line;
}

}  // namespace

std::string ContentLengthHeader(size_t length) {
  return "Content-Length: " + std::to_string(length) + "\r\n";
}

bool IsContentLengthLine(const std::string& line) {
  if (line.size() < kContentLengthNameSize) return false;
  for (size_t i = 0; i < kContentLengthNameSize; ++i) {
    // The cast matters: toupper is undefined for a negative char.
    if (std::toupper(static_cast<unsigned char>(line[i])) != kContentLengthName[i]) return false;
  }
  return true;
}

int ContentLengthValue(const std::string& line) {
  // In "Content-Length: 42" the name takes indexes 0 to 14, the blank is 15 and the number starts
  // at 16.
  return TextAsNumber(SafeMidFrom(line, static_cast<int>(kContentLengthValueStart)));
}

bool IsReplyComplete(const std::string& reply) {
  int expected = 0;
  bool complete = false;
  ScanLines(reply, [&](const std::string& line, size_t next) {
    if (!line.empty()) {
      if (IsContentLengthLine(line)) expected = ContentLengthValue(line);
      return false;
    }
    // For "Content-Length: 5", CR LF, CR LF, "HELLO", `next` is 21 and the size 26, so the 5 bytes
    // match. Surplus bytes do not count as complete.
    complete = expected == 0 || reply.size() - next == static_cast<size_t>(expected);
    return complete;
  });
  return complete;
}

int SplitReplyLines(const std::string& reply, StringList& lines, std::string& body) {
  lines = StringList();
  body.clear();
  bool header_ended = false;
  const std::string unfinished = ScanLines(reply, [&](const std::string& line, size_t next) {
    header_ended = line.empty();
    if (header_ended) {
      body = reply.substr(next);
    } else {
      lines.AddTail(line);
    }
    return header_ended;
  });
  if (!header_ended && !unfinished.empty()) lines.AddTail(unfinished);
  return static_cast<int>(lines.GetCount());
}

std::string FormEscape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsAsciiLetterOrDigit(byte)) {
      escaped += c;
    } else if (c == ' ') {
      escaped += '+';
    } else {
      // Three characters and the NUL. The unsigned byte keeps 0xE9 at "%e9" instead of a
      // sign-extended number.
      char code[4];
      std::snprintf(code, sizeof(code), "%%%02x", byte);
      escaped += code;
    }
  }
  return escaped;
}

bool ServiceReply::Parse(const std::string& reply) {
  StringList lines;
  std::string body;
  // The split runs first and fills `body`. On false the payload of an earlier message stays.
  if (SplitReplyLines(reply, lines, body) < 1 || body.empty()) return false;
  payload_ = body;
  return true;
}

}  // namespace qvx
