// The message of what a call throws.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace gleanstack::testing {

// The thrown exception's what(), or "no error" when the call returns.
inline std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace gleanstack::testing
