// Error kinds of the library. Messages are the library's own texts, unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace gleanstack {

class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class LookupError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};
class KeyError : public LookupError {
 public:
  using LookupError::LookupError;
};
class IndexError : public LookupError {
 public:
  using LookupError::LookupError;
};
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NotImplementedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
class OSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};
class TimeoutError : public OSError {
 public:
  using OSError::OSError;
};
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A break by the user or a request to exit. Deliberately not a std::exception, so that
// `catch (const std::exception&)` (a guarded step) never swallows it.
class Interrupted {
 public:
  static constexpr const char* kUserBreak = "KeyboardInterrupt";  // Ctrl-C (SIGINT)
  static constexpr const char* kTermination = "Terminated";       // a request to end (SIGTERM)

  explicit Interrupted(std::string reason = kUserBreak) : reason_(std::move(reason)) {}
  const char* what() const noexcept { return reason_.c_str(); }
  // True for the user's break, false for a request to end the process.
  bool user_break() const noexcept { return reason_ == kUserBreak; }

 private:
  std::string reason_;
};

}  // namespace gleanstack
