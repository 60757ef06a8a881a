#include "shared/message_box.h"

#include <cstdio>
#include <mutex>

namespace qvx {
namespace {

std::mutex message_box_mutex;
MessageBoxFunction message_box_function;

}  // namespace

void SetMessageBoxFunction(MessageBoxFunction function) {
  std::lock_guard lock(message_box_mutex);
  message_box_function = std::move(function);
}

void ShowMessageBox(const std::string& text) {
  MessageBoxFunction function;
  {
    std::lock_guard lock(message_box_mutex);
    function = message_box_function;
  }
  if (function) {
    function(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace qvx
