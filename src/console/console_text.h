// The console's fixed texts, the conversions between the system's 8-bit texts and Qt strings,
// and the parameter reads the windows make at the moment of use. Thread-safe (no state).
#pragma once

#include <QString>
#include <string>

#include "shared/text_helpers.h"
#include "shared/version.h"

namespace qvx {

// Caption of every message box.
inline constexpr const char* kAppTitle = "QVXVellmarkIP_Host";
// The main window's first title.
inline constexpr const char* kDocumentTitle = "Zentrix";
inline constexpr const char* kProductText = "Zentrix XML 5.0 ";
inline constexpr const char* kEditionText = "Zentrix XML 5.0 VK 5.10";

inline QString ToQString(const std::string& text) { return QString::fromStdString(text); }
inline std::string ToStdString(const QString& text) { return text.toStdString(); }

// Value of merchant parameter `number` in a copy of the live set.
std::string LiveParameter(int number);

}  // namespace qvx
