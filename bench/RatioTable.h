// The ratio table: each of our operations against its floors and against
// the peers, per size, from the medians of one run.
#ifndef QORVMAIL_BENCH_RATIOTABLE_H_
#define QORVMAIL_BENCH_RATIOTABLE_H_

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace QORV::Bench {

// Passes every run on to the console report and keeps the time of each
// benchmark: the median aggregate when repetitions give one, else the
// median of the runs reported.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;

  // Nanoseconds per iteration of `name`, or a negative value when it did
  // not run.
  double Nanoseconds(const std::string& name) const;

 private:
  std::map<std::string, std::vector<double>> runs_;
  std::map<std::string, double> medians_;
};

// Writes the table as Markdown and returns the number of goals missed.
int WriteRatioTable(const CollectingReporter& results, std::ostream& out);

}  // namespace QORV::Bench

#endif  // QORVMAIL_BENCH_RATIOTABLE_H_
