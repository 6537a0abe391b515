#pragma once
// Failures travel as exceptions carrying one UTF-8 message text.

#include <stdexcept>
#include <string>

namespace lumora {

class AppError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace lumora
