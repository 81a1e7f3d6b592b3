// Copies a message into a caller's text buffer: filled only when the buffer is non-null with
// capacity > 0, at most capacity - 1 characters, always terminated.
#pragma once

#include <cstring>
#include <string>

namespace zu::tessera {

inline void writeTextBuffer(char* buf, int capacity, const std::string& text) {
  if (!buf || capacity <= 0) return;
  const size_t n = text.size() < static_cast<size_t>(capacity - 1) ? text.size() : static_cast<size_t>(capacity - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

}  // namespace zu::tessera
