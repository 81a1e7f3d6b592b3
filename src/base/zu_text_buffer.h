// Copies a message into a caller's text buffer: filled only when the buffer is non-null with
// capacity > 0, at most capacity - 1 characters, always terminated. Never allocates, so a
// failure path can report even when memory has run out.
#pragma once

#include <cstring>
#include <string>

namespace zu::tessera {

inline void writeTextBuffer(char* buf, int capacity, const char* text, size_t length) noexcept {
  if (!buf || capacity <= 0) return;
  const size_t n = length < static_cast<size_t>(capacity - 1) ? length : static_cast<size_t>(capacity - 1);
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

inline void writeTextBuffer(char* buf, int capacity, const char* text) noexcept {
  writeTextBuffer(buf, capacity, text, std::strlen(text));
}

inline void writeTextBuffer(char* buf, int capacity, const std::string& text) noexcept {
  writeTextBuffer(buf, capacity, text.data(), text.size());
}

}  // namespace zu::tessera
