// Offline teeth runner of the C interface: the teeth pass over a whole clip held in memory.
#include <cstring>
#include <stdexcept>
#include <string>

#include "zezezod/zu_head_pt.h"
#include "base/zu_text_buffer.h"
#include "zezezod/zu_zezezod.h"
#include "zu/zu.h"

namespace {

// A first shift component equal to this marks a frame that has no shift of its own. The second
// component is not looked at in that case, and the pass gets a null pointer, which stays distinct
// from a given shift of (0, 0).
constexpr int32_t kNoShift = -10000;

// Pushes every frame through one TeethPass and stores results in the order they come out, since a
// push may yield none and the flush may yield one more. Failures throw, and whatever was already
// written to the output arrays stays there.
void runClip(const uint8_t* bank, int n_donors, const double* cent, const double* c_canon, const double* aperture,
             const int32_t* stamp, const uint8_t* head_pt, size_t head_pt_len, const char* head_json,
             const uint8_t* frames, const uint8_t* masks, const int32_t* shifts, int n_frames, uint8_t* out_windows,
             int32_t* out_flags) {
  using namespace zu::tessera;
  if (!stamp || !head_pt || !head_json || !c_canon) throw std::runtime_error("teeth: null argument");
  if (n_frames < 0) throw std::runtime_error("teeth: negative frame count");
  // An empty clip may leave these pointers null. The shifts array is optional at any length.
  if (n_frames > 0 && (!frames || !masks || !out_windows || !out_flags)) throw std::runtime_error("teeth: null argument");
  const GeometryStamp g = GeometryStamp::fromArray(stamp);
  g.validate();
  const ServeConfig cfg = parseServeConfig(head_json);
  const HeadWeights head = loadHeadPt(head_pt, head_pt_len);

  BankData b;
  b.stamp = g;
  b.n = n_donors;
  // Without donors the three bank arrays may be null and the vectors stay empty. Otherwise cent
  // holds two doubles per donor, so 5 donors copy 10 values.
  if (n_donors > 0) {
    if (!bank || !cent || !aperture) throw std::runtime_error("teeth: null argument");
    const size_t bytes = static_cast<size_t>(g.bankBytes(n_donors));
    b.bands.assign(bank, bank + bytes);
    b.cent.assign(cent, cent + 2 * static_cast<size_t>(n_donors));
    b.aperture.assign(aperture, aperture + n_donors);
  }
  b.c_canon[0] = c_canon[0];
  b.c_canon[1] = c_canon[1];
  TeethPass pass(b, head, cfg);

  // Widening before the multiplication keeps the frame offsets below in size_t as well.
  const size_t canvas = static_cast<size_t>(g.canvas_w) * g.canvas_h;
  const size_t windowBytes = static_cast<size_t>(g.window_w) * g.window_h * 3;
  int emitted = 0;
  FrameResult r;
  // A skipped frame sets its flag and leaves its window bytes untouched. Results beyond n_frames
  // are counted but not written, so a surplus fails the final count instead of overrunning the
  // caller's arrays.
  auto store = [&] {
    if (emitted < n_frames) {
      out_flags[emitted] = r.skipped ? 1 : 0;
      if (!r.skipped) std::memcpy(out_windows + static_cast<size_t>(emitted) * windowBytes, r.window.data(), windowBytes);
    }
    ++emitted;
  };
  for (int i = 0; i < n_frames; ++i) {
    const int32_t* s = shifts ? shifts + 2 * static_cast<size_t>(i) : nullptr;
    const int shift[2] = {s ? s[0] : 0, s ? s[1] : 0};
    const bool given = s && s[0] != kNoShift;
    if (pass.push(i, frames + i * canvas * 3, masks + i * canvas, given ? shift : nullptr, &r)) store();
  }
  if (pass.flush(&r)) store();
  if (emitted != n_frames)
    throw std::runtime_error("teeth: emitted " + std::to_string(emitted) + " of " + std::to_string(n_frames) +
                             " frames");
}

}  // namespace

extern "C" {

// Returns 0 on success and 1 on failure, with the reason written to err.
int zu_zezezod_run_shift(const uint8_t* bank, int n_donors, const double* cent, const double* c_canon,
                         const double* aperture, const int32_t* stamp, const uint8_t* head_pt, size_t head_pt_len,
                         const char* head_json, const uint8_t* frames, const uint8_t* masks, const int32_t* shifts,
                         int n_frames, uint8_t* out_windows, int32_t* out_flags, char* err, int err_cap) noexcept {
  // An exception leaving this noexcept function would terminate the process, so each one becomes a
  // message here.
  try {
    runClip(bank, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, frames, masks, shifts,
            n_frames, out_windows, out_flags);
    return 0;
  } catch (const std::exception& e) {
    zu::tessera::writeTextBuffer(err, err_cap, e.what());
  } catch (...) {
    zu::tessera::writeTextBuffer(err, err_cap, "teeth: unknown failure");
  }
  return 1;
}

int zu_zezezod_run(const uint8_t* bank, int n_donors, const double* cent, const double* c_canon,
                   const double* aperture, const int32_t* stamp, const uint8_t* head_pt, size_t head_pt_len,
                   const char* head_json, const uint8_t* frames, const uint8_t* masks, int n_frames,
                   uint8_t* out_windows, int32_t* out_flags, char* err, int err_cap) noexcept {
  return zu_zezezod_run_shift(bank, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, frames,
                              masks, nullptr, n_frames, out_windows, out_flags, err, err_cap);
}

}  // extern "C"
