// How a session shares the cores between the director and the stage that pastes.
#pragma once

#include <string>

namespace zu::utt {

struct ThreadBudget {
  int cores = 1;     // the engine's thread budget
  int director = 1;  // intra-operator threads the director runs with
  int paste = 1;     // threads the pasting stage's parallel loops use, itself included
};

// Inline, the run thread renders and then pastes, so each in turn has every core. Pipelined, the
// paste thread works while the director runs: it gets the cores the director leaves, and one
// when the director holds them all. directorThreads < 1 counts as every core.
ThreadBudget threadBudget(int cores, int directorThreads, bool pipelined);

// One line for the log: "<cores> cores: director <d> threads, paste <p> (<road>)".
std::string describe(const ThreadBudget& b, bool pipelined);

}  // namespace zu::utt
