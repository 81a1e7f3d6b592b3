// C interface of the motion engine.
#include "zu/zu_motion.h"

#include <stdexcept>
#include <string>

#include "api/zu_c_boundary.h"
#include "audio/zu_motion_engine.h"
#include "base/zu_pool.h"

// Exposes the motion engine as a push and pull handle: samples go in, finish closes the input, and
// the caller asks how much is available and pulls it. Entries that can report a failure run in the
// guard and leave their text in the motion family's slot. The plain getters and the eager switch
// go straight to the engine.
struct zu_motion {
  // A null ep becomes an empty string, because a std::string cannot be built from null.
  zu_motion(const char* dir, int threads, const char* ep) : engine(dir, threads, ep ? ep : "") {}
  zu::motion::MotionEngine engine;
};

namespace {

// Fixes the family to MotionFamily, so an entry names only its function and its failure value.
template <class R, class Body>
R guarded(const char* fn, R failure, Body&& body) {
  return zu::capi::guarded<zu::capi::MotionFamily>(fn, failure, std::forward<Body>(body));
}

template <class Body>
void guardedVoid(const char* fn, Body&& body) {
  zu::capi::guardedVoid<zu::capi::MotionFamily>(fn, std::forward<Body>(body));
}

}  // namespace

extern "C" {

ZU_API zu_motion* zu_motion_create(const char* motion_dir, int threads, const char* ep) noexcept {
  return guarded("zu_motion_create", static_cast<zu_motion*>(nullptr), [&]() -> zu_motion* {
    if (!motion_dir) throw std::runtime_error("NULL motion_dir");
    zu::pool::requireThreadBound(threads, "threads");
    return new zu_motion(motion_dir, threads, ep);
  });
}

ZU_API void zu_motion_destroy(zu_motion* m) noexcept { delete m; }

ZU_API const char* zu_motion_last_error(void) noexcept {
  return zu::capi::ErrorSlot<zu::capi::MotionFamily>::get();
}

ZU_API int zu_motion_push(zu_motion* m, const float* samples, int n) noexcept {
  return guarded("zu_motion_push", 0, [&] {
    // The null test stands before finished(), which needs a real handle. An n of 0 is accepted,
    // but samples must still be non-null.
    if (!m || !samples || n < 0 || m->engine.finished()) throw std::runtime_error("bad args / already finished");
    m->engine.push(samples, n);
    return 1;
  });
}

ZU_API void zu_motion_finish(zu_motion* m) noexcept {
  guardedVoid("zu_motion_finish", [&] {
    if (!m) throw std::runtime_error("NULL handle");
    m->engine.finish();
  });
}

ZU_API int zu_motion_avail(zu_motion* m) noexcept {
  // The failure value is 0 too, but the guard clears the error text first, so empty text with a 0
  // means the engine itself answered 0.
  return guarded("zu_motion_avail", 0, [&] {
    if (!m) throw std::runtime_error("NULL handle");
    return m->engine.avail();
  });
}

ZU_API int zu_motion_pull(zu_motion* m, int* idx, float* xs, float* xd, int max) noexcept {
  return guarded("zu_motion_pull", 0, [&] {
    // idx may be null and is passed on as it is; xs and xd are required.
    if (!m || !xs || !xd || max < 1) throw std::runtime_error("bad args");
    return m->engine.pull(idx, xs, xd, max);
  });
}

ZU_API int zu_motion_total(zu_motion* m) noexcept { return m ? m->engine.total() : -1; }

ZU_API int zu_motion_nt(zu_motion* m) noexcept { return m ? m->engine.nt() : 0; }

ZU_API void zu_motion_reset(zu_motion* m, int start, int dir, int loop) noexcept {
  guardedVoid("zu_motion_reset", [&] {
    // A null handle is quietly ignored here, whereas zu_motion_finish reports it as an error.
    if (m) m->engine.reset(start, dir, loop);
  });
}

ZU_API void zu_motion_set_eager(zu_motion* m, int eager) noexcept {
  if (m) m->engine.setEager(eager);
}

}  // extern "C"
