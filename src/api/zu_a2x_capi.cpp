// C interface of the streaming audio-to-expression engine.
#include "zu/zu_a2x.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <memory>
#include <stdexcept>

#include "audio/zu_a2x_engine.h"
#include "api/zu_c_boundary.h"
#include "base/zu_env.h"
#include "base/zu_pool.h"

// Puts the engine behind an opaque C handle that holds it by value, so deleting the handle
// destroys the engine. Bodies run through guarded turn an exception into a fixed return value plus
// this thread's last error, while the plain calls clear that error and forward directly. A failed
// step inside avail or pull takes another route: the engine keeps the cause until withStreamError
// moves it to the error slot, and the frame count is still returned.
struct zu_a2x {
  explicit zu_a2x(const std::string& bundle, int threads) : engine(bundle, threads) {}
  zu::a2x::A2xEngine engine;
};

namespace {

using Family = zu::capi::A2xFamily;
using Err = zu::capi::ErrorSlot<Family>;

// Binds the error family once for the calls below. R is deduced from the failure value alone, so
// passing 0 or -1 makes the result an int.
template <class R, class Body>
R guarded(const char* fn, R failure, Body&& body) noexcept {
  return zu::capi::guarded<Family>(fn, failure, std::forward<Body>(body));
}

// A stream failure inside avail or pull does not fail the call: it returns what was available
// and leaves the cause as the last error.
int withStreamError(zu_a2x* a, int result) {
  // The result was computed as an argument, before this line runs, so a cause left by that very
  // step is picked up here. An empty cause leaves the error slot untouched.
  const std::string cause = a->engine.takeExtendError();
  if (!cause.empty()) Err::setMessage(cause);
  return result;
}

// Creation messages already carry the function name.
const char* kCreatePrefix = "zu_a2x_create: ";

}  // namespace

extern "C" {

// Has its own handlers instead of guarded because some messages already begin with the function
// name. bad_alloc is caught first, since the std::exception handler would otherwise take it.
ZU_API zu_a2x* zu_a2x_create(const char* bundle, int threads) noexcept {
  Err::clear();
  try {
    if (!bundle) throw std::runtime_error("zu_a2x_create: null bundle path");
    zu::pool::requireThreadBound(threads, "threads");
    return new zu_a2x(bundle, threads);
  } catch (const std::bad_alloc&) {
    Err::setOutOfMemory("zu_a2x_create");
  } catch (const std::exception& e) {
    // Compares only the prefix: "zu_a2x_create: null bundle path" is stored unchanged, while other
    // texts are passed on together with the function name.
    if (std::strncmp(e.what(), kCreatePrefix, std::strlen(kCreatePrefix)) == 0) {
      Err::setMessage(e.what());
    } else {
      Err::set("zu_a2x_create", e);
    }
  } catch (...) {
    Err::set("zu_a2x_create", "unknown failure");
  }
  return nullptr;
}

ZU_API void zu_a2x_destroy(zu_a2x* a) noexcept { Err::clear(); delete a; }

ZU_API const char* zu_a2x_last_error(void) noexcept { return Err::get(); }

ZU_API int zu_a2x_push(zu_a2x* a, const float* samples, int n) noexcept {
  return guarded("zu_a2x_push", 0, [&] {
    if (!a) throw std::runtime_error("null handle");
    // A null pointer is refused only when there is something to read; with n < 1 it goes through
    // to the engine.
    if (n >= 1 && !samples) throw std::runtime_error("null samples with n = " + std::to_string(n));
    a->engine.push(samples, n);
    return 1;
  });
}

ZU_API void zu_a2x_finish(zu_a2x* a) noexcept {
  Err::clear();
  if (a) a->engine.finish();
}

ZU_API int zu_a2x_avail(zu_a2x* a) noexcept {
  return guarded("zu_a2x_avail", 0, [&] { return a ? withStreamError(a, a->engine.avail()) : 0; });
}

// Does the work for both pull functions, so errors from either are reported as zu_a2x_pull. A null
// handle or max < 1 returns 0 before the buffers are checked, and a null wn is passed on as "not
// wanted".
ZU_API int zu_a2x_pull_wn(zu_a2x* a, int* idx, float* xs, float* xd, float* wn, int max) noexcept {
  return guarded("zu_a2x_pull", 0, [&] {
    if (!a || max < 1) return 0;
    if (!idx || !xs || !xd) throw std::runtime_error("null output buffer");
    return withStreamError(a, a->engine.pull(idx, xs, xd, wn, max));
  });
}

ZU_API int zu_a2x_pull(zu_a2x* a, int* idx, float* xs, float* xd, int max) noexcept {
  return zu_a2x_pull_wn(a, idx, xs, xd, nullptr, max);
}

ZU_API int zu_a2x_total(zu_a2x* a) noexcept {
  // A null handle, an unfinished stream and a failure all give -1.
  return guarded("zu_a2x_total", -1, [&] { return a ? a->engine.total() : -1; });
}

ZU_API int zu_a2x_nt(zu_a2x* a) noexcept { Err::clear(); return a ? a->engine.nt() : 0; }

ZU_API int zu_a2x_width(zu_a2x* a) noexcept { Err::clear(); return a && a->engine.hasWidth() ? 1 : 0; }

ZU_API void zu_a2x_reset(zu_a2x* a, int start, int dir, int loop) noexcept {
  zu::capi::guardedVoid<Family>("zu_a2x_reset", [&] {
    if (a) a->engine.reset(start, dir, loop);
  });
}

ZU_API void zu_a2x_set_eager(zu_a2x* a, int eager) noexcept {
  Err::clear();
  if (a) a->engine.setEager(eager);
}

ZU_API int zu_a2x_deltas(zu_a2x* a, const float* samples, int n, float* out, int max) noexcept {
  return guarded("zu_a2x_deltas", -1, [&] {
    if (!a) throw std::runtime_error("null handle");
    if (n >= 1 && (!samples || !out)) throw std::runtime_error("null samples or output buffer");
    // The null argument stands for the width output, which this variant does not request.
    return a->engine.deltas(samples, n, out, nullptr, max);
  });
}

ZU_API int zu_a2x_deltas_wn(zu_a2x* a, const float* samples, int n, float* out, float* wn, int max) noexcept {
  return guarded("zu_a2x_deltas_wn", -1, [&] {
    if (!a) throw std::runtime_error("null handle");
    // Tested before the buffers, so an encoder without wn gives -3 even when wn is null. This is
    // an ordinary return, not an exception, so the message is set by hand.
    if (!a->engine.hasWidth()) {
      Err::setMessage("zu_a2x_deltas_wn: encoder declares no wn output");
      return -3;
    }
    if (n >= 1 && (!samples || !out || !wn)) throw std::runtime_error("null samples or output buffer");
    return a->engine.deltas(samples, n, out, wn, max);
  });
}

ZU_API int zu_a2x_preload_w2v(const char* path) noexcept {
  return guarded("zu_a2x_preload_w2v", 0, [&] {
    // Null and "" are treated alike; an explicit path takes precedence over the environment.
    std::string p = path ? path : "";
    if (p.empty()) {
      const char* w2vEnv = zu::env::nonEmpty("W2V_ONNX");
      if (!w2vEnv) throw std::runtime_error("no path and $W2V_ONNX unset");
      p = w2vEnv;
    }
    // The loader signals failure through its result, so its text is thrown here to reach the
    // caller by the same route as other errors.
    if (!zu::a2x::getSharedW2v(p, 0)) throw std::runtime_error(zu::a2x::w2vLoadError());
    return 1;
  });
}

ZU_API int zu_a2x_w2v8_lazy(void) noexcept { Err::clear(); return 1; }

}  // extern "C"
