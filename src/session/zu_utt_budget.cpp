/*
 * Splits a core count between director and paste, with at least one thread for each whatever the
 * input.
 */
#include "session/zu_utt_budget.h"

#include <algorithm>

namespace zu::utt {

ThreadBudget threadBudget(int cores, int directorThreads, bool pipelined) {
  ThreadBudget b;
  b.cores = std::max(cores, 1);
  b.director = directorThreads < 1 ? b.cores : directorThreads;
  // With 8 cores pipelined, a director of 6 leaves 2; one of 8 still leaves 1.
  b.paste = pipelined ? std::max(b.cores - b.director, 1) : b.cores;
  return b;
}

std::string describe(const ThreadBudget& b, bool pipelined) {
  return std::to_string(b.cores) + " cores: director " + std::to_string(b.director) + " threads, paste " +
         std::to_string(b.paste) + (pipelined ? " on its own thread beside the director" : " after the director");
}

}  // namespace zu::utt
