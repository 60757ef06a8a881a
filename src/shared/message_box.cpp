/*
 * Passes a text to the installed box function, or to standard error while there is none, and on
 * request to the log afterwards.
 */
#include "shared/message_box.h"

#include <cstdio>

#include "platform/hook.h"

#include "shared/logger.h"

namespace qvx {
namespace {

platform::Hook<void(const std::string&)> message_box_function;

}  // namespace

void SetMessageBoxFunction(MessageBoxFunction function) {
  message_box_function.Set(std::move(function));
}

void ShowMessageBox(const std::string& text) {
  if (MessageBoxFunction function = message_box_function.Get()) {
    function(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

void ShowMessageBoxAndLog(const std::string& text) {
  ShowMessageBox(text);
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  GetLogger().Log("%s", text.c_str());
}

}  // namespace qvx
