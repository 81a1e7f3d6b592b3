// What a benchmark's figures depend on, read from /proc: the processor, the load on the machine
// while it runs, and this process's page faults and resident memory.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace zu_bench {

// "model name" of /proc/cpuinfo.
inline std::string processorName() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown processor";
}

// The first three fields of /proc/loadavg ("1.02 0.88 0.61").
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One line naming the processor and the load average, for the head and foot of a run.
inline void printMachine(const char* when) {
  std::printf("%s: %s, load average %s\n", when, processorName().c_str(), loadAverage().c_str());
}

// Minor page faults of this process so far.
inline long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Anonymous resident memory of this process in bytes ("RssAnon" of /proc/self/status): the heap
// and the arenas, without the mapped files whose pages come and go with reading them.
inline long residentAnonBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8)) * 1024;
  return -1;
}

}  // namespace zu_bench
