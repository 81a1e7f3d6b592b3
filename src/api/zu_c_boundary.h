// The C boundary: one thread-local last-error text per API family, and the guard every exported
// entry point runs its body in. Nothing here throws: a std::bad_alloc (or any other exception)
// never leaves the library, and the out-of-memory path writes into a fixed buffer.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <string>

namespace zu::capi {

// Each family declares one tag type; its slot is a thread-local text created empty on a thread's
// first use.
template <class Family>
class ErrorSlot {
 public:
  static void clear() noexcept {
    State& s = state();
    s.text.clear();
    s.fixed = nullptr;
  }
  // A complete message (it already begins with the function name).
  static void setMessage(const char* message) noexcept {
    State& s = state();
    try {
      s.text = message;
      s.fixed = nullptr;
    } catch (...) {
      setFixed(message, "out of memory");
    }
  }
  static void setMessage(const std::string& message) noexcept { setMessage(message.c_str()); }
  // where + ": " + what.
  static void set(const char* where, const char* what) noexcept {
    State& s = state();
    try {
      s.text = where;
      s.text += ": ";
      s.text += what;
      s.fixed = nullptr;
    } catch (...) {
      setFixed(where, "out of memory");
    }
  }
  static void set(const char* where, const std::exception& e) noexcept { set(where, e.what()); }
  static void setOutOfMemory(const char* where) noexcept { setFixed(where, "out of memory"); }
  static const char* get() noexcept {
    const State& s = state();
    return s.fixed ? s.fixed : s.text.c_str();
  }

 private:
  struct State {
    std::string text;
    const char* fixed = nullptr;  // points into `buffer` when the text could not be allocated
    char buffer[256] = {};
  };
  static State& state() noexcept {
    thread_local State s;
    return s;
  }
  static void setFixed(const char* where, const char* what) noexcept {
    State& s = state();
    std::snprintf(s.buffer, sizeof s.buffer, "%s: %s", where, what);
    s.fixed = s.buffer;
  }
};

struct CoreFamily {};    // zu_last_error
struct A2xFamily {};     // zu_a2x_last_error
struct MotionFamily {};  // zu_motion_last_error
struct FcaFamily {};     // zu_fca_last_error
struct StreamFamily {};  // zu_stream_last_error
struct UttFamily {};     // zu_utt_last_error

// Runs an entry point's body: clears the family's last error, and turns a throw into the text
// "<fn>: <what>" and the entry's failure value.
template <class Family, class R, class Body>
R guarded(const char* fn, R failure, Body&& body) noexcept {
  using Slot = ErrorSlot<Family>;
  Slot::clear();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    Slot::setOutOfMemory(fn);
  } catch (const std::exception& e) {
    Slot::set(fn, e);
  } catch (...) {
    Slot::set(fn, "unknown failure");
  }
  return failure;
}

// The same for entries that return nothing.
template <class Family, class Body>
void guardedVoid(const char* fn, Body&& body) noexcept {
  guarded<Family>(fn, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace zu::capi
