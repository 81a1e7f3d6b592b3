/*
 * Formats printf-style messages and hands each to a single process-wide sink. The public functions
 * only collect their arguments; vwrite builds the text and deliver picks the callback or standard
 * error. One mutex guards the sink and its user pointer, so the two are replaced and read as a
 * pair.
 */
#include "base/zu_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace zu::log {
namespace {

struct SinkSlot {
  std::mutex mutex;
  Sink sink = nullptr;
  void* user = nullptr;
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

void deliver(Level level, const char* line) {
  SinkSlot& s = slot();
  // The lock is held during the callback, so lines never overlap, and a sink must not log or call
  // setSink itself.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sink) {
    s.sink(static_cast<int>(level), line, s.user);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}

void vwrite(Level level, const char* format, va_list args) {
  char small[1024];
  va_list copy;
  // The first pass consumes its argument list, so it works on a copy and leaves args for a second
  // pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  char* text = small;
  std::vector<char> large;
  // n excludes the terminator: 1023 characters still fit, 1024 need the heap buffer.
  if (static_cast<size_t>(n) >= sizeof small) {
    large.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    text = large.data();
  }
  // One line per call: the sink adds its own line end.
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  deliver(level, text);
}

}  // namespace

void setSink(Sink sink, void* user) {
  SinkSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = sink;
  s.user = user;
}

void write(Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(level, format, args);
  va_end(args);
}

void info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(Level::Info, format, args);
  va_end(args);
}

void warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(Level::Warning, format, args);
  va_end(args);
}

}  // namespace zu::log
