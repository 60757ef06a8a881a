// Reads a field without the lock that guards it. Clang must refuse this file with the project's
// warnings (the test in CMakeLists.txt beside it), or the lock annotations check nothing.
#include "platform/mutex.h"

namespace {

class Counter {
 public:
  int Value() const { return value_; }

 private:
  mutable qvx::platform::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() { return Counter().Value(); }
