// qorvmail-load: load on the exchange between processes, through the
// shipped libraries as an application uses them. One process hosts the
// exchange with a master clerk that answers every registration; others
// join it and register (and send add-data) from many threads for a while,
// timing each call. scripts/load.sh runs both and checks the figures.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "Job.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/SymSrcRegReply.h"
#include "ZKUtil/StopRequest.h"
#include "ZKUtil/ZKIPC.h"

namespace {

using QORV::Tools::Json;

constexpr char kUsage[] =
    "usage: qorvmail-load host ENDPOINT [--leak BYTES] [--json]\n"
    "       qorvmail-load send ENDPOINT --threads M --seconds S [--json]\n";

constexpr char kHelp[] =
    "host: hosts the exchange at ENDPOINT (unix:PATH on Linux, pipe:NAME on\n"
    "  Windows, tcp:HOST:PORT@FILE on both) with a master clerk that\n"
    "  answers every registration with a fresh SS_ID (1 to 255, in turn)\n"
    "  and 8 bytes of information (the SS_ID, then the registration's\n"
    "  value1), and takes every add-data message (\"QORV.SYMSRC.ADDDATA\") of\n"
    "  a nonzero SS_ID. Once it serves it prints \"load-host serving\n"
    "  ENDPOINT pid=N\" with the endpoint served (a tcp: port 0 replaced by\n"
    "  the port taken); on SIGINT or SIGTERM (Ctrl-C on Windows) it leaves,\n"
    "  prints one line of statistics (\"load-host stopped ...\") and exits 0;\n"
    "  2 when it cannot host. --leak BYTES keeps BYTES (at least 8) per\n"
    "  registration until it stops, as a leak would: to show that\n"
    "  scripts/load.sh catches one.\n"
    "\n"
    "send: joins the exchange at ENDPOINT (tcp:@FILE will do for tcp:) and\n"
    "  runs M threads (1 to 256) that register, then send add-data of the\n"
    "  SS_ID they got, in a loop for S seconds, timing each call. A call\n"
    "  fails when its status is not Ok, its SS_ID is 0 or its information\n"
    "  is not the answer to it. Prints one line of key=value fields\n"
    "  (\"load-send ...\"): counts, failures, registrations per second,\n"
    "  median and 99th percentile in microseconds, and the latency\n"
    "  histograms (BUCKET:COUNT, see scripts/load.sh). Exits 0 without\n"
    "  failures, 1 with, 2 when it cannot join.\n"
    "\n"
    "  --json     print one JSON object a line instead of each line: the\n"
    "             events serving, stop and statistics of the host, the\n"
    "             statistics of a sender (the histograms as [BUCKET, COUNT]\n"
    "             pairs)\n"
    "  -h, --help print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status 2 also for a usage error.\n";

constexpr std::uint32_t kInfoSize = 8;  // ssId, unused[3], value1[4]

// The information of the answer to the registration with `value1`.
void PutInfo(unsigned char* info, unsigned char ssId, std::uint32_t value1) {
  // The sender compares all eight bytes, so the three unused ones need a fixed value too.
  std::memset(info, 0, kInfoSize);
  info[0] = ssId;
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first on any machine: value1 0x01000002 is stored as 02 00 00 01.
    info[4 + i] = static_cast<unsigned char>(value1 >> (8 * i));
  }
}

// Latencies in tenths of a microsecond, kept exact below 6.4 us and with
// 32 buckets per doubling above (within 3 %), so that processes can add
// their counts and the percentiles of the sum stay right.
class Histogram {
 public:
  static constexpr int kBuckets = 2048;

  void Add(std::chrono::nanoseconds elapsed) {
    // One tenth of a microsecond is 100 ns and the division rounds down, so 1234 ns counts as 12.
    const auto tenths = static_cast<std::uint64_t>(elapsed.count()) / 100;
    ++counts_[Bucket(tenths)];
    ++total_;
  }

  void Merge(const Histogram& other) {
    // Adding bucket by bucket is exact because the bucket limits are the same in every histogram.
    for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }

  std::uint64_t Total() const { return total_; }
  std::uint64_t Count(int bucket) const { return counts_[bucket]; }

  // The middle of the bucket that holds the `q` quantile, in microseconds;
  // 0 when empty.
  double Quantile(double q) const {
    if (total_ == 0) return 0;
    // The rank counts from zero: with 10 calls and q 0.5 it is 5, the sixth fastest. A q of 1
    // would give 10, past the end, and is pulled back to 9.
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    if (rank >= total_) rank = total_ - 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      // The first bucket whose running count passes the rank holds that call. Buckets are in
      // tenths, hence the division by 10.
      if (seen > rank) return Middle(i) / 10.0;
    }
    // Not reached while the counts add up to total_, which Add and Merge both maintain.
    return Middle(kBuckets - 1) / 10.0;
  }

  // "BUCKET:COUNT,..." of the buckets that are not empty.
  std::string Text() const {
    std::string text;
    for (int i = 0; i < kBuckets; ++i) {
      if (counts_[i] == 0) continue;
      if (!text.empty()) text += ',';
      text += std::to_string(i) + ':' + std::to_string(counts_[i]);
    }
    // The dash keeps the key=value field from being empty when nothing was timed.
    return text.empty() ? "-" : text;
  }

 private:
  // Below 64 the value itself; above, 32 * k + m for the top six bits m
  // (32 to 63) of a value shifted right by k. scripts/load.sh reads it
  // back the same way.
  static int Bucket(std::uint64_t tenths) {
    if (tenths < 64) return static_cast<int>(tenths);
    int shift = 0;
    while ((tenths >> shift) >= 64) ++shift;
    // For 100 tenths the shift is 1 and the top bits are 50, which gives bucket 82, shared by 100
    // and 101. Bucket 64 starts at 64 tenths, so the numbering runs on from the exact part without
    // a gap.
    const int bucket = 32 * shift + static_cast<int>(tenths >> shift);
    // Even the largest 64-bit value, shifted by 58, lands in 32 * 58 + 63 = 1919, so the clamp
    // matters only if the bucket layout changes.
    return bucket < kBuckets ? bucket : kBuckets - 1;
  }

  // The inverse of Bucket, in tenths of a microsecond; the two must change together.
  static double Middle(int bucket) {
    if (bucket < 64) return bucket;
    // The top bits are at least 32, so bucket / 32 is one more than the shift. Bucket 82 gives
    // shift 1, low end (82 - 32) * 2 = 100, and middle 101.
    const int shift = bucket / 32 - 1;
    const double low = static_cast<double>(bucket - 32 * shift) *
                       static_cast<double>(std::uint64_t{1} << shift);
    return low + static_cast<double>(std::uint64_t{1} << shift) / 2;
  }

  // Plain integers without a lock: each sending thread fills histograms of its own, and they are
  // merged after the threads have ended.
  std::uint64_t counts_[kBuckets] = {};
  std::uint64_t total_ = 0;
};

// The master clerk of the host. Deliveries come from the host's connection
// threads, several at once: the counts are atomic and the SS_IDs are drawn
// from one atomic counter.
class LoadTable : public SymSrcMailClerk {
 public:
  // A `leakBytes` of 0 turns the leak off. Any other size must hold a pointer, because Leak stores
  // its list link at the start of the block.
  LoadTable(ZKIPC::PostOffice* office, std::size_t leakBytes)
      : SymSrcMailClerk(office, /*id=*/0, /*receiver=*/nullptr),
        leakBytes_(leakBytes) {}
  // Walks the list without taking leakMutex_, so no delivery may be running by now. The link is
  // read out before its block is freed.
  ~LoadTable() noexcept(false) override {
    while (leaked_ != nullptr) {
      void* next = nullptr;
      std::memcpy(&next, leaked_, sizeof next);
      std::free(leaked_);
      leaked_ = next;
    }
  }
  LoadTable(const LoadTable&) = delete;
  LoadTable& operator=(const LoadTable&) = delete;

  // The three counts are loaded one by one and form no common snapshot while deliveries go on;
  // RunHost reads them after leaving the exchange.
  std::uint64_t registrations() const { return registrations_.load(); }
  std::uint64_t addData() const { return addData_.load(); }
  std::uint64_t refused() const { return refused_.load(); }

 protected:
  // Sorts a delivery by its message name. Each one adds to exactly one of registrations_, addData_
  // and refused_, and the result is 1 when it was taken and 0 when it was refused.
  int ZKIPC_OnBlockMessage(const ConnectionContext* /*context*/,
                           const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    if (std::strcmp(msg.name, QORV::kRegisterMsgName) == 0) {
      return Register(msg, reply);
    }
    if (std::strcmp(msg.name, QORV::Job::kAddDataMsgName) == 0) {
      return AddData(msg);
    }
    // Relaxed order is enough here and for the other counters: nothing else is published through
    // them, only the sums matter.
    refused_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

 private:
  // Answers one registration. The SS_ID is drawn after the message has been read, so a malformed
  // one uses up none; a reply that cannot be set does.
  int Register(const ZKIPC::BlockMsg& msg, ZKIPC::Reply* reply) {
    QORVSymSrcRegData record{};
    if (!UnmarshallSymSrcRegMsg(msg, record)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    // Counter 0 gives SS_ID 1, 254 gives 255, and 255 gives 1 again, so 0, which means failure to
    // the sender, never comes out. SS_IDs repeat after 255 registrations, so they do not identify
    // a sender. When the 32-bit counter wraps, 1 comes twice in a row, as 4294967295 is a multiple
    // of 255.
    const auto id = static_cast<unsigned char>(
        next_.fetch_add(1, std::memory_order_relaxed) % 255 + 1);
    unsigned char info[kInfoSize];
    PutInfo(info, id, record.value1);
    if (!QORV::SetSymSrcRegReply(reply, id, info, kInfoSize)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    // Only answered registrations reach this, so the memory kept follows the registrations count
    // and not the refused one.
    if (leakBytes_ != 0) Leak();
    registrations_.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }

  int AddData(const ZKIPC::BlockMsg& msg) {
    QORVAddData record;
    // The SS_ID is looked at only once the record has been read successfully. Any nonzero value
    // will do; it is not checked against those handed out.
    if (!UnmarshallAddDataMsg(msg, record) || record.sourceId.ssId == 0) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    addData_.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }

  // Keeps a block, written to so that it is resident, on a list through
  // the blocks themselves: memory that grows with the registrations, as a
  // leak's would, and is still given back at the end.
  void Leak() {
    // Allocated and filled before the lock is taken, which keeps other deliveries waiting only for
    // the relinking. When memory runs out the block is skipped and the registration still counts.
    void* block = std::malloc(leakBytes_);
    if (block == nullptr) return;
    std::memset(block, 0x5a, leakBytes_);
    const std::lock_guard<std::mutex> lock(leakMutex_);
    // The link overwrites the first bytes of the fill, so it has to come after the memset. Reading
    // the old head and storing the new one stay under one lock; otherwise two threads could link
    // to the same head and lose a block.
    std::memcpy(block, &leaked_, sizeof leaked_);
    leaked_ = block;
  }

  const std::size_t leakBytes_;
  std::atomic<std::uint32_t> next_{0};
  std::atomic<std::uint64_t> registrations_{0};
  std::atomic<std::uint64_t> addData_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::mutex leakMutex_;
  void* leaked_ = nullptr;
};

int RunHost(const char* endpoint, std::size_t leakBytes, bool json) {
  // Before the host's threads start, so that only main takes the signal.
  Util::StopRequest stop;

  // The order of these three matters: they are destroyed in reverse, so the clerk goes before the
  // office it points to, and the office before its exchange.
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  LoadTable table(&master, leakBytes);
  std::string error;
  // Called after the clerk has been made, so that the clerk is in place before any peer can
  // connect.
  if (!exchange.Host(endpoint, {}, &error)) {
    std::fprintf(stderr, "qorvmail-load: %s\n", error.c_str());
    return 2;
  }
  // The endpoint served: a tcp: host's port 0 becomes the port it took.
  if (json) {
    QORV::Tools::PrintJsonLine({{"event", "serving"},
                                {"endpoint", exchange.Endpoint()},
                                {"pid", QORV::Job::ProcessId()}});
  } else {
    std::printf("load-host serving %s pid=%lu\n", exchange.Endpoint().c_str(),
                QORV::Job::ProcessId());
    // Output to a pipe is buffered in blocks, so a script waiting for this line would not see it
    // without the flush.
    std::fflush(stdout);
  }

  // The main thread does nothing more until a stop is asked for; the table is driven by the
  // exchange's threads meanwhile.
  const char* why = stop.Wait();
  // Taken while still hosting. A message that arrives between here and the end of Leave can
  // therefore show in the table's counts, read later, and not in these.
  const ZKIPC::HostStatistics seen = exchange.Statistics();
  exchange.Leave();
  if (json) {
    QORV::Tools::PrintJsonLine({{"event", "stop"}, {"by", why}});
    QORV::Tools::PrintJsonLine({{"event", "statistics"},
                                {"registrations", table.registrations()},
                                {"add_data", table.addData()},
                                {"refused", table.refused()},
                                {"host", QORV::Job::HostStatisticsJson(seen)}});
    return 0;
  }
  // The casts are needed because std::uint64_t is unsigned long on 64-bit Linux but unsigned long
  // long on Windows, and %llu takes only the latter.
  std::printf(
      "load-host stopped=%s registrations=%llu adddata=%llu refused=%llu "
      "accepted_connections=%llu refused_peers=%llu refused_secrets=%llu "
      "carried=%llu "
      "handler_failures=%llu malformed=%llu oversized=%llu truncated=%llu "
      "late=%llu monitor_drops=%llu\n",
      why, static_cast<unsigned long long>(table.registrations()),
      static_cast<unsigned long long>(table.addData()),
      static_cast<unsigned long long>(table.refused()),
      static_cast<unsigned long long>(seen.acceptedConnections),
      static_cast<unsigned long long>(seen.refusedPeers),
      static_cast<unsigned long long>(seen.refusedSecrets),
      static_cast<unsigned long long>(seen.carriedMessages),
      static_cast<unsigned long long>(seen.handlerFailures),
      static_cast<unsigned long long>(seen.malformedFrames),
      static_cast<unsigned long long>(seen.oversizedFrames),
      static_cast<unsigned long long>(seen.truncatedFrames),
      static_cast<unsigned long long>(seen.lateFrames),
      static_cast<unsigned long long>(seen.monitorDrops));
  std::fflush(stdout);
  return 0;
}

// What one sending thread did.
struct Tally {
  // Failed calls are timed as well, so a histogram's total is the number of calls made, and these
  // two say how many of them failed.
  std::uint64_t regFailures = 0;
  std::uint64_t addFailures = 0;
  Histogram reg;
  Histogram add;
};

// The sending side. One clerk serves all worker threads, which works because Run keeps its state
// in locals and in the caller's Tally; a member changed by Run would need a lock.
class LoadClerk : public SymSrcMailClerk {
 public:
  explicit LoadClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, /*id=*/0, /*receiver=*/nullptr) {}
  ~LoadClerk() noexcept(false) override = default;
  LoadClerk(const LoadClerk&) = delete;
  LoadClerk& operator=(const LoadClerk&) = delete;

  // Registers and sends add-data until `deadline`, into `tally`. Calls on
  // one clerk from several threads share only the post office, which
  // gives each sending thread a connection of its own.
  void Run(unsigned int thread, std::chrono::steady_clock::time_point deadline,
           Tally& tally) {
    using Clock = std::chrono::steady_clock;
    std::string text1 = "load";
    std::string text2 = "thread " + std::to_string(thread) + " of process " +
                        std::to_string(QORV::Job::ProcessId());
    const char payload[] = "add-data of the load";
    bool told = false;
    // Each call's value1 is its own, so that an answer to another call
    // would show.
    for (std::uint32_t call = 0; Clock::now() < deadline; ++call) {
      // The thread number fills the top 8 bits and the call the rest: thread 3, call 5 gives
      // 0x03000005. Values are distinct within the process while threads stay below 256 and calls
      // per thread below 16777216.
      const std::uint32_t value1 = (thread << 24) ^ call;
      const QORVSymSrcRegData record{value1, thread, text1.data(), text2.data(),
                                     call};
      void* info = nullptr;
      unsigned int infoSize = 0;
      // The clock runs around the call alone; building the record and checking the answer stay out
      // of the latency.
      Clock::time_point start = Clock::now();
      const short id = SendSymSrcRegMsg(record, &info, infoSize);
      tally.reg.Add(Clock::now() - start);
      unsigned char expected[kInfoSize];
      PutInfo(expected, static_cast<unsigned char>(id), value1);
      // The pointer and the size are tested before memcmp, so a missing or short answer is never
      // read beyond its end.
      const bool answered = id > 0 && info != nullptr &&
                            infoSize == kInfoSize &&
                            std::memcmp(info, expected, kInfoSize) == 0;
      // Released only after the comparison, and before the failure branch, whose `continue` would
      // otherwise skip it.
      DestroySymSrcInfo(&info);
      if (!answered) {
        ++tally.regFailures;
        // One flag covers both kinds of failure, so a thread prints its first one only, and a dead
        // host yields at most one line per thread.
        if (!told) {
          std::fprintf(stderr,
                       "qorvmail-load: thread %u: registration %u got SS_ID "
                       "%d, %u bytes of information\n",
                       thread, call, id, infoSize);
          told = true;
        }
        // Without a valid SS_ID there is nothing to send add-data for, so there can be fewer
        // add-data calls than registrations.
        continue;
      }

      QORVAddData data;
      data.sourceId = SourceId(static_cast<unsigned char>(id));
      // The size includes the terminating zero: 21 bytes for 20 characters.
      data.length = sizeof payload;
      data.data = payload;
      // Only the low byte of the call number is kept: call 300 sends 44.
      data.extra0 = static_cast<unsigned char>(call);
      ZKIPC::BlockMsg msg;
      start = Clock::now();
      // Stays in force when marshalling fails, so that counts as a failed call although nothing
      // was sent.
      ZKIPC::Status status = ZKIPC::Status::Refused;
      if (MarshallAddDataMsg(data, msg)) {
        // Must be the name that LoadTable compares with, or the host refuses the message.
        msg.SetName(QORV::Job::kAddDataMsgName);
        ZKIPC::Reply reply;
        status = postOffice->SendMsg(msg, &reply, nullptr);
        // Freed whatever the status, but only after SendMsg has returned and only when marshalling
        // succeeded. It falls inside the timed span, as marshalling does.
        DestroyBlockMsgContents(msg.data);
      }
      tally.add.Add(Clock::now() - start);
      if (status != ZKIPC::Status::Ok) {
        ++tally.addFailures;
        if (!told) {
          std::fprintf(stderr,
                       "qorvmail-load: thread %u: add-data %u: status %s\n",
                       thread, call, ZKIPC::StatusName(status));
          told = true;
        }
      }
    }
  }
};

// The histogram as [BUCKET, COUNT] pairs of the buckets that are not
// empty.
Json HistogramJson(const Histogram& histogram) {
  // An explicit array, because a default Json is null and an empty histogram would print as null
  // instead of [].
  Json pairs = Json::array();
  for (int i = 0; i < Histogram::kBuckets; ++i) {
    if (histogram.Count(i) != 0) pairs.push_back({i, histogram.Count(i)});
  }
  return pairs;
}

int RunSend(const char* endpoint, unsigned int threads, double seconds,
            bool json) {
  using Clock = std::chrono::steady_clock;
  ZKIPC::Exchange exchange;
  // Within the time every wait of scripts/load.sh allows beyond the run.
  ZKIPC::ExchangeLimits limits;
  limits.replyMilliseconds = 10000;
  std::string error;
  if (!exchange.Join(endpoint, limits, &error)) {
    std::fprintf(stderr, "qorvmail-load: %s\n", error.c_str());
    return 2;
  }
  ZKIPC::PostOffice office(PostOfficeRole::Sender, exchange);
  LoadClerk clerk(&office);

  // Sized before any thread starts and never resized: each worker holds a reference to its
  // element, which a reallocation would leave dangling.
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  // One deadline for all workers, so a thread that starts late runs for less time instead of
  // prolonging the run.
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(seconds));
  for (unsigned int i = 0; i < threads; ++i) {
    // `i` is copied because the loop changes it before the thread may have read it. The clerk and
    // the tallies are shared by reference and outlive the threads, which are joined below.
    workers.emplace_back([&clerk, &tallies, i, deadline] {
      clerk.Run(i, deadline, tallies[i]);
    });
  }
  // The tallies have no lock, so they may be read only after every worker has ended.
  for (std::thread& worker : workers) worker.join();
  // Includes calls that ran on past the deadline, since those are counted too; dividing by the
  // requested seconds would overstate the rate. It is never zero, because a worker ends only once
  // the deadline has passed.
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - start).count();

  Tally all;
  for (const Tally& tally : tallies) {
    all.regFailures += tally.regFailures;
    all.addFailures += tally.addFailures;
    all.reg.Merge(tally.reg);
    all.add.Merge(tally.add);
  }
  const std::uint64_t registrations = all.reg.Total();
  const double perSecond = static_cast<double>(registrations) / elapsed;
  if (json) {
    QORV::Tools::PrintJsonLine({{"event", "statistics"},
                                {"pid", QORV::Job::ProcessId()},
                                {"threads", threads},
                                {"seconds", elapsed},
                                {"registrations", registrations},
                                {"reg_failures", all.regFailures},
                                {"add_data", all.add.Total()},
                                {"add_failures", all.addFailures},
                                {"per_second", perSecond},
                                {"reg_p50_us", all.reg.Quantile(0.5)},
                                {"reg_p99_us", all.reg.Quantile(0.99)},
                                {"add_p50_us", all.add.Quantile(0.5)},
                                {"add_p99_us", all.add.Quantile(0.99)},
                                {"reg_hist", HistogramJson(all.reg)},
                                {"add_hist", HistogramJson(all.add)}});
  } else {
    std::printf(
        "load-send pid=%lu threads=%u seconds=%.2f registrations=%llu "
        "reg_failures=%llu adddata=%llu add_failures=%llu per_second=%.0f "
        "reg_p50_us=%.1f reg_p99_us=%.1f add_p50_us=%.1f add_p99_us=%.1f "
        "reg_hist=%s add_hist=%s\n",
        QORV::Job::ProcessId(), threads, elapsed,
        static_cast<unsigned long long>(registrations),
        static_cast<unsigned long long>(all.regFailures),
        static_cast<unsigned long long>(all.add.Total()),
        static_cast<unsigned long long>(all.addFailures), perSecond,
        all.reg.Quantile(0.5), all.reg.Quantile(0.99), all.add.Quantile(0.5),
        all.add.Quantile(0.99), all.reg.Text().c_str(), all.add.Text().c_str());
    std::fflush(stdout);
  }
  exchange.Leave();
  return all.regFailures + all.addFailures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QORV::Tools::CommandLine line(
      "qorvmail-load", kUsage, kHelp,
      {{"leak", "BYTES"}, {"threads", "M"}, {"seconds", "S"}, {"json"}});
  // The test is whether a status is present, not its value, so the 0 of --help ends the program as
  // well.
  if (const auto done = line.Parse(argc, argv)) return *done;
  const auto& operands = line.Operands();
  if (operands.size() != 2) return line.Fail("give host or send, and ENDPOINT");
  const std::string role = operands[0];
  const char* endpoint = operands[1];
  const bool json = line.Has("json");
  if (role == "host") {
    if (line.Has("threads") || line.Has("seconds")) {
      return line.Fail("--threads and --seconds are for send");
    }
    unsigned long leak = 0;
    // `leak` stays 0, meaning no leak, when the option is absent. The lower limit of 8 leaves room
    // for the link that Leak writes.
    if (line.Has("leak") &&
        !QORV::Tools::ParseWhole(line.Value("leak"), 8, 1 << 20, leak)) {
      return line.Fail(std::string("--leak takes 8 to 1048576, not '") +
                       line.Value("leak") + "'");
    }
    return RunHost(endpoint, leak, json);
  }
  if (role != "send") {
    return line.Fail("unknown role '" + role + "' (host or send)");
  }
  if (line.Has("leak")) return line.Fail("--leak is for host");
  unsigned long threads = 0;
  double seconds = 0;
  // The limit belongs to Run's numbering: thread 256 shifted left by 24 would drop out of 32 bits
  // and repeat the values of thread 0.
  if (!QORV::Tools::ParseWhole(line.Value("threads"), 1, 256, threads)) {
    return line.Fail("send needs --threads, 1 to 256");
  }
  if (!QORV::Tools::ParseNumber(line.Value("seconds"), 0.001, 86400, seconds)) {
    return line.Fail("send needs --seconds, 0.001 to 86400");
  }
  return RunSend(endpoint, static_cast<unsigned int>(threads), seconds, json);
}
