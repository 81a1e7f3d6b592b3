/*
 * Draws a progress line on stderr by returning to the line start with \r and printing over the
 * previous text; done() forces a last draw and adds the newline.
 */
#include "zu_progress.h"

#include <cstdio>

namespace zu::tool {

ProgressLine::ProgressLine(int total, double secondsPerFrame)
    : total_(total), secondsPerFrame_(secondsPerFrame), start_(std::chrono::steady_clock::now()), lastDraw_(start_) {}

double ProgressLine::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressLine::update(int done, bool force) {
  const auto now = std::chrono::steady_clock::now();
  // The first call is drawn at once because drawn_ is still false.
  if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  drawn_ = true;
  const double secs = elapsed();
  const double fps = secs > 0 ? done / secs : 0.0;
  char rtf[48] = "";
  // With 0.04 s per frame, 50 frames are 2 s of media; reached after 1 s of wall time they show
  // rtf 0.50.
  if (secondsPerFrame_ > 0 && done > 0)
    std::snprintf(rtf, sizeof rtf, "  rtf %.2f", secs / (done * secondsPerFrame_));
  if (total_ > 0) {
    constexpr int kWidth = 30;
    // 50 of 200 frames fill 50 * 30 / 200 = 7 cells. Capping at kWidth keeps the precision of the
    // dots from going negative, which printf would treat as no limit.
    const int filled = done >= total_ ? kWidth : done * kWidth / total_;
    std::fprintf(stderr, "\r[%.*s%.*s] %d/%d frames  %.1f fps%s ", filled, "##############################",
                 kWidth - filled, "..............................", done, total_, fps, rtf);
  } else {
    std::fprintf(stderr, "\r%d frames  %.1f fps%s ", done, fps, rtf);
  }
  std::fflush(stderr);
}

void ProgressLine::done(int frames) {
  update(frames, true);
  std::fputc('\n', stderr);
}

}  // namespace zu::tool
