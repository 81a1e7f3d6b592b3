/*
 * Turns a session's timing sums into one printable line of per-frame and per-job averages in
 * milliseconds. When no paste job was counted it returns a different text saying that nothing was
 * measured, so zeros are not mistaken for timings.
 */
#include "session/zu_utt_report.h"

#include <cstdio>

namespace zu::utt {

std::string stageReport(const StageFigures& f) {
  char line[640];
  // Also keeps the stageC division below from dividing by zero; the other averages guard their own
  // divisors.
  if (f.jobsC > 0) {
    const double n = double(f.speechRendered);
    const double a = f.speechRendered > 0 ? f.stageASum / n : 0.0;
    // With a sum of 120 ms, 20 ms of it waiting, over 10 frames, stageA is 12, work 10 and wait 2.
    const double work = f.speechRendered > 0 ? (f.stageASum - f.stageAWaitSum) / n : 0.0;
    const double wait = f.speechRendered > 0 ? f.stageAWaitSum / n : 0.0;
    const double b = f.jobsB > 0 ? f.stageBSum / double(f.jobsB) : 0.0;
    const double c = f.stageCSum / double(f.jobsC);
    const double lat = f.delivered > 0 ? f.deliverSum / double(f.delivered) : 0.0;
    std::snprintf(line, sizeof line,
                  "[zu_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f stageA_wait_ms=%.3f "
                  "stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld speech frames\n",
                  f.pipe, f.jobsB, f.jobsC, a, work, wait, b, c, lat, f.delivered);
  } else {
    std::snprintf(line, sizeof line,
                  "[zu_utt-stage] MEASURED NOTHING — the stage report was asked for and the paste-job counter never "
                  "advanced (pipe=%d jobsB=%lld jobsC=0, %lld speech frames delivered). stageA/stageB/stageC and the "
                  "deliver latency are NOT reported rather than reported as zero: on this path the paste does not run "
                  "through the counted queue.\n",
                  f.pipe, f.jobsB, f.delivered);
  }
  return line;
}

}  // namespace zu::utt
