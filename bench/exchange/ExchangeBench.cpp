// qorvmail_exchange_bench: the exchange between processes against ZeroMQ,
// nng and gRPC, each held against the raw-socket floor in paired rounds
// (../Paired.h), over a local stream socket (unix) and loopback TCP (tcp);
// Linux.
//
//   PEER:floor/OVER/BYTES/SENDERS   requests of BYTES answered by
//                                   kReplyBytes, PEER (exchange, zmq, nng,
//                                   grpc, exchange-spin: the exchange
//                                   spinning) on one side of each round, the
//                                   floor on the other (Peers.h and the
//                                   *Peer.cpp files say what each does),
//                                   from SENDERS processes
//   PEER:floor/OVER/BYTES/THREADSt  the same from THREADS threads of one
//                                   process, which share what a process
//                                   of that peer shares (Peer::share)
//
// Every serving side runs in a process of its own, started for each
// repetition from this program (--serve), so that neither side shares
// the other's threads. With one sender the round trips run from this
// process, one at a time, timed whole, and each one's time is kept
// (--latencies_out). With more, each sender is a process of its own
// (--send) with a connection of its own, and a side's calls are round
// trips from any of them, timed while all of them are at work (Crowd);
// threads of this process work the same way (ThreadCrowd).
// A round's cost is the serving process's CPU time per call: its process
// CPU-time clock (clock_getcpuclockid), read from this process. Rounds
// last about 1 ms with one sender, 20 ms with more.
//
//   qorvmail_exchange_bench [--cores=S,H] [--senders=N[,N...]]
//       [--threads=N[,N...]] [--latencies_out=FILE] [--results_out=FILE]
//       [benchmark flags]
//
// --cores pins this process and every sending process to core S and every
// serving process to core H. --senders gives the counts of the
// many-sender pairs (default 64), --threads those of the pairs whose
// senders are threads of this process (default none). --latencies_out writes
// the time of every single round trip of the one-sender pairs, a line "name
// side ns" each (side ours or other, as the rounds have them, separated by
// tabs);
// --results_out the rounds.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Paired.h"
#include "Peers.h"

extern char** environ;

namespace QORV::Bench {
namespace {

constexpr std::array<const Peer*, 5> kPeers{
    &kExchangePeer, &kZmqPeer, &kNngPeer, &kGrpcPeer, &kSpinningExchangePeer};
constexpr std::array<std::size_t, 4> kRequestBytes{40, 4096, 65536, 1048576};
// Rounds of some round trips each, but one of 1 MiB with one sender.
constexpr double kOneSenderRoundNs = 1e6;
constexpr double kManySendersRoundNs = 20e6;
// How long a party may take to start, or a batch of round trips to end,
// before the run gives up on it.
constexpr int kPatienceMs = 120000;
// How long a serving process may take to finish its last message before
// its CPU time is read all the same.
constexpr int kSettleMs = 20;

using Clock = std::chrono::steady_clock;

const char* Name(Over over) { return over == Over::kUnix ? "unix" : "tcp"; }

const Peer* FindPeer(const std::string& name) {
  if (name == kFloorPeer.name) return &kFloorPeer;
  for (const Peer* peer : kPeers) {
    if (name == peer->name) return peer;
  }
  return nullptr;
}

void PinTo(int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(core), &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// What the run was given.
struct Run {
  std::string program;  // this program, to start the parties
  std::string folder;   // private, for every socket and endpoint file
  int senderCore = -1;  // -1: not pinned
  int servingCore = -1;
  std::vector<std::size_t> senders{64};  // processes
  std::vector<std::size_t> threads;      // of this process
  unsigned folders = 0;  // made so far, one for each serving process
};

Run& TheRun() {
  static Run run;
  return run;
}

// The time of every round trip of the one-sender pairs, by pair and side
// ("NAME\tours", "NAME\tother").
std::map<std::string, std::vector<double>>& Latencies() {
  static std::map<std::string, std::vector<double>> latencies;
  return latencies;
}

// True when `fd` has something to read (or ended) within kPatienceMs.
bool Readable(int fd) {
  pollfd poll{fd, POLLIN, 0};
  return ::poll(&poll, 1, kPatienceMs) == 1;
}

// A party of the run: this program started with `arguments`, its standard
// input and output pipes to this process and `shared`, when given, its
// descriptor 3; killed and reaped with the object.
class Party {
 public:
  explicit Party(const std::vector<std::string>& arguments, int shared = -1) {
    // Close-on-exec, so that a party gets only its own two; the copies made
    // for its standard input and output are not.
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (shared >= 0) posix_spawn_file_actions_adddup2(&actions, shared, 3);
    std::vector<char*> argv;
    std::vector<std::string> all{TheRun().program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(),
                      environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Party() {
    ::close(in_);
    ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  pid_t pid() const { return pid_; }
  bool Say(char byte) const { return WriteAll(in_, &byte, 1); }
  // A byte of its answer; 0 when it ended or did not answer in time.
  char Hear() const {
    char byte = 0;
    return Readable(out_) && ReadAll(out_, &byte, 1) ? byte : 0;
  }
  // A line of its answer, without the newline; empty when it ended first.
  std::string HearLine() const {
    std::string line;
    for (char byte = Hear(); byte != 0 && byte != '\n'; byte = Hear()) {
      line += byte;
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Waits, in short sleeps, until `done` holds; false after `limitMs`.
template <class Done>
bool WaitUntil(Done done, int limitMs = kPatienceMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    const timespec nap{0, 20000};
    ::nanosleep(&nap, nullptr);
  }
  return true;
}

// The serving process of one peer for one repetition.
class Serving {
 public:
  Serving(const Peer& peer, Over over, std::size_t requestBytes)
      : party_({"--serve", peer.name, Name(over), std::to_string(requestBytes),
                std::to_string(TheRun().servingCore), NewFolder()}),
        endpoint_(party_.HearLine()) {
    if (::clock_getcpuclockid(party_.pid(), &clock_) != 0) endpoint_.clear();
  }
  // Empty when it could not serve.
  const std::string& endpoint() const { return endpoint_; }
  // Its CPU time so far, in nanoseconds.
  double CpuNs() const {
    timespec now{};
    ::clock_gettime(clock_, &now);
    return static_cast<double>(now.tv_sec) * 1e9 +
           static_cast<double>(now.tv_nsec);
  }
  // Waits until none of its threads runs, for at most kSettleMs.
  void Settle() const {
    WaitUntil([this] { return !AnyRunning(); }, kSettleMs);
  }

 private:
  static std::string NewFolder() {
    Run& run = TheRun();
    std::string folder = run.folder + "/" + std::to_string(++run.folders);
    ::mkdir(folder.c_str(), 0700);
    return folder;
  }

  // Whether a thread of it runs or waits to (state R in
  // /proc/PID/task/TID/stat, after the parenthesised name).
  bool AnyRunning() const {
    std::error_code error;
    const std::filesystem::path tasks =
        "/proc/" + std::to_string(party_.pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t name = line.rfind(')');
      if (name != std::string::npos && name + 2 < line.size() &&
          line[name + 2] == 'R') {
        return true;
      }
    }
    return false;
  }

  Party party_;
  std::string endpoint_;
  clockid_t clock_ = CLOCK_MONOTONIC;
};

// One sender, in this process: `calls` round trips one after the other,
// each one's time added to `latencies`.
Side OneSender(RoundTrip roundTrip, std::vector<double>& latencies) {
  return [roundTrip = std::move(roundTrip), &latencies](std::size_t calls) {
    for (std::size_t i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      if (!roundTrip()) return false;
      latencies.push_back(
          std::chrono::duration<double, std::nano>(Clock::now() - start)
              .count());
    }
    return true;
  };
}

// What the sending processes of one side share with this process: whether
// to go on, and each one's count of round trips made.
struct Board {
  static constexpr std::size_t kMostSenders = 1024;
  struct alignas(64) Count {
    std::atomic<std::uint64_t> made;
  };
  std::atomic<std::uint32_t> go;
  Count counts[kMostSenders];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the counts must work between processes");

// A board in memory that parties map as their descriptor 3.
class SharedBoard {
 public:
  SharedBoard() : fd_(::memfd_create("qorvmail-bench", MFD_CLOEXEC)) {
    void* memory = MAP_FAILED;
    if (fd_ >= 0 && ::ftruncate(fd_, sizeof(Board)) == 0) {
      memory = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd_, 0);
    }
    if (memory != MAP_FAILED) board_ = new (memory) Board{};
  }
  ~SharedBoard() {
    if (board_ != nullptr) ::munmap(board_, sizeof(Board));
    if (fd_ >= 0) ::close(fd_);
  }
  SharedBoard(const SharedBoard&) = delete;
  SharedBoard& operator=(const SharedBoard&) = delete;

  int fd() const { return fd_; }
  // Null when it could not be made.
  Board* get() const { return board_; }

 private:
  int fd_;
  Board* board_ = nullptr;
};

// Whether every sender made a call since it had made `before[i]`
// (`made(i)`), or `failed()`; false when that does not come in time.
template <class Made, class Failed>
bool EachMoved(const std::vector<std::uint64_t>& before, Made made,
               Failed failed) {
  return WaitUntil([&] {
    if (failed()) return true;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (made(i) == before[i]) return false;
    }
    return true;
  });
}

// The clock and the serving process's CPU time of one side's batches: each
// batch counts only the window in which its senders made the calls it
// wanted, scaled as if the window had held exactly those.
class BatchClock {
 public:
  double clockNs() const { return clockNs_; }
  double cpuNs() const { return cpuNs_; }

  // Times the window until `made()` grew by `wanted` since the call, or
  // `failed()`; false when that does not come in time. Keep() counts it.
  template <class Made, class Failed>
  bool Window(const Serving& serving, std::uint64_t wanted, Made made,
              Failed failed) {
    wanted_ = wanted;
    made_ = 0;
    const std::uint64_t start = made();
    const auto startTime = Clock::now();
    const double startCpu = serving.CpuNs();
    const bool ok = WaitUntil(
        [&] { return failed() || (made_ = made() - start) >= wanted; });
    windowClockNs_ =
        std::chrono::duration<double, std::nano>(Clock::now() - startTime)
            .count();
    windowCpuNs_ = serving.CpuNs() - startCpu;
    return ok;
  }
  // Counts the last window, once its senders stopped cleanly.
  void Keep() {
    const double scale =
        static_cast<double>(wanted_) / static_cast<double>(made_);
    clockNs_ += windowClockNs_ * scale;
    cpuNs_ += windowCpuNs_ * scale;
  }

 private:
  std::uint64_t wanted_ = 0;
  std::uint64_t made_ = 0;
  double windowClockNs_ = 0;
  double windowCpuNs_ = 0;
  double clockNs_ = 0;
  double cpuNs_ = 0;
};

// The sending processes of one side, each connected to the side's serving
// process, making round trips for as long as the board says go. A batch
// of `calls` calls sets them all going, waits until each has made a round
// trip, then counts `calls` round trips for each sender, made by any of
// them, and stops them: the side's clock and its serving process's CPU
// time count only that window, so that neither the start nor the
// stragglers at the end weigh in.
class Crowd {
 public:
  Crowd(const Peer& peer, std::shared_ptr<const Serving> serving,
        std::size_t requestBytes, std::size_t senders)
      : serving_(std::move(serving)) {
    for (std::size_t i = 0; board_.get() != nullptr && i < senders; ++i) {
      senders_.push_back(std::make_unique<Party>(
          std::vector<std::string>{"--send", peer.name, serving_->endpoint(),
                                   std::to_string(requestBytes),
                                   std::to_string(TheRun().senderCore),
                                   std::to_string(i)},
          board_.fd()));
    }
    ready_ = !senders_.empty();
    for (const auto& sender : senders_) {
      ready_ = ready_ && sender->Hear() == 'r';
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // False when a sender could not connect.
  bool ready() const { return ready_; }
  double clockNs() const { return clock_.clockNs(); }
  double cpuNs() const { return clock_.cpuNs(); }

  bool Batch(std::size_t calls) {
    Board& board = *board_.get();
    std::vector<std::uint64_t> before(senders_.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      before[i] = board.counts[i].made;
    }
    board.go = 1;
    bool ok = true;
    for (const auto& sender : senders_) ok = sender->Say('g') && ok;
    const auto made = [&](std::size_t i) {
      return board.counts[i].made.load();
    };
    const auto never = [] { return false; };
    ok = ok && EachMoved(before, made, never);
    ok = ok && clock_.Window(
                   *serving_, calls * senders_.size(),
                   [this] { return Made(); }, never);
    board.go = 0;
    for (const auto& sender : senders_) ok = sender->Hear() == 'd' && ok;
    if (!ok) return false;
    clock_.Keep();
    return true;
  }

 private:
  std::uint64_t Made() const {
    std::uint64_t made = 0;
    for (std::size_t i = 0; i < senders_.size(); ++i) {
      made += board_.get()->counts[i].made;
    }
    return made;
  }

  std::shared_ptr<const Serving> serving_;
  SharedBoard board_;
  std::vector<std::unique_ptr<Party>> senders_;
  bool ready_ = false;
  BatchClock clock_;
};

// The senders of one side as threads of this process, each with a round
// trip of its own from the peer's shared sending side, batched as Crowd
// batches its processes. Between batches the threads wait on a condition,
// costing nothing beside the other side's batch.
class ThreadCrowd {
 public:
  ThreadCrowd(const Peer& peer, std::shared_ptr<const Serving> serving,
              std::size_t requestBytes, std::size_t threads)
      : serving_(std::move(serving)), counts_(threads) {
    const Connector connector = peer.share(serving_->endpoint(), requestBytes);
    std::vector<RoundTrip> trips;
    for (std::size_t i = 0; connector && i < threads; ++i) {
      RoundTrip trip = connector();
      if (!trip || !trip()) return;
      trips.push_back(std::move(trip));
    }
    for (std::size_t i = 0; i < trips.size(); ++i) {
      threads_.emplace_back(
          [this, i, trip = std::move(trips[i])] { Work(i, trip); });
    }
    ready_ = !threads_.empty();
  }
  ~ThreadCrowd() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  ThreadCrowd(const ThreadCrowd&) = delete;
  ThreadCrowd& operator=(const ThreadCrowd&) = delete;

  bool ready() const { return ready_; }
  double clockNs() const { return clock_.clockNs(); }
  double cpuNs() const { return clock_.cpuNs(); }

  bool Batch(std::size_t calls) {
    std::vector<std::uint64_t> before(counts_.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      before[i] = counts_[i].made;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      go_ = true;
      ++batch_;
    }
    wake_.notify_all();
    const auto failed = [this] { return failed_.load(); };
    bool ok = EachMoved(
        before, [this](std::size_t i) { return counts_[i].made.load(); },
        failed);
    ok = ok && clock_.Window(
                   *serving_, calls * counts_.size(), [this] { return Made(); },
                   failed);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      go_ = false;
    }
    ok = WaitUntil([this] { return busy_ == 0; }) && ok && !failed_;
    if (!ok) return false;
    clock_.Keep();
    return true;
  }

 private:
  struct alignas(64) Count {
    std::atomic<std::uint64_t> made{0};
  };

  void Work(std::size_t slot, const RoundTrip& trip) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || (go_ && batch_ != seen); });
        if (quit_) return;
        seen = batch_;
        ++busy_;
      }
      while (go_ && !failed_) {
        if (!trip()) failed_ = true;
        ++counts_[slot].made;
      }
      --busy_;
    }
  }

  std::uint64_t Made() const {
    std::uint64_t made = 0;
    for (const Count& count : counts_) made += count.made;
    return made;
  }

  std::shared_ptr<const Serving> serving_;
  std::vector<Count> counts_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::atomic<bool> go_{false};
  std::uint64_t batch_ = 0;
  std::atomic<int> busy_{0};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
  bool ready_ = false;
  BatchClock clock_;
};

// The sides of a pair of many senders, crowds of kind C (Crowd, of
// processes, or ThreadCrowd) against the two serving processes.
template <class C>
Sides Crowded(const Peer& peer, std::shared_ptr<const Serving> ours,
              std::shared_ptr<const Serving> floor, std::size_t requestBytes,
              std::size_t senders) {
  auto oursCrowd =
      std::make_shared<C>(peer, std::move(ours), requestBytes, senders);
  auto floorCrowd =
      std::make_shared<C>(kFloorPeer, std::move(floor), requestBytes, senders);
  if (!oursCrowd->ready() || !floorCrowd->ready()) return {};
  Sides sides;
  sides.ours = [oursCrowd](std::size_t calls) {
    return oursCrowd->Batch(calls);
  };
  sides.other = [floorCrowd](std::size_t calls) {
    return floorCrowd->Batch(calls);
  };
  sides.oursCost = [oursCrowd] { return oursCrowd->cpuNs(); };
  sides.otherCost = [floorCrowd] { return floorCrowd->cpuNs(); };
  sides.oursClock = [oursCrowd] { return oursCrowd->clockNs(); };
  sides.otherClock = [floorCrowd] { return floorCrowd->clockNs(); };
  return sides;
}

// The sides of pair `name`, `peer` against the floor, or none when one
// cannot start.
Sides AgainstFloor(const std::string& name, const Peer& peer, Over over,
                   std::size_t requestBytes, std::size_t senders,
                   bool threads) {
  const bool one = senders == 1 && !threads;
  auto ours = std::make_shared<Serving>(peer, over, requestBytes);
  auto floor = std::make_shared<Serving>(kFloorPeer, over, requestBytes);
  if (ours->endpoint().empty() || floor->endpoint().empty()) return {};
  if (one) {
    Sides sides;
    RoundTrip oursTrip = peer.connect(ours->endpoint(), requestBytes);
    RoundTrip floorTrip = kFloorPeer.connect(floor->endpoint(), requestBytes);
    // The first round trip of a connection may set up more than the rest.
    if (!oursTrip || !floorTrip || !oursTrip() || !floorTrip()) return {};
    sides.ours = OneSender(oursTrip, Latencies()[name + "\tours"]);
    sides.other = OneSender(floorTrip, Latencies()[name + "\tother"]);
    // Before each batch both serving processes finish what the last one
    // left them (a megabyte received, its buffer freed): else that work
    // would run beside the next batch on the same core, and the CPU-time
    // clock, read from another process, would not show it yet (it counts
    // a thread's time when the thread stops or at the scheduler's tick).
    // The sides hold the serving processes until the repetition ends.
    const auto settled = [ours, floor](const Serving& side) {
      ours->Settle();
      floor->Settle();
      return side.CpuNs();
    };
    sides.oursCost = [settled, ours] { return settled(*ours); };
    sides.otherCost = [settled, floor] { return settled(*floor); };
    return sides;
  }
  if (threads) {
    return Crowded<ThreadCrowd>(peer, ours, floor, requestBytes, senders);
  }
  return Crowded<Crowd>(peer, ours, floor, requestBytes, senders);
}

// A side that fails at once, for a pair that could not start.
Sides Failed() {
  return {[](std::size_t) { return false; }, [](std::size_t) { return false; }};
}

// One pair of each peer with the floor at every transport and size, for
// `senders` senders, threads of this process when `threads`.
void RegisterPairs(std::size_t senders, bool threads) {
  const bool one = senders == 1 && !threads;
  for (const Over over : {Over::kUnix, Over::kTcp}) {
    for (const std::size_t bytes : kRequestBytes) {
      for (const Peer* peer : kPeers) {
        const std::string name = std::string(peer->name) + ":floor/" +
                                 Name(over) + "/" + std::to_string(bytes) +
                                 "/" + std::to_string(senders) +
                                 (threads ? "t" : "");
        RegisterPair(
            name,
            [name, peer, over, bytes, senders, threads] {
              Sides sides =
                  AgainstFloor(name, *peer, over, bytes, senders, threads);
              return sides.ours ? sides : Failed();
            },
            one ? kOneSenderRoundNs : kManySendersRoundNs);
      }
    }
  }
}

bool RegisterAll() {
  RegisterPairs(1, false);
  for (const std::size_t senders : TheRun().senders) {
    RegisterPairs(senders, false);
  }
  for (const std::size_t threads : TheRun().threads) {
    RegisterPairs(threads, true);
  }
  return true;
}

bool WriteLatencies(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file, "# name\tside\tns\n");
  for (const auto& [side, times] : Latencies()) {
    for (const double ns : times) {
      std::fprintf(file, "%s\t%.0f\n", side.c_str(), ns);
    }
  }
  return std::fclose(file) == 0;
}

// --serve PEER OVER BYTES CORE FOLDER: serves until killed; says the
// endpoint on a line of its own once it serves.
int ServeMain(char** argv) {
  const Peer* peer = FindPeer(argv[0]);
  const std::string over = argv[1];
  if (peer == nullptr || (over != "unix" && over != "tcp")) return 2;
  PinTo(std::atoi(argv[3]));
  return peer->serve(over == "unix" ? Over::kUnix : Over::kTcp, argv[4],
                     std::strtoull(argv[2], nullptr, 10),
                     [](const std::string& endpoint) {
                       const std::string line = endpoint + "\n";
                       WriteAll(STDOUT_FILENO, line.data(), line.size());
                     });
}

// --send PEER ENDPOINT BYTES CORE SLOT: connects, says 'r', then at each
// 'g' makes round trips, counted in its slot of the board (descriptor 3),
// until the board says stop, and says 'd'.
int SendMain(char** argv) {
  const Peer* peer = FindPeer(argv[0]);
  const std::size_t slot = std::strtoull(argv[4], nullptr, 10);
  if (peer == nullptr || slot >= Board::kMostSenders) return 2;
  void* memory =
      ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
  if (memory == MAP_FAILED) return 1;
  Board& board = *static_cast<Board*>(memory);
  std::atomic<std::uint64_t>& made = board.counts[slot].made;
  PinTo(std::atoi(argv[3]));
  const RoundTrip roundTrip =
      peer->connect(argv[1], std::strtoull(argv[2], nullptr, 10));
  if (!roundTrip || !roundTrip()) return 1;
  const char ready = 'r';
  const char done = 'd';
  if (!WriteAll(STDOUT_FILENO, &ready, 1)) return 1;
  char command = 0;
  while (ReadAll(STDIN_FILENO, &command, 1)) {
    while (board.go != 0) {
      if (!roundTrip()) return 1;
      ++made;
    }
    if (!WriteAll(STDOUT_FILENO, &done, 1)) return 1;
  }
  return 0;
}

// The counts of "N[,N...]", each 2 to Board::kMostSenders, into `counts`.
bool TakeCounts(const char* text, std::vector<std::size_t>& counts) {
  counts.clear();
  for (const char* at = text;; ++at) {
    char* end = nullptr;
    const unsigned long long count = std::strtoull(at, &end, 10);
    if (end == at || count < 2 || count > Board::kMostSenders) return false;
    counts.push_back(count);
    if (*end == '\0') return true;
    if (*end != ',') return false;
    at = end;
  }
}

// Takes this program's own flags out of `argv`; false on a malformed one.
bool TakeFlags(int& argc, char** argv, std::string& latencies) {
  Run& run = TheRun();
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const auto value = [&flag](const char* name) -> const char* {
      const std::size_t length = std::strlen(name);
      return flag.compare(0, length, name) == 0 ? flag.c_str() + length
                                                : nullptr;
    };
    if (const char* cores = value("--cores=")) {
      if (std::sscanf(cores, "%d,%d", &run.senderCore, &run.servingCore) != 2) {
        return false;
      }
    } else if (const char* senders = value("--senders=")) {
      if (!TakeCounts(senders, run.senders)) return false;
    } else if (const char* threads = value("--threads=")) {
      if (!TakeCounts(threads, run.threads)) return false;
    } else if (const char* file = value("--latencies_out=")) {
      latencies = file;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return true;
}

int BenchMain(int argc, char** argv) {
  std::string latencies;
  if (!TakeFlags(argc, argv, latencies)) {
    std::fprintf(stderr,
                 "malformed --cores, or a count of --senders or --threads "
                 "not 2 to %zu\n",
                 Board::kMostSenders);
    return 2;
  }
  Run& run = TheRun();
  std::error_code error;
  run.program = std::filesystem::read_symlink("/proc/self/exe", error);
  char made[] = "/tmp/qorvmail-bench-XXXXXX";
  if (error || ::mkdtemp(made) == nullptr) {
    std::perror("qorvmail_exchange_bench");
    return 1;
  }
  run.folder = made;
  PinTo(run.senderCore);
  int status = PairedMain(argc, argv, RegisterAll);
  if (status == 0 && !latencies.empty() && !WriteLatencies(latencies)) {
    std::fprintf(stderr, "cannot write %s\n", latencies.c_str());
    status = 1;
  }
  std::filesystem::remove_all(run.folder, error);
  return status;
}

}  // namespace
}  // namespace QORV::Bench

int main(int argc, char** argv) {
  // A party that went away must fail the write to it, not end the writer.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 7 && std::strcmp(argv[1], "--serve") == 0) {
    return QORV::Bench::ServeMain(argv + 2);
  }
  if (argc == 7 && std::strcmp(argv[1], "--send") == 0) {
    return QORV::Bench::SendMain(argv + 2);
  }
  return QORV::Bench::BenchMain(argc, argv);
}
