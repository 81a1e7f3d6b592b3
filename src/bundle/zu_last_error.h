// Per-thread last-error text of the C interface, one slot per API family.
#pragma once

#include <exception>
#include <string>

namespace zu::capi {

// Each family declares one tag type; the slot is a thread-local string created empty on a
// thread's first use. Usage at a C entry point:
//   ErrorSlot<A2xFamily>::clear();
//   try { ... } catch (const std::exception& e) { ErrorSlot<A2xFamily>::set("zu_a2x_push", e); return -1; }
template <class Family>
struct ErrorSlot {
  static std::string& text() {
    thread_local std::string t;
    return t;
  }
  static void clear() { text().clear(); }
  // A fixed argument-check message that already begins with the function name.
  static void setMessage(const char* message) { text() = message; }
  // where + ": " + what().
  static void set(const char* where, const std::exception& e) {
    std::string& t = text();
    t = where;
    t += ": ";
    t += e.what();
  }
  static const char* get() { return text().c_str(); }
};

struct CoreFamily {};    // zu_last_error
struct A2xFamily {};     // zu_a2x_last_error
struct MotionFamily {};  // zu_motion_last_error
struct FcaFamily {};     // zu_fca_last_error
struct StreamFamily {};  // zu_stream_last_error
struct UttFamily {};     // zu_utt_last_error

}  // namespace zu::capi
