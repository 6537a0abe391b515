#pragma once
// A scope guard for the controller's transition flags.

#include <atomic>

namespace lumora {

// Clears an atomic flag when the scope ends, on every path.
class FlagReset {
  public:
    explicit FlagReset(std::atomic<bool>& flag) : flag(flag) {}
    ~FlagReset() { flag = false; }
    FlagReset(const FlagReset&) = delete;
    FlagReset& operator=(const FlagReset&) = delete;

  private:
    std::atomic<bool>& flag;
};

}  // namespace lumora
