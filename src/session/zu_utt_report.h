// The stage report a session prints at destruction when ZU_UTT_STAGE_REPORT asks for it.
#pragma once

#include <string>

namespace zu::utt {

struct StageFigures {
  int pipe = 0;  // 1 when the teeth stage runs on its own thread
  long long speechRendered = 0, jobsB = 0, jobsC = 0, delivered = 0;
  double stageASum = 0, stageAWaitSum = 0, stageBSum = 0, stageCSum = 0, deliverSum = 0;  // ms
};

// The report line (ending in a newline).
std::string stageReport(const StageFigures& f);

}  // namespace zu::utt
