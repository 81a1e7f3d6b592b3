// The library's diagnostic lines. Every line goes through one sink: standard error by default,
// or the host's callback once one is set (zu_set_log_callback), which may route or drop it.
#pragma once

namespace zu::log {

enum class Level : int { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Receives one line without its trailing newline; `user` is the pointer given with the sink.
using Sink = void (*)(int level, const char* line, void* user);

// Replaces the sink; null restores standard error. Safe to call while other threads log.
void setSink(Sink sink, void* user);

// Formats one line (printf rules; a trailing newline is dropped) and hands it to the sink.
void write(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define ZU_LOG_FORMAT __attribute__((format(printf, 1, 2)))
void info(const char* format, ...) ZU_LOG_FORMAT;
void warn(const char* format, ...) ZU_LOG_FORMAT;
#undef ZU_LOG_FORMAT

}  // namespace zu::log
