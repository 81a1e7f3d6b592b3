// Reading the environment variables that tune the engine.
#pragma once

#include <cstdlib>
#include <cstring>

namespace zu::env {

// The variable's value, or nullptr when it is unset or empty.
inline const char* nonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// True when the variable is set to exactly `value`.
inline bool equals(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

// True when the variable is set and its first character is c.
inline bool startsWith(const char* name, char c) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == c;
}

}  // namespace zu::env
