// qorvmail_bench_table: the Markdown tables of one benchmark run, from the
// rounds that the suites write (Paired.h), with a second run's ratios
// beside the first run's when given.
//
//   qorvmail_bench_table FILE... [--repeat FILE...]
//
// The rounds of all files before --repeat make the first run, those after
// it the second; a pair's figures pool all its rounds of one run.
//
// A ratio cell reads "median (first quartile–third quartile)" of the
// per-round ratios, then "/ median" of the second run; a second-run median
// outside the first run's interquartile range is marked with "!". A median
// that misses its goal is bold. The tables end with the goals missed and
// how the second run compares.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// NAN marks a figure that was not measured. A pair timed alone keeps it in everything but rounds
// and oursNs, and the cells print it as "-".
struct Summary {
  std::size_t rounds = 0;
  double ratio = NAN;
  double q1 = NAN;
  double q3 = NAN;
  double oursNs = NAN;
  double otherNs = NAN;
};

using Results = std::map<std::string, Summary>;

// Every round of every pair, from every file of one run.
struct Rounds {
  // ours and other get one entry per round and stay equally long; ratios skips rounds without a
  // second time, so its indexes need not match theirs.
  std::vector<double> ours;
  std::vector<double> other;
  std::vector<double> ratios;
};

// Appends to what is already there, so loading several files into one map pools their rounds. On a
// malformed line it returns false but leaves the rounds read before it in the map.
bool Load(const char* path, std::map<std::string, Rounds>& into) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::cerr << "cannot read " << path << "\n";
    return false;
  }
  char line[512];
  bool ok = true;
  while (ok && std::fgets(line, sizeof line, file) != nullptr) {
    if (line[0] == '#' || line[0] == '\n') continue;
    char* tab = std::strchr(line, '\t');
    char* rest = nullptr;
    double ours = 0;
    double other = 0;
    if (tab != nullptr) {
      *tab = '\0';
      // The name was cut off in place at the tab, so line now holds the name alone. strtod skips
      // leading white space, which carries the second call over the next tab.
      ours = std::strtod(tab + 1, &rest);
      other = std::strtod(rest, &rest);
    }
    if (tab == nullptr || rest == nullptr || (*rest != '\n' && *rest != 0)) {
      std::cerr << path << ": malformed line\n";
      ok = false;
      break;
    }
    Rounds& rounds = into[line];
    rounds.ours.push_back(ours);
    rounds.other.push_back(other);
    // A second time of 0 means that ours was timed alone, so there is nothing to divide by. Times
    // of 20 and 16 give the ratio 1.25.
    if (other > 0) rounds.ratios.push_back(ours / other);
  }
  // A malformed line leaves the loop by break, not by return, so that the file is closed on that
  // path too.
  std::fclose(file);
  return ok;
}

// The q-quantile of sorted `values`, interpolated between neighbours.
double Quantile(const std::vector<double>& sorted, double q) {
  // Needs at least one value, since size() - 1 would wrap on an empty vector. The position counts
  // the gaps between values: for 1, 2, 3, 4 and q = 0.25 it is 0.75, so the result lies three
  // quarters of the way from 1 to 2, at 1.75.
  const double at = q * static_cast<double>(sorted.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  // Keeps the upper neighbour inside the vector when the position is the last element, as it is
  // for a single value, which is then its own quantile.
  const std::size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] +
         (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

// Takes a copy, so that sorting does not disturb the caller's round order. With an even count it
// gives the mean of the two middle values.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return Quantile(values, 0.5);
}

// Sorts the ratios of its argument in place, hence the non-const reference. Load creates an entry
// only to push a round into it, so Median gets at least one value here.
Results Summarise(std::map<std::string, Rounds>& all) {
  Results results;
  for (auto& [name, rounds] : all) {
    Summary& s = results[name];
    s.rounds = rounds.ours.size();
    s.oursNs = Median(rounds.ours);
    if (rounds.ratios.empty()) continue;
    s.otherNs = Median(rounds.other);
    std::sort(rounds.ratios.begin(), rounds.ratios.end());
    // This is the median of the ratios, not the ratio of the medians, so it need not match the two
    // time cells. Rounds of 10/10, 20/10 and 30/30 have median times 20 and 10, but a median ratio
    // of 1.
    s.ratio = Quantile(rounds.ratios, 0.5);
    s.q1 = Quantile(rounds.ratios, 0.25);
    s.q3 = Quantile(rounds.ratios, 0.75);
  }
  return results;
}

std::string Number(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Keeps one decimal below 100 and none from there on: 12.34 prints as 12.3 and 250.4 as 250.
std::string Nanoseconds(double ns) {
  if (std::isnan(ns)) return "-";
  return Number(ns, ns < 100 ? 1 : 0);
}

// Uses a larger unit only for whole multiples, so no label is rounded: 65536 becomes 64 KiB, but
// 1536 stays 1536 B.
std::string SizeLabel(std::size_t bytes) {
  if (bytes >= 1048576 && bytes % 1048576 == 0) {
    return std::to_string(bytes / 1048576) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return std::to_string(bytes / 1024) + " KiB";
  }
  return std::to_string(bytes) + " B";
}

// The keys are the text part of the pair names, as in reg.post/dbcs/64.
const char* TextLabel(const std::string& kind) {
  if (kind == "sbcs") return "no lead bytes";
  if (kind == "dbcs") return "932 kana";
  if (kind == "dbcs-leadrun") return "932 lead run";
  if (kind == "gbk-leadrun") return "936 lead run";
  return "?";
}

// A goal for a ratio: at most `limit`, or below it when `below`.
struct Goal {
  // Ratio tests a goal only when this is above 0, so a default Goal can never be missed.
  double limit = 0;  // 0: none
  bool below = false;
  std::string what;
};

// Ratio records misses and second-run comparisons while the cells are being built, so WriteSummary
// must run after the last table. Both results are held by reference or pointer and must outlive
// this object.
class Tables {
 public:
  Tables(const Results& first, const Results* second)
      : first_(first), second_(second) {}

  const Summary* Find(const std::string& name) const {
    const auto at = first_.find(name);
    return at == first_.end() ? nullptr : &at->second;
  }

  std::string Time(const std::string& name, bool other = false) const {
    const Summary* s = Find(name);
    if (s == nullptr) return "-";
    return Nanoseconds(other ? s->otherNs : s->oursNs);
  }

  // The ratio cell of pair `name`, checked against `goal` in row `row`.
  std::string Ratio(const std::string& name, const std::string& row,
                    const Goal& goal = {}) {
    // A pair that did not run, or was timed alone, leaves here before the goal check, so it counts
    // neither as a miss nor as a comparison.
    const Summary* s = Find(name);
    if (s == nullptr || std::isnan(s->ratio)) return "-";
    std::string median = Number(s->ratio, 2);
    if (goal.limit > 0) {
      // The test uses the unrounded ratio: 1.0504 misses a limit of 1.05 although both print as
      // 1.05.
      const bool met =
          goal.below ? s->ratio < goal.limit : s->ratio <= goal.limit;
      if (!met) {
        // The miss is recorded before the bold marks are added, so the summary gets the plain
        // number.
        misses_.push_back(row + ": " + goal.what + " " + median + " (goal " +
                          (goal.below ? "< " : "<= ") + Number(goal.limit, 2) +
                          ")");
        median = "**" + median + "**";
      }
    }
    std::string cell =
        median + " (" + Number(s->q1, 2) + "–" + Number(s->q3, 2) + ")";
    if (second_ != nullptr) {
      const auto again = second_->find(name);
      if (again == second_->end() || std::isnan(again->second.ratio)) {
        cell += " / -";
      } else {
        const double r = again->second.ratio;
        // The quartiles themselves count as inside. The values are unrounded, so a mark can appear
        // beside figures that print alike.
        const bool inside = r >= s->q1 && r <= s->q3;
        // Counts only ratios that both runs have. Each adds at most one entry to outside_, so the
        // subtraction in WriteSummary cannot wrap.
        ++compared_;
        if (!inside) outside_.push_back(row + ", " + name);
        cell += " / " + Number(r, 2) + (inside ? "" : " !");
      }
    }
    return cell;
  }

  void WriteSummary(std::ostream& out) const {
    out << "\n"
        << misses_.size() << " goal(s) missed"
        << (misses_.empty() ? ".\n" : ":\n");
    for (const std::string& miss : misses_) out << "- " << miss << "\n";
    if (second_ == nullptr) return;
    out << "\nSecond run: " << compared_ - outside_.size() << " of "
        << compared_
        << " ratios lie within the first run's interquartile range";
    out << (outside_.empty() ? ".\n" : "; outside (!):\n");
    for (const std::string& pair : outside_) out << "- " << pair << "\n";
  }

 private:
  const Results& first_;
  const Results* second_;
  std::vector<std::string> misses_;
  std::vector<std::string> outside_;
  std::size_t compared_ = 0;
};

void Row(std::ostream& out, const std::vector<std::string>& cells) {
  out << "|";
  for (const std::string& cell : cells) out << " " << cell << " |";
  out << "\n";
}

// The tables look up pairs by names built from these lists, so a size or kind absent here gets no
// row even if its rounds were loaded.
const std::vector<std::size_t> kPayloads = {1, 64, 4096, 65536, 1048576};
// The last entry also selects the rows with the special lead-run goals, so appending a size moves
// those goals to it.
const std::vector<std::size_t> kTexts = {8, 64, 4096};
const char* const kKinds[] = {"sbcs", "dbcs", "dbcs-leadrun"};

// True when any of `names` ran.
bool Ran(const Results& results, std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    if (results.count(name) != 0) return true;
  }
  return false;
}

// The header `header` and then `rows`, when there are any.
void WriteRows(std::ostream& out, const std::string& header,
               const std::vector<std::vector<std::string>>& rows) {
  // A suite that did not run leaves no bare header behind. The blank line after the rows ends the
  // Markdown table.
  if (rows.empty()) return;
  out << header;
  for (const auto& cells : rows) Row(out, cells);
  out << "\n";
}

void WriteClerkTable(Tables& t, const Results& results, std::ostream& out) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t n : kPayloads) {
    const std::string at = "/" + std::to_string(n);
    // Either pair is enough for a row; cells of the other then show "-".
    if (!Ran(results, {"add.marshal:floor" + at, "add.unmarshal:floor" + at})) {
      continue;
    }
    const std::string row = "add-data " + SizeLabel(n);
    // Each row needs twelve cells to match the header below, so the post office column is filled
    // with an empty one.
    rows.push_back({"add-data", "", SizeLabel(n),
                    t.Time("add.marshal:floor" + at),
                    t.Time("add.marshal:floor" + at, true),
                    t.Ratio("add.marshal:floor" + at, row,
                            {n <= 64 ? 1.05 : 1.10, false, "marshal ÷ floor"}),
                    t.Ratio("add.marshal:inline" + at, row),
                    t.Time("add.unmarshal:floor" + at),
                    t.Time("add.unmarshal:floor" + at, true),
                    t.Ratio("add.unmarshal:floor" + at, row,
                            {1.25, false, "unmarshal ÷ bounds checks"}),
                    t.Ratio("add.unmarshal:inline" + at, row), ""});
  }
  for (const char* kind : kKinds) {
    for (std::size_t n : kTexts) {
      const std::string at = std::string("/") + kind + "/" + std::to_string(n);
      if (!Ran(results, {"reg.marshal:floor" + at, "reg.unmarshal:floor" + at,
                         "reg.post" + at})) {
        continue;
      }
      const std::string row =
          std::string("registration ") + TextLabel(kind) + " " + SizeLabel(n);
      // kind is a character pointer, so == would compare addresses instead of text.
      const bool leadRun4K =
          std::strcmp(kind, "dbcs-leadrun") == 0 && n == kTexts.back();
      rows.push_back(
          {"registration", TextLabel(kind), SizeLabel(n) + " ×2",
           t.Time("reg.marshal:floor" + at),
           t.Time("reg.marshal:floor" + at, true),
           t.Ratio("reg.marshal:floor" + at, row,
                   {leadRun4K ? 2.0 : 1.15, false, "marshal ÷ floor"}),
           t.Ratio("reg.marshal:inline" + at, row),
           t.Time("reg.unmarshal:floor" + at),
           t.Time("reg.unmarshal:floor" + at, true),
           t.Ratio("reg.unmarshal:floor" + at, row,
                   {1.15, false, "unmarshal ÷ floor"}),
           t.Ratio("reg.unmarshal:inline" + at, row), t.Time("reg.post" + at)});
    }
  }
  WriteRows(out,
            "| Record | Text | Size | Marshal (ns) | Floor (ns) | ÷ floor | ÷ "
            "inline floor | Unmarshal (ns) | Floor (ns) | ÷ floor | ÷ inline "
            "floor | Post office (ns) |\n"
            "|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n",
            rows);
}

void WritePeerTable(Tables& t, const Results& results, std::ostream& out) {
  const char* const peers[][2] = {{"flatbuffers", "FlatBuffers"},
                                  {"protobuf", "Protocol Buffers"},
                                  {"capnp", "Cap'n Proto"}};
  std::string header = "| Record | Text | Size | Enc + dec (ns) |";
  // Each peer adds two columns, but the alignment line below is written out for three peers and
  // must change with their number.
  for (const auto& peer : peers) {
    header +=
        std::string(" ÷ ") + peer[1] + " reused | ÷ " + peer[1] + " own |";
  }
  header += "\n|---|---|---|--:|--:|--:|--:|--:|--:|--:|\n";
  std::vector<std::vector<std::string>> rows;
  auto row = [&](const std::string& record, const std::string& text,
                 const std::string& size, std::size_t bytes,
                 const std::string& at, const std::string& label) {
    // The first three letters of the record label are the prefix of the pair names: "add-data"
    // gives add and "registration" gives reg. Our own time is taken from the Cap'n Proto pair,
    // while each ratio comes from its own pair's rounds.
    std::vector<std::string> cells = {
        record, text, size,
        t.Time(record.substr(0, 3) + ".roundtrip:capnp" + at)};
    for (const auto& peer : peers) {
      // For registrations, bytes is the length of one string, not of both. At 4096 the
      // reused-buffer goal is below 1.0; at 65536 its limit is 0, which means none.
      const std::string base = record.substr(0, 3) + ".roundtrip:" + peer[0];
      // Ahead of each peer with its own buffer at every size, and with its
      // buffer reused up to 4 KiB.
      cells.push_back(
          t.Ratio(base + at, label,
                  {bytes <= 4096 ? 1.0 : 0.0, true,
                   std::string("enc + dec ÷ ") + peer[1] + " reused"}));
      cells.push_back(t.Ratio(
          base + "-owned" + at, label,
          {1.0, true, std::string("enc + dec ÷ ") + peer[1] + " own buffer"}));
    }
    rows.push_back(cells);
  };
  for (std::size_t n : kPayloads) {
    const std::string at = "/" + std::to_string(n);
    // The row hangs on the reused Cap'n Proto pair alone: without it, the other peers' results at
    // this size are not shown.
    if (!Ran(results, {"add.roundtrip:capnp" + at})) continue;
    row("add-data", "", SizeLabel(n), n, at, "add-data " + SizeLabel(n));
  }
  for (const char* kind : kKinds) {
    for (std::size_t n : kTexts) {
      const std::string at = std::string("/") + kind + "/" + std::to_string(n);
      if (!Ran(results, {"reg.roundtrip:capnp" + at})) continue;
      row("registration", TextLabel(kind), SizeLabel(n) + " ×2", n, at,
          std::string("registration ") + TextLabel(kind) + " " + SizeLabel(n));
    }
  }
  WriteRows(out, header, rows);
}

void WriteSizeTable(Tables& t, const Results& results, std::ostream& out) {
  const char* const paths[][2] = {
      {"scalar", "scalar"}, {"sse2", "SSE2"}, {"avx2", "AVX2"}};
  std::string header =
      "Internal (the library's objects linked in, not the shipped library): "
      "the size rule by each path against strlen + 1.\n\n"
      "| Text | Size | strlen + 1 (ns) |";
  for (const auto& path : paths) {
    header += std::string(" ") + path[1] + " (ns) | ÷ strlen + 1 |";
  }
  header += "\n|---|---|--:|--:|--:|--:|--:|--:|--:|\n";
  std::vector<std::vector<std::string>> rows;
  for (const char* kind : {"dbcs", "dbcs-leadrun", "gbk-leadrun"}) {
    for (std::size_t n : kTexts) {
      const std::string at = std::string("/") + kind + "/" + std::to_string(n);
      // The scalar pair decides whether the row exists and supplies its strlen time. A path that
      // this CPU cannot run was never registered, and its cells show "-".
      if (!Ran(results, {"size.scalar:strlen" + at})) continue;
      const std::string row =
          std::string("size rule, ") + TextLabel(kind) + " " + SizeLabel(n);
      std::vector<std::string> cells = {
          TextLabel(kind), SizeLabel(n),
          t.Time("size.scalar:strlen" + at, true)};
      const bool goal =
          std::strcmp(kind, "dbcs-leadrun") == 0 && n == kTexts.back();
      for (const auto& path : paths) {
        const std::string name =
            std::string("size.") + path[0] + ":strlen" + at;
        // Stays 0, so no goal, except for SSE2 and AVX2 on the longest 932 lead run.
        double limit = 0;
        if (goal && std::strcmp(path[0], "avx2") == 0) limit = 4.0;
        if (goal && std::strcmp(path[0], "sse2") == 0) limit = 16.0;
        cells.push_back(t.Time(name));
        cells.push_back(t.Ratio(
            name, row, {limit, false, std::string(path[1]) + " ÷ strlen + 1"}));
      }
      rows.push_back(cells);
    }
  }
  WriteRows(out, header, rows);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, Rounds> firstRounds;
  std::map<std::string, Rounds> secondRounds;
  bool repeat = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0) {
      // Applies to all later arguments; giving the flag again changes nothing.
      repeat = true;
    } else if (!Load(argv[i], repeat ? secondRounds : firstRounds)) {
      return 1;
    }
  }
  const Results first = Summarise(firstRounds);
  const Results second = Summarise(secondRounds);
  // Also reached when the files held no rounds, not just when none were named.
  if (first.empty()) {
    std::cerr << "usage: qorvmail_bench_table FILE... [--repeat FILE...]\n";
    return 2;
  }
  // With --repeat but no file after it, the second run is empty and each ratio ends in "/ -".
  Tables tables(first, repeat ? &second : nullptr);
  WriteClerkTable(tables, first, std::cout);
  WritePeerTable(tables, first, std::cout);
  WriteSizeTable(tables, first, std::cout);
  tables.WriteSummary(std::cout);
  // Missed goals are only reported in the text; they do not change the exit status.
  return 0;
}
