// Real-time utterance session family of the C interface.
#include <memory>
#include <stdexcept>
#include <string>

#include "api/zu_c_boundary.h"
#include "api/zu_context.h"
#include "base/zu_pool.h"
#include "base/zu_text_buffer.h"
#include "session/zu_utt_borrow.h"
#include "session/zu_utt_settings.h"
#include "api/zu_utt_handle.h"
#include "zezezod/zu_zezezod_stream.h"
#include "zu/zu.h"

// Runs a real-time utterance session on the parts of an open context: 16-bit audio is pushed in,
// an utterance is ended or interrupted, and finished frames are pulled one at a time. Creation
// first makes sure the renderer exists, then lends the context's parts to the session, so the
// session should be destroyed before its context. Failures go to the utterance family's
// thread-local text, except in the attach call, which writes its refusal into the caller's buffer.
static_assert(zu::utt::kMaxSilenceTimeoutS == ZU_UTT_MAX_SILENCE_TIMEOUT_S &&
                  zu::utt::kMaxRampFrames == ZU_UTT_MAX_RAMP_FRAMES,
              "the C interface states the session's option bounds");

namespace {

using zu::capi::guarded;
using zu::capi::guardedVoid;
using zu::capi::UttFamily;
using Err = zu::capi::ErrorSlot<UttFamily>;

// At most cap - 1 characters, and the buffer's last byte always 0.
void writeText(char* buf, int cap, const std::string& text) {
  // A null buffer or a cap of 0 means the caller wants no text. The test also keeps buf[cap - 1]
  // in range: a cap of 1 leaves just the zero in buf[0].
  if (buf == nullptr || cap <= 0) return;
  zu::tessera::writeTextBuffer(buf, cap, text);
  buf[cap - 1] = '\0';
}

// Null strings become empty ones, while the numbers pass through as given, with no range check
// here.
zu::utt::Options optionsOf(const zu_utt_opts& o) {
  zu::utt::Options r;
  r.motionDir = o.motion_dir ? o.motion_dir : "";
  r.threads = o.threads;
  r.ep = o.ep ? o.ep : "";
  r.steadyModel = o.steady_model ? o.steady_model : "";
  r.eager = o.eager;
  r.silenceTimeoutS = o.silence_timeout_s;
  r.endRampFrames = o.end_ramp_frames;
  r.interruptRampFrames = o.interrupt_ramp_frames;
  return r;
}

}  // namespace

extern "C" {

ZU_API zu_utt* zu_utt_create(zu_ctx* ctx, const zu_utt_opts* opts) noexcept {
  return guarded<UttFamily>("zu_utt_create", static_cast<zu_utt*>(nullptr), [&] {
    if (ctx == nullptr || opts == nullptr) throw std::runtime_error("NULL ctx/opts");
    // Checked before ensureRenderer, so a refused thread count does not leave a new renderer
    // behind in the context.
    zu::pool::requireThreadBound(opts->threads, "opts.threads");
    // Must run before the parts are gathered, since the next statement dereferences ctx->renderer.
    // The renderer stays in the context, so a later session finds it ready.
    zu::capi::ensureRenderer(*ctx);
    // The members are filled by position, so this order must match the declaration of Borrowed.
    // threads is the whole budget and rendererThreads what the renderer was built with, such as 8
    // and 2 when the caller chose neither threads nor ep.
    const zu::utt::Borrowed parts{ctx->manifest, *ctx->identity, ctx->drive, *ctx->renderer, *ctx->paste,
                                  *ctx->cursor,  ctx->threads,   ctx->ep,        ctx->rendererThreads};
    return new zu_utt(parts, optionsOf(*opts));
  });
}

ZU_API zu_utt* zu_utt_open(zu_ctx* ctx, const char* motion_dir) noexcept {
  // Zeroes every option, so apart from motion_dir the strings are null, which optionsOf turns into
  // empty ones, and the numbers are 0.
  zu_utt_opts o{};
  o.motion_dir = motion_dir;
  return zu_utt_create(ctx, &o);
}

ZU_API void zu_utt_destroy(zu_utt* s) noexcept { delete s; }

ZU_API const char* zu_utt_last_error(void) noexcept { return Err::get(); }

ZU_API int zu_utt_ready(zu_utt* s) noexcept {
  return guarded<UttFamily>("zu_utt_ready", -1, [&] {
    if (s == nullptr) return -1;
    std::string failure;
    const int r = s->session.ready(&failure);
    // The session hands its failure back as text instead of throwing, so the guard does not see it
    // and the slot is filled here.
    if (r < 0) Err::setMessage(failure);
    return r;
  });
}

ZU_API int zu_utt_push_audio(zu_utt* s, const int16_t* pcm, int n) noexcept {
  return guarded<UttFamily>("zu_utt_push_audio", 0, [&] {
    // An n of 0 is accepted, though pcm must still be non-null.
    if (s == nullptr || pcm == nullptr || n < 0) throw std::runtime_error("bad args");
    s->session.pushAudio(pcm, n);
    return 1;
  });
}

ZU_API void zu_utt_end_utterance(zu_utt* s) noexcept {
  guardedVoid<UttFamily>("zu_utt_end_utterance", [&] {
    // A null session is ignored without an error text.
    if (s) s->session.endUtterance();
  });
}

ZU_API void zu_utt_interrupt(zu_utt* s) noexcept {
  guardedVoid<UttFamily>("zu_utt_interrupt", [&] {
    if (s) s->session.interrupt();
  });
}

ZU_API int zu_utt_frames_available(zu_utt* s) noexcept {
  return guarded<UttFamily>("zu_utt_frames_available", 0, [&] { return s ? s->session.framesAvailable() : 0; });
}

ZU_API int zu_utt_pull_frame(zu_utt* s, uint8_t* out, size_t out_size, zu_utt_frame_info* info) noexcept {
  return guarded<UttFamily>("zu_utt_pull_frame", 0, [&] {
    if (s == nullptr || out == nullptr) throw std::runtime_error("bad args");
    zu::utt::FrameInfo fi;
    // Empty and TooSmall both end in a return of 0. Empty leaves the error text cleared, while
    // TooSmall throws and so sets it, which is how a caller tells waiting from failing.
    switch (s->session.pullFrame(out, out_size, info ? &fi : nullptr)) {
      case zu::utt::Session::Pull::Empty:
        return 0;
      case zu::utt::Session::Pull::TooSmall:
        throw std::runtime_error("buffer too small");
      case zu::utt::Session::Pull::Copied:
        break;
    }
    // Filled only after a frame was copied, so a return of 0 leaves the caller's struct as it was.
    if (info) {
      info->serial = fi.serial;
      info->kind = fi.kind;
      info->frame = fi.frame;
      info->seq = fi.seq;
    }
    return 1;
  });
}

ZU_API void zu_utt_get_stats(zu_utt* s, zu_utt_stats* out) noexcept {
  guardedVoid<UttFamily>("zu_utt_get_stats", [&] {
    if (s == nullptr || out == nullptr) return;
    // One copy is taken and then spread over the C struct, so the fields all come from the same
    // stats() call.
    const zu::utt::Stats st = s->session.stats();
    out->frames_pulled = st.framesPulled;
    out->speech_frames_pulled = st.speechFramesPulled;
    out->utterances = st.utterances;
    out->first_frame_latency_ms = st.firstFrameLatencyMs;
    out->stage_a_ms = st.stageAms;
    out->state = st.state;
  });
}

ZU_API int zu_utt_render_status(zu_utt* s, char* buf, int cap, uint64_t* failures) noexcept {
  return guarded<UttFamily>("zu_utt_render_status", 0, [&] {
    std::string text;
    // Starts at 0 with an empty text, so a null session reports no failures and still overwrites
    // what the caller's buffers held.
    uint64_t count = 0;
    const bool fatal = s ? s->session.renderStatus(&text, &count) : false;
    if (failures) *failures = count;
    writeText(buf, cap, text);
    // -1 is returned only for a failure the session calls fatal. A count above 0 with a return of
    // 0 means failures it does not call fatal.
    return fatal ? -1 : 0;
  });
}

// Uses its own try blocks instead of the guard because the refusal goes to err, not to the
// family's slot. The result is also the reverse of the other entries: 0 means attached and 1 means
// refused.
ZU_API int zu_utt_zezezod_attach(zu_utt* s, const uint8_t* bank, int n_donors, const double* cent,
                                 const double* c_canon, const double* aperture, const int32_t* stamp,
                                 const uint8_t* head_pt, size_t head_pt_len, const char* head_json,
                                 const char* manifest_json, char* err, int err_cap) noexcept {
  const char* fn = "zu_utt_zezezod_attach";
  std::string refusal;
  try {
    if (s == nullptr) throw std::invalid_argument("null session");
    if (!bank || !cent || !c_canon || !aperture || !stamp || !head_pt || !head_json || !manifest_json)
      throw std::invalid_argument("a required member is null — this ABI has no partial-attach state");
    if (n_donors <= 0) throw std::invalid_argument("n_donors <= 0");
    zu::utt::BorrowMembers m;
    m.bank = bank;
    m.nDonors = n_donors;
    m.cent = cent;
    m.cCanon = c_canon;
    m.aperture = aperture;
    m.stamp = stamp;
    m.headPt = head_pt;
    m.headPtLen = head_pt_len;
    m.headJson = head_json;
    m.manifestJson = manifest_json;
    // The borrow is built in full from the session's manifest and target keypoints before
    // attachBorrow is called, so a throw while building never reaches the attach.
    zu::utt::BuiltBorrow built = zu::utt::buildBorrow(m, s->session.manifest(), s->session.xsTarget());
    s->session.attachBorrow(std::move(built.borrow), built.geometry);
    return 0;
  } catch (const std::exception& e) {
    refusal = std::string(fn) + ": " + e.what();
  } catch (...) {
    refusal = std::string(fn) + ": unknown failure";
  }
  try {
    writeText(err, err_cap, refusal);
  } catch (...) {
    writeText(err, err_cap, "zu_utt_zezezod_attach: out of memory");
  }
  return 1;
}

ZU_API int zu_utt_zezezod_stats(zu_utt* s, uint64_t* applied, uint64_t* refused, char* buf, int cap) noexcept {
  return guarded<UttFamily>("zu_utt_zezezod_stats", 0, [&] {
    std::string text;
    const int r = s ? s->session.borrowStats(applied, refused, &text) : 0;
    // With a null session borrowStats is not called, so the two counters are zeroed here and the
    // caller does not read stale values.
    if (s == nullptr) {
      if (applied) *applied = 0;
      if (refused) *refused = 0;
    }
    writeText(buf, cap, text);
    return r;
  });
}

ZU_API int zu_utt_zezezod_geometry(zu_utt* s, char* buf, int cap) noexcept {
  return guarded<UttFamily>("zu_utt_zezezod_geometry", 0, [&] {
    std::string text;
    const bool attached = s ? s->session.borrowGeometry(&text) : false;
    // Written whether or not a borrow is attached, so an earlier text does not stay in the buffer.
    writeText(buf, cap, text);
    return attached ? 1 : 0;
  });
}

ZU_API int zu_utt_zezezod_synth_w(zu_utt* s, double* mean, double* max, uint64_t* count) noexcept {
  // A null session gives 0 without calling the session, which leaves mean, max and count
  // untouched.
  return guarded<UttFamily>("zu_utt_zezezod_synth_w", 0,
                            [&] { return s && s->session.borrowSynthWeight(mean, max, count) ? 1 : 0; });
}

}  // extern "C"
