// Failures that are not a declared error of the operation: they reach the shell as code 2.
#pragma once

#include <stdexcept>
#include <string>

namespace vesk::kit::ffi {

// A fault of the calling operation, reported with its text.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value could not be read from its serialised or top-level form.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base of the declared error types (KitError, KestrinError, ...); thrown as exceptions.
class TypedError : public std::exception {
 public:
  const char* what() const noexcept override { return text_.c_str(); }

 protected:
  void set_text(std::string text) { text_ = std::move(text); }

 private:
  std::string text_;
};

}  // namespace vesk::kit::ffi
