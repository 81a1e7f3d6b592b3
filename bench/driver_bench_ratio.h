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
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        seconds_[name] = r.GetAdjustedRealTime();
        fromMedian_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !fromMedian_[name]) {
        seconds_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  // Prints "<label>: <peer> / <ours> = ratio" (above 1: ours is faster).
  void printRatio(const std::string& label, const std::string& ours, const std::string& peer) const {
    auto a = seconds_.find(ours), b = seconds_.find(peer);
    if (a == seconds_.end() || b == seconds_.end() || a->second <= 0) {
      std::printf("%s: not measured\n", label.c_str());
      return;
    }
    std::printf("%s: %s / %s = %.3f (above 1 means %s is faster)\n", label.c_str(), peer.c_str(), ours.c_str(),
                b->second / a->second, ours.c_str());
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, bool> fromMedian_;
};

}  // namespace zu_bench
