// The one instance of a class that the daemon's wiring made, behind the accessors the system's
// interfaces name (getInstance()). The wiring sets it; the logic is handed what it uses and never
// asks for it. set and get are called from the library's own sources only, so that the daemon
// and the library share one instance slot.
#pragma once

#include <stdexcept>

namespace quorvex::agent {

template <typename T> class Wired {
public:
  static void set(T& instance) { slot() = &instance; }
  static T& get() {
    if (slot() == nullptr) {
      throw std::logic_error("used before the daemon's wiring made it");
    }
    return *slot();
  }

private:
  static T*& slot() {
    static T* instance = nullptr;
    return instance;
  }
};

} // namespace quorvex::agent
