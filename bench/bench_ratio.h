// Console reporter that remembers each benchmark's time per iteration, so a benchmark binary
// can print how two peers measured in the same run compare.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zu_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the benchmark; otherwise its one run.
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.iterations > 0;
      if (!median && !single) continue;
      const double s = r.GetAdjustedRealTime() * unitSeconds(r.time_unit);
      record(byFunction_, r.run_name.function_name, s, median);
      record(byName_, r.benchmark_name(), s, median);
      for (const auto& [key, c] : r.counters) counters_[r.benchmark_name()][key] = c.value;
    }
  }

  // A counter of the benchmark with this full name; -1 when it was not reported.
  // `name` is a full name, or else the first full name that starts with it.
  double counter(const std::string& name, const std::string& key) const {
    auto b = counters_.find(name);
    for (auto it = counters_.begin(); b == counters_.end() && it != counters_.end(); ++it)
      if (it->first.rfind(name, 0) == 0) b = it;
    if (b == counters_.end()) return -1.0;
    const auto c = b->second.find(key);
    return c == b->second.end() ? -1.0 : c->second;
  }

  // Seconds per iteration of the benchmark named `name`: its registered function name, its full
  // name, or else the first full name that starts with it. -1 when it was not measured.
  double seconds(const std::string& name) const {
    if (auto it = byFunction_.find(name); it != byFunction_.end()) return it->second.seconds;
    if (auto it = byName_.find(name); it != byName_.end()) return it->second.seconds;
    for (const auto& [full, m] : byName_)
      if (full.rfind(name, 0) == 0) return m.seconds;
    return -1.0;
  }

  // Full benchmark names in order, for binaries that compare families registered at run time.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& kv : byName_) out.push_back(kv.first);
    return out;
  }

  // Prints "<label>: <peer> / <ours> = ratio" (above 1: ours is faster).
  void printRatio(const std::string& label, const std::string& ours, const std::string& peer) const {
    const double o = seconds(ours), p = seconds(peer);
    if (o <= 0 || p <= 0) {
      std::printf("%s: not measured\n", label.c_str());
      return;
    }
    std::printf("%s: %s / %s = %.3f (above 1 means %s is faster)\n", label.c_str(), peer.c_str(), ours.c_str(),
                p / o, ours.c_str());
  }

 private:
  struct Measure {
    double seconds = -1.0;
    bool fromMedian = false;
  };

  static void record(std::map<std::string, Measure>& into, const std::string& key, double s, bool median) {
    Measure& m = into[key];
    if (median || !m.fromMedian) m = Measure{s, median};
  }

  static double unitSeconds(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-9;
      case benchmark::kMicrosecond: return 1e-6;
      case benchmark::kMillisecond: return 1e-3;
      default: return 1.0;
    }
  }

  std::map<std::string, Measure> byFunction_, byName_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

// The command line (argv[0] .. argv[argc - 1]) with three repetitions in random order added unless
// it sets its own: medians then stand for each benchmark, and the host's drift during the run falls
// on every peer alike. Hand the result to benchmark::Initialize.
inline std::vector<char*> withInterleavedRepetitions(int argc, char** argv) {
  static std::string repetitions = "--benchmark_repetitions=3";
  static std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  bool ownRepetitions = false, ownInterleaving = false;
  for (int i = 1; i < argc; ++i) {
    ownRepetitions |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    ownInterleaving |= std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
  }
  if (!ownRepetitions) args.push_back(repetitions.data());
  if (!ownInterleaving) args.push_back(interleaving.data());
  return args;
}

}  // namespace zu_bench
