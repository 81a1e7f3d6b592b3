// What a call throws, as text, so a test can compare the exact message.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace zu::testcommon {

// Returned by errorOf when the call throws nothing.
inline constexpr const char* kNoError = "(no error)";

// The what() of the std::runtime_error f throws, or kNoError when it returns normally. Any other
// exception passes through.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return kNoError;
}

}  // namespace zu::testcommon
