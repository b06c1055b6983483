// The exchange between processes against its floor (Linux).
//
//   exchange.registration     one registration, round trip: a joined
//                             process's SendSymSrcRegMsg to a host in
//                             another process, answered by a master clerk
//                             with 16 bytes of information, copied out and
//                             released; through the shipped libraries
//   floor.registration        the same bytes (request frame, reply frame)
//                             ping-ponged between two processes over an
//                             AF_UNIX stream socket with plain blocking
//                             read and write, no framing library
//   exchange.senders/N        N sending processes register at once for a
//                             fixed time against one host
//   floor.senders/N           N processes ping-pong the same bytes with one
//                             echo process that serves each connection on
//                             a thread of its own
//
// Counters: p50_us and p99_us, the median and 99th percentile of single
// round trips; per_second, round trips per second over all senders. Every
// party but the benchmark's own sender is a process forked for the run.
//
//   qorvmail_exchange_bench [--cores=S,H] [benchmark flags]
//
// --cores pins every sending process to core S and the host (or the echo
// process) to core H, so that each side of a round trip wakes on a core
// of its own, the same for the exchange and its floor.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/SymSrcRegReply.h"
#include "ZKUtil/ZKIPC.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kText1[] = "alpha";
constexpr char kText2[] = "first source";
constexpr char kInfo[] = "0123456789abcdef";  // 16 bytes
// The frames of that registration: a request of 41 bytes and the block
// (27 + 6 + 13), a reply of 14 bytes and the reply blob (12 + 16).
constexpr std::size_t kRequestBytes = 41 + 27 + sizeof kText1 + sizeof kText2;
constexpr std::size_t kReplyBytes = 14 + 12 + sizeof kInfo - 1;
constexpr auto kSendersRun = std::chrono::seconds(1);

// Round-trip times, in buckets of 100 ns up to 10 ms and of 100 us up to
// 1 s, so that every sender's times travel in one fixed block.
class Histogram {
 public:
  void Add(Clock::duration time) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time).count();
    std::size_t bucket = static_cast<std::size_t>(ns / 100);
    if (bucket >= kFine) {
      bucket = kFine + std::min<std::size_t>(
                           static_cast<std::size_t>(ns / 100000), kCoarse - 1);
    }
    ++counts_[bucket];
    ++total_;
  }
  void Merge(const Histogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      counts_[i] += other.counts_[i];
    }
    total_ += other.total_;
  }
  // The time below which `fraction` of the round trips took, in us.
  double Percentile(double fraction) const {
    const auto wanted =
        static_cast<std::uint64_t>(fraction * static_cast<double>(total_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > wanted) {
        return i < kFine ? (static_cast<double>(i) + 0.5) * 0.1
                         : (static_cast<double>(i - kFine) + 0.5) * 100.0;
      }
    }
    return 0;
  }
  std::uint64_t total() const { return total_; }

 private:
  static constexpr std::size_t kFine = 100000;   // 100 ns up to 10 ms
  static constexpr std::size_t kCoarse = 10000;  // 100 us up to 1 s
  std::array<std::uint64_t, kFine + kCoarse> counts_{};
  std::uint64_t total_ = 0;
};

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size != 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size != 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A master clerk that answers every registration with SS_ID 7 and kInfo.
class TableClerk : public SymSrcMailClerk {
 public:
  explicit TableClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, 0, nullptr) {}
  ~TableClerk() noexcept(false) override = default;
  TableClerk(const TableClerk&) = delete;
  TableClerk& operator=(const TableClerk&) = delete;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    QORVSymSrcRegData record{};
    if (!UnmarshallSymSrcRegMsg(msg, record)) return 0;
    QORV::SetSymSrcRegReply(reply, 7, kInfo, sizeof kInfo - 1);
    return 1;
  }
};

class SourceClerk : public SymSrcMailClerk {
 public:
  explicit SourceClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, 0, nullptr) {}
  ~SourceClerk() noexcept(false) override = default;
  SourceClerk(const SourceClerk&) = delete;
  SourceClerk& operator=(const SourceClerk&) = delete;

  bool RegisterOnce() const {
    char text1[] = "alpha";
    char text2[] = "first source";
    const QORVSymSrcRegData record{1, 2, text1, text2, 3};
    void* info = nullptr;
    unsigned int infoSize = 0;
    const short id = SendSymSrcRegMsg(record, &info, infoSize);
    DestroySymSrcInfo(&info);
    return id == 7;
  }
};

// The cores of --cores: senders, then the serving side; -1 for none.
int senderCore = -1;
int servingCore = -1;

void PinTo(int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(core), &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// A forked child that runs `body` and ends; killed and reaped with the
// object. A serving child runs on the serving core, a sender on the
// senders' one.
class Child {
 public:
  template <class Body>
  Child(bool serving, Body body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      PinTo(serving ? servingCore : senderCore);
      ::_exit(body());
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for it to end by itself; its exit status.
  int Join() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// A pipe that one side closes or writes a byte to, to say go.
struct Signal {
  Signal() {
    if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
  ~Signal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Give(char byte = 'g') const { WriteAll(fds[1], &byte, 1); }
  bool Take() const {
    char byte = 0;
    return ReadAll(fds[0], &byte, 1);
  }
  int fds[2];
};

std::string SocketPath(const char* tag) {
  return "/tmp/qorvmail-bench-" + std::to_string(::getpid()) + "-" + tag +
         ".sock";
}

// A host process at `endpoint`; gives `ready` once it serves, ends when
// `stop` is given.
int RunHost(const std::string& endpoint, const Signal& ready,
            const Signal& stop) {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  TableClerk table(&master);
  if (!exchange.Host(endpoint.c_str())) return 1;
  ready.Give();
  stop.Take();
  exchange.Leave();
  return 0;
}

// One sending process of the senders benchmarks: `roundTrip` as often as
// it goes for kSendersRun once `go` is given, then its histogram to
// `results`.
template <class Setup>
int RunSender(Setup setup, const Signal& ready, const Signal& go,
              const Signal& results) {
  auto roundTrip = setup();
  if (!roundTrip) return 1;
  ready.Give();
  if (!go.Take()) return 1;
  auto histogram = std::make_unique<Histogram>();
  const auto end = Clock::now() + kSendersRun;
  for (auto start = Clock::now(); start < end;) {
    if (!roundTrip()) return 1;
    const auto now = Clock::now();
    histogram->Add(now - start);
    start = now;
  }
  return WriteAll(results.fds[1], histogram.get(), sizeof *histogram) ? 0 : 1;
}

void Report(benchmark::State& state, const Histogram& histogram,
            double seconds) {
  state.counters["p50_us"] = histogram.Percentile(0.50);
  state.counters["p99_us"] = histogram.Percentile(0.99);
  state.counters["per_second"] =
      static_cast<double>(histogram.total()) / seconds;
}

void ExchangeRegistration(benchmark::State& state) {
  const std::string endpoint = "unix:" + SocketPath("one");
  Signal ready;
  Signal stop;
  Child host(true, [&] { return RunHost(endpoint, ready, stop); });
  ready.Take();
  {
    ZKIPC::Exchange exchange;
    if (!exchange.Join(endpoint.c_str())) {
      state.SkipWithError("cannot join the host");
      return;
    }
    ZKIPC::PostOffice office(PostOfficeRole::Sender, exchange);
    const SourceClerk clerk(&office);
    auto histogram = std::make_unique<Histogram>();
    const auto begin = Clock::now();
    for (auto _ : state) {
      const auto start = Clock::now();
      if (!clerk.RegisterOnce()) {
        state.SkipWithError("a registration failed");
        break;
      }
      histogram->Add(Clock::now() - start);
    }
    Report(state, *histogram,
           std::chrono::duration<double>(Clock::now() - begin).count());
  }
  stop.Give();
  host.Join();
}

void FloorRegistration(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  Child echo(true, [&] {
    ::close(fds[0]);
    char request[kRequestBytes];
    const char reply[kReplyBytes] = {};
    while (ReadAll(fds[1], request, sizeof request) &&
           WriteAll(fds[1], reply, sizeof reply)) {
    }
    return 0;
  });
  ::close(fds[1]);
  const char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  auto histogram = std::make_unique<Histogram>();
  const auto begin = Clock::now();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!WriteAll(fds[0], request, sizeof request) ||
        !ReadAll(fds[0], reply, sizeof reply)) {
      state.SkipWithError("the echo process went away");
      break;
    }
    histogram->Add(Clock::now() - start);
  }
  Report(state, *histogram,
         std::chrono::duration<double>(Clock::now() - begin).count());
  ::close(fds[0]);
  echo.Join();
}

// Runs `senders` processes made by `makeSender` at once and reports them.
// Each sends its histogram through a pipe of its own: a write that large
// is not atomic, and several into one pipe would interleave.
template <class MakeSender>
void RunSenders(benchmark::State& state, MakeSender makeSender) {
  const auto senders = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Signal ready;
    Signal go;
    std::vector<std::unique_ptr<Signal>> results;
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < senders; ++i) {
      results.push_back(std::make_unique<Signal>());
      const Signal& result = *results.back();
      children.push_back(std::make_unique<Child>(
          false, [&] { return makeSender(ready, go, result); }));
    }
    for (std::size_t i = 0; i < senders; ++i) ready.Take();
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < senders; ++i) go.Give();
    auto all = std::make_unique<Histogram>();
    auto one = std::make_unique<Histogram>();
    for (std::size_t i = 0; i < senders; ++i) {
      if (!ReadAll(results[i]->fds[0], one.get(), sizeof *one)) {
        state.SkipWithError("a sender failed");
        return;
      }
      all->Merge(*one);
    }
    const double seconds =
        std::chrono::duration<double>(Clock::now() - begin).count();
    for (auto& child : children) child->Join();
    Report(state, *all, seconds);
  }
}

void ExchangeSenders(benchmark::State& state) {
  const std::string endpoint = "unix:" + SocketPath("many");
  Signal hostReady;
  Signal stop;
  Child host(true, [&] { return RunHost(endpoint, hostReady, stop); });
  hostReady.Take();
  RunSenders(state, [&](const Signal& ready, const Signal& go,
                        const Signal& results) {
    return RunSender(
        [&]() -> std::function<bool()> {
          auto exchange = std::make_shared<ZKIPC::Exchange>();
          if (!exchange->Join(endpoint.c_str())) return {};
          auto office = std::make_shared<ZKIPC::PostOffice>(
              PostOfficeRole::Sender, *exchange);
          auto clerk = std::make_shared<SourceClerk>(office.get());
          return [exchange, office, clerk] { return clerk->RegisterOnce(); };
        },
        ready, go, results);
  });
  stop.Give();
  host.Join();
}

void FloorSenders(benchmark::State& state) {
  const std::string path = SocketPath("floor");
  ::unlink(path.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0 ||
      ::listen(listener, 128) != 0) {
    state.SkipWithError("cannot listen");
    return;
  }
  Child echo(true, [&] {
    // A thread of its own for each connection, blocking reads and writes.
    for (;;) {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) return 0;
      std::thread([connection] {
        char request[kRequestBytes];
        const char reply[kReplyBytes] = {};
        while (ReadAll(connection, request, sizeof request) &&
               WriteAll(connection, reply, sizeof reply)) {
        }
        ::close(connection);
      }).detach();
    }
  });
  RunSenders(
      state, [&](const Signal& ready, const Signal& go, const Signal& results) {
        return RunSender(
            [&]() -> std::function<bool()> {
              const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
              if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                            sizeof address) != 0) {
                return {};
              }
              return [fd] {
                const char request[kRequestBytes] = {};
                char reply[kReplyBytes];
                return WriteAll(fd, request, sizeof request) &&
                       ReadAll(fd, reply, sizeof reply);
              };
            },
            ready, go, results);
      });
  ::close(listener);
  ::unlink(path.c_str());
}

BENCHMARK(ExchangeRegistration)->Name("exchange.registration")->UseRealTime();
BENCHMARK(FloorRegistration)->Name("floor.registration")->UseRealTime();
BENCHMARK(ExchangeSenders)
    ->Name("exchange.senders")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(FloorSenders)
    ->Name("floor.senders")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  constexpr char kCores[] = "--cores=";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], kCores, sizeof kCores - 1) == 0) {
      std::sscanf(argv[i] + sizeof kCores - 1, "%d,%d", &senderCore,
                  &servingCore);
    } else {
      rest.push_back(argv[i]);
    }
  }
  PinTo(senderCore);
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
