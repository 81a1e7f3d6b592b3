// Context family of the C interface: last-error text, bundle opening, the simple queries and
// the frame operations (render, paste, driver frame).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "base/zu_finite.h"
#include "base/zu_log.h"
#include "api/zu_context.h"
#include "api/zu_c_boundary.h"
#include "bundle/zu_members.h"
#include "base/zu_pool.h"
#include "zu/zu.h"

// Opens a bundle into one context and serves its size queries and frame operations, with failures
// kept in the core family's thread-local text. The manifest is loaded first because the identity,
// drive tables, mask and cursor are all built from it, while the renderer waits for the first
// render. A render leaves its crop pointer in lastCrop, and zu_paste_last draws that crop over a
// driver frame in the context's own buffer. The RGBA entries chain these two steps, and the drive
// entries first turn a drive row into a frame index and two keypoint rows.
static_assert(zu::pool::kMaxThreads == ZU_MAX_THREADS, "the C interface states the library's thread bound");

using zu::capi::CoreFamily;
using zu::capi::guarded;
using Err = zu::capi::ErrorSlot<CoreFamily>;

namespace zu::capi {

// Does nothing once a renderer exists, so the thread count and ep of the first build stay in
// force. zu_utt_create calls it as well, since a session works on the context's renderer.
void ensureRenderer(zu_ctx& ctx) {
  if (ctx.renderer) return;
  int intra = ctx.threads;
  // The cap applies only when the caller gave neither a positive thread count nor an ep: a budget
  // of 8 then becomes 2, and a budget of 1 stays 1. With 8 threads asked for, intra stays 8.
  if (!ctx.threadsChosen && ctx.ep.empty()) {
    intra = std::min(ctx.threads, 2);
    zu::log::info(
                 "[zu] director intra-op %d of pool %d: the caller did not choose, the core sized it for the zu_utt "
                 "pipeline\n",
                 intra, ctx.threads);
  }
  // The thread count is recorded after the build, so a throwing constructor leaves both members as
  // they were and the next call tries again.
  ctx.renderer = std::make_unique<Renderer>(ctx.manifest, *ctx.identity, ctx.modelKey, intra, ctx.ep);
  ctx.rendererThreads = intra;
}

}  // namespace zu::capi

namespace {

// Expects one byte per crop pixel, so a crop of 512 needs 262144 bytes. A shorter file throws;
// bytes beyond that size are not read.
std::vector<uint8_t> readPasteMask(const zu::Manifest& m) {
  const std::string path = zu::resolveMember(m.dir, "mask_512.u8");
  const size_t need = size_t(m.crop) * size_t(m.crop);
  std::vector<uint8_t> mask(need);
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("mask read failed");
  f.read(reinterpret_cast<char*>(mask.data()), std::streamsize(need));
  if (size_t(f.gcount()) != need) throw std::runtime_error("mask read failed");
  return mask;
}

// A keypoint argument with a value that is not a finite number renders as a crop of NaN.
void requireFiniteKeypoints(const float* kp, const char* name) {
  const std::string where = zu::nonFiniteKeypoint(kp, zu::kKeypointFloats);
  if (!where.empty()) throw std::runtime_error(std::string(name) + " " + where + " — refusing to render");
}

// The null test comes first, so the manifest is read only through a real pointer. With NT = 100
// the accepted indices are 0 to 99.
bool validFrame(const zu_ctx* ctx, int i) { return ctx != nullptr && i >= 0 && i < ctx->manifest.NT; }

// The factors are widened before they are multiplied, so the product is not formed in int. A 1920
// x 1080 frame gives 6220800 bytes.
size_t frameBytes(const zu_ctx* ctx) { return size_t(ctx->manifest.W) * size_t(ctx->manifest.H) * 3; }

// The order matters: the cursor first fills out with driver frame i, then the crop is composited
// over it with that frame's M(i). The other way round, the driver frame would overwrite the paste.
// No size is passed, so out must already hold frameBytes(ctx) bytes.
void pasteInto(zu_ctx* ctx, int i, const float* crop, uint8_t* out) {
  ctx->cursor->pullAt(i, out);
  ctx->paste->composite(crop, 255.0f, ctx->identity->M(i), out, ctx->manifest.W, ctx->manifest.H);
}

// Pastes the last crop into driver frame i and expands it to RGBA.
int pasteToRGBA(zu_ctx* ctx, int i, uint8_t* out, size_t out_size) {
  if (out == nullptr || out_size < size_t(ctx->manifest.W) * size_t(ctx->manifest.H) * 4) {
    Err::setMessage("zu_render_*_rgba: out buffer too small");
    return 0;
  }
  // zu_paste_last sets the error text itself, so a null result needs no message here.
  const uint8_t* p = zu_paste_last(ctx, i);
  if (p == nullptr) return 0;
  const size_t pixels = size_t(ctx->manifest.W) * size_t(ctx->manifest.H);
  // Both buffers are interleaved, so pixel k moves from byte 3k to byte 4k. Pixel 2 goes from
  // bytes 6-8 to bytes 8-10, and byte 11 becomes its opaque alpha.
  for (size_t k = 0; k < pixels; ++k) {
    out[4 * k] = p[3 * k];
    out[4 * k + 1] = p[3 * k + 1];
    out[4 * k + 2] = p[3 * k + 2];
    out[4 * k + 3] = 255;
  }
  return 1;
}

}  // namespace

extern "C" {

// Must not clear the slot, or the text would be gone before the caller reads it. The pointer leads
// into the calling thread's slot, so it is good only until that thread's next core call.
ZU_API const char* zu_last_error(void) noexcept { return Err::get(); }

ZU_API int zu_host_kp_rows(void) noexcept { Err::clear(); return kHostKpRows; }

ZU_API zu_ctx* zu_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) noexcept {
  return guarded<CoreFamily>("zu_create", static_cast<zu_ctx*>(nullptr), [&] {
    if (bundle_dir == nullptr || model_key == nullptr) throw std::runtime_error("NULL bundle_dir/model_key");
    zu::pool::requireThreadBound(threads, "threads");
    auto ctx = std::make_unique<zu_ctx>();
    // Zero threads means the caller did not choose: the pool's size becomes the budget, and
    // threadsChosen stays false for ensureRenderer to read later.
    const bool chosen = threads > 0;
    const int budget = chosen ? threads : zu::pool::threads();
    zu::driver::installPriorVideoPlayer();  // a video-coded warp prior plays through a prior cursor
    // From here on the unique_ptr owns a partly filled context, so a throw in a later step frees
    // what was already loaded. Ownership passes to the caller only through release() at the end.
    ctx->manifest = zu::loadManifest(bundle_dir);
    ctx->identity = std::make_unique<zu::Identity>(ctx->manifest);
    ctx->drive = zu::loadDrive(ctx->manifest);
    ctx->threads = budget;
    ctx->ep = ep ? ep : "";
    ctx->threadsChosen = chosen;
    ctx->modelKey = model_key;
    ctx->paste = std::make_unique<zu::Paste>(readPasteMask(ctx->manifest), ctx->manifest.crop, ctx->manifest.unsharp);
    ctx->cursor = zu::DriverCursor::open(ctx->manifest, 2, 11);
    // Sized here because zu_paste_last writes into it without a size check of its own.
    ctx->frame.resize(frameBytes(ctx.get()));
    return ctx.release();
  });
}

// A null handle is accepted, as delete ignores it. The buffer returned by zu_paste_last dies with
// the context.
ZU_API void zu_destroy(zu_ctx* ctx) noexcept { Err::clear(); delete ctx; }

ZU_API int zu_width(const zu_ctx* ctx) noexcept { Err::clear(); return ctx ? ctx->manifest.W : 0; }
ZU_API int zu_height(const zu_ctx* ctx) noexcept { Err::clear(); return ctx ? ctx->manifest.H : 0; }
ZU_API int zu_nt(const zu_ctx* ctx) noexcept { Err::clear(); return ctx ? ctx->manifest.NT : 0; }
ZU_API int zu_crop(const zu_ctx* ctx) noexcept { Err::clear(); return ctx ? ctx->manifest.crop : 0; }
ZU_API int zu_drive_frames(const zu_ctx* ctx) noexcept { Err::clear(); return ctx ? ctx->manifest.frames : 0; }

ZU_API const float* zu_render_kp_crop(zu_ctx* ctx, int i, const float* kp_source, const float* kp_driven) noexcept {
  return guarded<CoreFamily>("zu_render_kp_crop", static_cast<const float*>(nullptr), [&] {
    if (!validFrame(ctx, i) || kp_source == nullptr || kp_driven == nullptr) throw std::runtime_error("bad args");
    requireFiniteKeypoints(kp_source, "kp_source");
    requireFiniteKeypoints(kp_driven, "kp_driven");
    zu::capi::ensureRenderer(*ctx);
    const float* crop = ctx->renderer->render(&i, kp_source, kp_driven, 1);
    // Reached only when render did not throw, so a refused call leaves the earlier pointer in
    // place.
    ctx->lastCrop = crop;
    return crop;
  });
}

ZU_API const float* zu_render_drive_crop(zu_ctx* ctx, int d) noexcept {
  Err::clear();
  // The index is checked here because the drive tables are read before zu_render_kp_crop can test
  // anything. That call then checks the frame index taken from si.
  if (ctx == nullptr || d < 0 || d >= ctx->drive.n) {
    Err::setMessage("zu_render_drive_crop: bad frame index");
    return nullptr;
  }
  // Both tables hold their rows back to back. With 63 floats a row, row 2 would start at float
  // 126.
  const size_t off = size_t(d) * zu::kKeypointFloats;
  return zu_render_kp_crop(ctx, ctx->drive.si[size_t(d)], ctx->drive.xs.data() + off, ctx->drive.xd.data() + off);
}

ZU_API int zu_paste_crop(zu_ctx* ctx, int i, const float* crop, uint8_t* out, size_t out_size) noexcept {
  return guarded<CoreFamily>("zu_paste_crop", 0, [&] {
    if (!validFrame(ctx, i) || crop == nullptr || out == nullptr || out_size < frameBytes(ctx))
      throw std::runtime_error("bad args / out too small");
    // Works wholly in the caller's buffer and leaves lastCrop and frame alone, which lets the
    // stream runner paste on one thread while another renders.
    pasteInto(ctx, i, crop, out);
    return 1;
  });
}

ZU_API const uint8_t* zu_paste_last(zu_ctx* ctx, int i) noexcept {
  return guarded<CoreFamily>("zu_paste_last", static_cast<const uint8_t*>(nullptr), [&] {
    if (!validFrame(ctx, i) || ctx->lastCrop == nullptr) throw std::runtime_error("bad args / no prior render");
    // The buffer is shared by each call on this context, so the next zu_paste_last or RGBA render
    // overwrites the returned pixels.
    pasteInto(ctx, i, ctx->lastCrop, ctx->frame.data());
    return static_cast<const uint8_t*>(ctx->frame.data());
  });
}

ZU_API int zu_render_kp_rgba(zu_ctx* ctx, int i, const float* kp_source, const float* kp_driven, uint8_t* out,
                             size_t out_size) noexcept {
  if (ctx == nullptr) return 0;
  // A failed render must stop here, because lastCrop may still hold an older crop that would then
  // be pasted.
  if (zu_render_kp_crop(ctx, i, kp_source, kp_driven) == nullptr) return 0;
  return pasteToRGBA(ctx, i, out, out_size);
}

ZU_API int zu_render_drive_rgba(zu_ctx* ctx, int d, uint8_t* out, size_t out_size) noexcept {
  if (ctx == nullptr) return 0;
  if (zu_render_drive_crop(ctx, d) == nullptr) return 0;
  // A non-null crop proves that d was in range, so si needs no second check.
  return pasteToRGBA(ctx, ctx->drive.si[size_t(d)], out, out_size);
}

ZU_API const uint8_t* zu_target_frame(zu_ctx* ctx, int i) noexcept {
  return guarded<CoreFamily>("zu_target_frame", static_cast<const uint8_t*>(nullptr), [&] {
    if (!validFrame(ctx, i)) throw std::runtime_error("bad args");
    int index = -1;
    // Returns the cursor's pointer rather than ctx->frame, so a later paste into frame does not
    // write through it.
    return ctx->cursor->pullAt(i, &index);
  });
}

}  // extern "C"
