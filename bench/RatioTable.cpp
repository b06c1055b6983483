/*
 * Gathers benchmark timings while they are reported and turns them into a Markdown table of our
 * times and their ratios to floors and peers. CollectingReporter files timings in nanoseconds
 * under the benchmark's name; the run must therefore be over before WriteRatioTable looks them up.
 * The row functions build the names they want, and a RowWriter formats the cells, showing "-" for
 * a name with no timing. One list of misses is passed through all rows, printed below the table
 * and counted for the return value.
 */
#include "RatioTable.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "BenchSupport.h"

namespace QORV::Bench {
namespace {

// Brings times to one unit, since benchmarks may report in different ones and a ratio needs both
// sides alike: 2.5 in microseconds becomes 2500.
double ToNanoseconds(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return value;
    case benchmark::kMicrosecond:
      return value * 1e3;
    case benchmark::kMillisecond:
      return value * 1e6;
    case benchmark::kSecond:
      return value * 1e9;
  }
  // Reached for a unit the switch does not list; the value is then taken as nanoseconds.
  return value;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// middle two: 4, 1, 3, 2 gives 2.5. The list must not be empty, because n / 2 - 1 would wrap
// around; Nanoseconds checks this first.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Uses a larger unit only when it divides evenly, so that no label is rounded: 2048 gives "2 KiB",
// but 1536 stays "1536 B".
std::string SizeLabel(std::size_t bytes) {
  if (bytes >= 1048576 && bytes % 1048576 == 0) {
    return std::to_string(bytes / 1048576) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0)
    return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " B";
}

const char* TextLabel(TextKind kind) {
  switch (kind) {
    case TextKind::Sbcs:
      return "1252";
    case TextKind::Dbcs:
      return "932 kana";
    case TextKind::DbcsLeadRun:
      return "932 lead run";
  }
  // A kind without a label of its own still gets a row, marked with a question mark.
  return "?";
}

// The format must take exactly one double. Text beyond 31 characters is cut off, not written past
// the buffer.
std::string Number(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Keeps a decimal where it still matters: 12.34 gives "12.3", 1234.6 gives "1235".
std::string FormatNs(double ns) {
  return Number(ns, ns < 100 ? "%.1f" : "%.0f");
}

// Builds the lookup key for a text benchmark. Results are found by exact match, so a different
// spelling gives "-" in the table and no error.
std::string Name(const std::string& what, TextKind kind, std::size_t length) {
  return what + "/" + KindName(kind) + "/" + std::to_string(length);
}

std::string Name(const std::string& what, std::size_t length) {
  return what + "/" + std::to_string(length);
}

// The first string goes into benchmark names, the second into the text of a missed goal. The order
// must follow the peer columns of the header in WriteRatioTable.
const char* const kPeers[][2] = {
    {"flatbuffers", "FlatBuffers"},
    {"protobuf", "Protocol Buffers"},
    {"capnp", "Cap'n Proto"},
};

// Fills the cells of one row of the table and keeps the goals it misses.
class RowWriter {
 public:
  // Holds references to the results and the list of misses, so both must outlive the writer; the
  // row's label is its own copy.
  RowWriter(const CollectingReporter& results, std::string row,
            std::vector<std::string>& misses)
      : results_(results), row_(std::move(row)), misses_(misses) {}

  // Time of `name` in ns, or "-" when it did not run.
  void Time(const std::string& name) {
    const double ns = results_.Nanoseconds(name);
    cells_.push_back(ns < 0 ? "-" : FormatNs(ns));
  }

  // ours / other; with a goal (ratio at most `goal`, or below it when
  // `below`), a miss is shown in bold and remembered as `what`.
  std::string Ratio(const std::string& ours, const std::string& other,
                    double goal, bool below, const std::string& what) {
    const double a = results_.Nanoseconds(ours);
    const double b = results_.Nanoseconds(other);
    // Nanoseconds gives -1 for a missing result. The divisor must also be above zero, while a time
    // of zero on our side is a valid ratio of 0.00.
    if (a < 0 || b <= 0) return "-";
    const double ratio = a / b;
    const std::string text = Number(ratio, "%.2f");
    // A goal of zero or less means the ratio is shown for information and can never be a miss.
    if (goal <= 0) return text;
    // Compares the unrounded ratio: 1.104 against a goal of at most 1.10 is a miss although it
    // prints as "1.10".
    const bool met = below ? ratio < goal : ratio <= goal;
    if (met) return text;
    misses_.push_back(row_ + ": " + what + " " + text + " (goal " +
                      (below ? "< " : "<= ") + Number(goal, "%.2f") + ")");
    return "**" + text + "**";
  }

  void Cell(std::string text) { cells_.push_back(std::move(text)); }

  void Write(std::ostream& out) const {
    out << "|";
    for (const std::string& cell : cells_) out << " " << cell << " |";
    out << "\n";
  }

 private:
  const CollectingReporter& results_;
  std::string row_;
  std::vector<std::string>& misses_;
  std::vector<std::string> cells_;
};

// Our encode + decode against one peer: its reused buffer, then its own
// buffer per message.
void PeerCell(RowWriter& row, const std::string& ours, const char* peer,
              const char* label, const std::string& record, std::size_t n) {
  // The goal is strictly below 1.0, so a tie with the peer counts as a miss. The two ratios are
  // taken in separate statements, which fixes the order of their misses in the list.
  const std::string reused = row.Ratio(
      ours, Name(std::string("peer.") + peer + "." + record, n), 1.0, true,
      std::string("encode + decode vs ") + label + ", reused buffer");
  const std::string owned = row.Ratio(
      ours, Name(std::string("peer.") + peer + "-owned." + record, n), 1.0,
      true, std::string("encode + decode vs ") + label + ", own buffer");
  row.Cell(reused + " / " + owned);
}

void WriteAddRow(const CollectingReporter& results, std::size_t n,
                 std::vector<std::string>& misses, std::ostream& out) {
  // Relies on kPayloadLengths starting with its smallest entry, the reference for the unmarshal
  // goal below.
  const std::size_t smallest = kPayloadLengths.front();
  RowWriter row(results, "add-data " + SizeLabel(n), misses);
  row.Cell("add-data");
  // Cells are placed by position alone, so a column that does not apply to payloads needs an empty
  // cell; without it the later cells would shift left under the wrong headings.
  row.Cell("");
  row.Cell(SizeLabel(n));
  row.Time(Name("add.marshal", n));
  row.Cell(row.Ratio(Name("add.marshal", n), Name("floor.add.alloccopy", n),
                     1.10, false,
                     "marshal + release vs malloc + memcpy + free"));
  row.Time(Name("add.unmarshal", n));
  // The smallest payload is its own reference: 1.00 when it ran.
  row.Cell(row.Ratio(Name("add.unmarshal", n), Name("add.unmarshal", smallest),
                     n == smallest ? 0.0 : 1.10, false,
                     "unmarshal vs unmarshal of " + SizeLabel(smallest)));
  row.Cell(row.Ratio(Name("add.unmarshal", n), Name("floor.add.bounds", n), 0,
                     false, ""));
  row.Cell("");
  row.Time(Name("add.roundtrip", n));
  for (const auto& peer : kPeers) {
    PeerCell(row, Name("add.roundtrip", n), peer[0], peer[1], "add", n);
  }
  row.Cell("");
  row.Write(out);
}

void WriteRegRow(const CollectingReporter& results, TextKind kind,
                 std::size_t n, std::vector<std::string>& misses,
                 std::ostream& out) {
  // Without lead bytes every size has a goal; with them, the long strings.
  const bool sbcs = kind == TextKind::Sbcs;
  // With lead bytes, just the last entry of kTextLengths is held to 2.0; the 0.0 for shorter
  // strings turns their goal off in Ratio.
  const double goal = sbcs ? 1.25 : (n == kTextLengths.back() ? 2.0 : 0.0);
  RowWriter row(
      results,
      std::string("registration ") + TextLabel(kind) + " " + SizeLabel(n),
      misses);
  row.Cell("registration");
  row.Cell(TextLabel(kind));
  row.Cell(SizeLabel(n) + " x2");
  row.Time(Name("reg.marshal", kind, n));
  row.Cell(row.Ratio(
      Name("reg.marshal", kind, n), Name("floor.reg.marshal", kind, n), goal,
      false, "marshal + release vs malloc + 2 strlen + 2 memcpy + free"));
  row.Time(Name("reg.unmarshal", kind, n));
  row.Cell(row.Ratio(Name("reg.unmarshal", kind, n),
                     Name("floor.reg.strlen2", kind, n), goal, false,
                     "unmarshal vs 2 strlen"));
  row.Cell(row.Ratio(Name("reg.unmarshal", kind, n),
                     Name("floor.reg.bounds", kind, n), 0, false, ""));
  // The size rule has no goal for text without lead bytes, even though that kind's other ratios
  // do.
  row.Cell(row.Ratio(Name("reg.size", kind, n), Name("floor.strlen", kind, n),
                     sbcs ? 0.0 : goal, false, "size rule vs strlen"));
  row.Time(Name("reg.roundtrip", kind, n));
  for (const auto& peer : kPeers) {
    PeerCell(row, Name("reg.roundtrip", kind, n), peer[0], peer[1], "reg", n);
  }
  row.Time(Name("reg.post", kind, n));
  row.Write(out);
}

}  // namespace

// Passes the runs on first, so the usual console output still appears.
void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    // The function name leaves out suffixes the library adds for settings such as a fixed
    // iteration count, so the keys match those built by Name.
    const std::string& name = run.run_name.function_name;
    const double ns = ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
    if (run.run_type == Run::RT_Iteration) {
      // Repetitions of one benchmark pile up under the same name; of the aggregates, just the
      // median is kept, as means and deviations would distort the list.
      runs_[name].push_back(ns);
    } else if (run.aggregate_name == "median") {
      medians_[name] = ns;
    }
  }
}

// Prefers the library's median and otherwise works one out from the single runs. That covers one
// repetition, which yields no aggregates, as well as output limited to aggregates. Returns -1 when
// neither is there.
double CollectingReporter::Nanoseconds(const std::string& name) const {
  const auto median = medians_.find(name);
  if (median != medians_.end()) return median->second;
  const auto all = runs_.find(name);
  if (all == runs_.end() || all->second.empty()) return -1;
  return Median(all->second);
}

int WriteRatioTable(const CollectingReporter& results, std::ostream& out) {
  // The fourteen columns here must agree in number and order with the cells that WriteAddRow and
  // WriteRegRow append.
  out << "| Record | Text | Size | Marshal (ns) | ÷ floor | Unmarshal (ns) | ÷ "
         "floor "
         "| ÷ bounds | Size rule ÷ strlen | Enc + dec (ns) | ÷ FlatBuffers | ÷ "
         "Protobuf "
         "| ÷ Cap'n Proto | Post office (ns) |\n"
         "|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
  // Filled while the rows are written, so the list below the table can only come after both loops
  // and follows row order.
  std::vector<std::string> misses;
  for (std::size_t n : kPayloadLengths) WriteAddRow(results, n, misses, out);
  for (TextKind kind : kTextKinds) {
    for (std::size_t n : kTextLengths)
      WriteRegRow(results, kind, n, misses, out);
  }
  out << "\n"
         "Ratios are ours ÷ the other, from median times; **bold** misses its "
         "goal.\n"
         "- Marshal: marshal + release of the block. Floor: malloc of the "
         "block, "
         "memcpy of all its bytes, free (add-data); malloc, strlen and memcpy "
         "of "
         "each string, free (registration).\n"
         "- Unmarshal ÷ floor: against the unmarshal of a 1 B payload "
         "(add-data), "
         "against strlen of both strings (registration). ÷ bounds: against the "
         "reader's bounds checks alone, inline.\n"
         "- Size rule: the size of text2 by the code page's lead bytes, "
         "against "
         "strlen + 1.\n"
         "- Peers: our marshal + unmarshal + release against the peer's encode "
         "+ "
         "verify + read back, with the peer's buffer reused / with a buffer of "
         "its "
         "own per message.\n"
         "- Post office: one whole registration, sent, answered with 16 bytes "
         "of "
         "information, copied out and released.\n"
         "- Goals: add-data marshal <= 1.10 of its floor; add-data unmarshal "
         "<= 1.10 of "
         "the 1 B one; registration marshal and unmarshal <= 1.25 of their "
         "floors "
         "in 1252, <= 2.00 in 932 at 4 KiB, size rule <= 2.00 of strlen in 932 "
         "at "
         "4 KiB; encode + decode below every peer.\n";
  out << "\n" << misses.size() << " goal(s) missed";
  out << (misses.empty() ? ".\n" : ":\n");
  for (const std::string& miss : misses) out << "- " << miss << "\n";
  // A ratio shown as "-" adds no miss, so zero means that no measured ratio missed its goal, not
  // that all benchmarks ran.
  return static_cast<int>(misses.size());
}

}  // namespace QORV::Bench
