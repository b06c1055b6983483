// The exchange between processes against ZeroMQ and against its floor
// (Linux), each over a local stream socket (unix) and loopback TCP (tcp).
//
//   exchange.OVER.registration   one registration, round trip: a joined
//                                process's SendSymSrcRegMsg to a host in
//                                another process, answered by a master
//                                clerk with 16 bytes of information,
//                                copied out and released; through the
//                                shipped libraries (unix:PATH, or
//                                tcp:127.0.0.1:0@FILE joined as tcp:@FILE)
//   zmq.OVER.registration        the same bytes (request frame, reply
//                                frame) as one message each way through a
//                                ZeroMQ REQ socket and a REP socket in
//                                another process (ipc:// in a private
//                                folder, or tcp://127.0.0.1:*)
//   floor.OVER.registration      the same bytes ping-ponged over a plain
//                                AF_UNIX or loopback TCP (TCP_NODELAY)
//                                stream socket with blocking read and
//                                write, no framing library; the serving
//                                process serves each connection on a
//                                thread of its own
//   PEER.OVER.senders/N          N sending processes do the same at once
//                                for a fixed time against one serving
//                                process (the host, the REP socket, the
//                                echo process)
//
// Counters: p50_us and p99_us, the median and 99th percentile of single
// round trips; per_second, round trips per second over all senders. Every
// party but the benchmark's own sender is a process forked for the run.
//
//   qorvmail_exchange_bench [--cores=S,H] [benchmark flags]
//
// --cores pins every sending process to core S and the serving process to
// core H, so that each side of a round trip wakes on a core of its own,
// the same for every peer.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
// The private folder of every socket and endpoint file of the run.
std::string folder;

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

// A pipe that one side closes or writes a byte to, to say go, or through
// which a serving child says where it serves.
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
  // Well under PIPE_BUF, so one write.
  void GiveText(const std::string& text) const {
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string message(reinterpret_cast<const char*>(&size), sizeof size);
    WriteAll(fds[1], (message + text).data(), message.size() + text.size());
  }
  // The reading side's end of the writing one, so that TakeText sees the
  // writer end.
  void CloseWriting() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // Empty when the other side ended first.
  std::string TakeText() const {
    std::uint32_t size = 0;
    if (!ReadAll(fds[0], &size, sizeof size) || size > 4096) return {};
    std::string text(size, '\0');
    return ReadAll(fds[0], text.data(), size) ? text : std::string();
  }
  int fds[2];
};

enum class Over { kUnix, kTcp };

const char* Name(Over over) { return over == Over::kUnix ? "unix" : "tcp"; }

using RoundTrip = std::function<bool()>;

// What one peer is made of: the serving process's body, which gives
// `ready` the endpoint it serves once it does and ends at `stop` (or when
// killed), and a sender's connection to that endpoint, empty when it
// fails.
struct Peer {
  const char* name;
  int (*serve)(Over over, const Signal& ready, const Signal& stop);
  RoundTrip (*connect)(const std::string& endpoint);
  // Whether `serve` ends at `stop`; if not, it is killed.
  bool endsAtStop;
};

// --- The exchange.

int ServeExchange(Over over, const Signal& ready, const Signal& stop) {
  const std::string file = folder + "/exchange.endpoint";
  const std::string endpoint = over == Over::kUnix
                                   ? "unix:" + folder + "/exchange.sock"
                                   : "tcp:127.0.0.1:0@" + file;
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  TableClerk table(&master);
  if (!exchange.Host(endpoint.c_str())) return 1;
  ready.GiveText(over == Over::kUnix ? endpoint : "tcp:@" + file);
  stop.Take();
  exchange.Leave();
  return 0;
}

RoundTrip ConnectExchange(const std::string& endpoint) {
  auto exchange = std::make_shared<ZKIPC::Exchange>();
  if (!exchange->Join(endpoint.c_str())) return {};
  auto office =
      std::make_shared<ZKIPC::PostOffice>(PostOfficeRole::Sender, *exchange);
  auto clerk = std::make_shared<SourceClerk>(office.get());
  return [exchange, office, clerk] { return clerk->RegisterOnce(); };
}

// --- ZeroMQ: a REQ socket for each sender, one REP socket that serves them
// all, the C API as an application would use it.

// A context and one socket of it, closed and ended with the object.
class ZmqSocket {
 public:
  explicit ZmqSocket(int type)
      : context_(zmq_ctx_new()),
        socket_(context_ ? zmq_socket(context_, type) : nullptr) {
    int zero = 0;
    if (socket_) zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
  }
  ~ZmqSocket() {
    if (socket_) zmq_close(socket_);
    if (context_) zmq_ctx_term(context_);
  }
  ZmqSocket(const ZmqSocket&) = delete;
  ZmqSocket& operator=(const ZmqSocket&) = delete;
  void* get() const { return socket_; }

 private:
  void* context_;
  void* socket_;
};

int ServeZmq(Over over, const Signal& ready, const Signal&) {
  ZmqSocket rep(ZMQ_REP);
  const std::string endpoint = over == Over::kUnix
                                   ? "ipc://" + folder + "/zmq.sock"
                                   : "tcp://127.0.0.1:*";
  if (!rep.get() || zmq_bind(rep.get(), endpoint.c_str()) != 0) return 1;
  char bound[256] = {};
  std::size_t size = sizeof bound;
  if (zmq_getsockopt(rep.get(), ZMQ_LAST_ENDPOINT, bound, &size) != 0) {
    return 1;
  }
  ready.GiveText(bound);
  char request[kRequestBytes];
  const char reply[kReplyBytes] = {};
  while (zmq_recv(rep.get(), request, sizeof request, 0) ==
             static_cast<int>(kRequestBytes) &&
         zmq_send(rep.get(), reply, sizeof reply, 0) ==
             static_cast<int>(kReplyBytes)) {
  }
  return 0;
}

RoundTrip ConnectZmq(const std::string& endpoint) {
  auto req = std::make_shared<ZmqSocket>(ZMQ_REQ);
  // A serving process that went away ends the run instead of hanging it.
  const int patience = 5000;
  if (!req->get() ||
      zmq_setsockopt(req->get(), ZMQ_RCVTIMEO, &patience, sizeof patience) !=
          0 ||
      zmq_connect(req->get(), endpoint.c_str()) != 0) {
    return {};
  }
  return [req] {
    const char request[kRequestBytes] = {};
    char reply[kReplyBytes + 1];
    return zmq_send(req->get(), request, sizeof request, 0) ==
               static_cast<int>(kRequestBytes) &&
           zmq_recv(req->get(), reply, sizeof reply, 0) ==
               static_cast<int>(kReplyBytes);
  };
}

// --- The floor: plain sockets, blocking calls.

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int ServeFloor(Over over, const Signal& ready, const Signal&) {
  int listener = -1;
  std::string endpoint;
  if (over == Over::kUnix) {
    const std::string path = folder + "/floor.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
      return 1;
    }
    endpoint = path;
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) !=
            0) {
      return 1;
    }
    endpoint = std::to_string(ntohs(address.sin_port));
  }
  if (::listen(listener, 128) != 0) return 1;
  ready.GiveText(endpoint);
  // A thread of its own for each connection, blocking reads and writes.
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return 0;
    if (over == Over::kTcp) NoDelay(connection);
    std::thread([connection] {
      char request[kRequestBytes];
      const char reply[kReplyBytes] = {};
      while (ReadAll(connection, request, sizeof request) &&
             WriteAll(connection, reply, sizeof reply)) {
      }
      ::close(connection);
    }).detach();
  }
}

// `endpoint` is a socket's path, or a loopback port.
RoundTrip ConnectFloor(const std::string& endpoint) {
  int fd = -1;
  if (endpoint.front() == '/') {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    endpoint.copy(address.sun_path, sizeof address.sun_path - 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0) {
      ::close(fd);
      return {};
    }
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint)));
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0) {
      ::close(fd);
      return {};
    }
    NoDelay(fd);
  }
  auto closer = std::shared_ptr<int>(new int(fd), [](const int* owned) {
    ::close(*owned);
    delete owned;
  });
  return [closer] {
    const char request[kRequestBytes] = {};
    char reply[kReplyBytes];
    return WriteAll(*closer, request, sizeof request) &&
           ReadAll(*closer, reply, sizeof reply);
  };
}

constexpr std::array<Peer, 3> kPeers{{
    {"exchange", ServeExchange, ConnectExchange, true},
    {"zmq", ServeZmq, ConnectZmq, false},
    {"floor", ServeFloor, ConnectFloor, false},
}};

// --- The runs.

// The serving process of `peer`, from its start to its end.
class Serving {
 public:
  Serving(const Peer& peer, Over over)
      : endsAtStop_(peer.endsAtStop),
        child_(true, [&] { return peer.serve(over, ready_, stop_); }),
        endpoint_(TakeEndpoint(ready_)) {}
  ~Serving() {
    stop_.Give();
    if (endsAtStop_) child_.Join();  // else killed with child_
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  // Empty when it could not serve.
  const std::string& endpoint() const { return endpoint_; }

 private:
  static std::string TakeEndpoint(Signal& ready) {
    ready.CloseWriting();
    return ready.TakeText();
  }

  bool endsAtStop_;
  Signal ready_;
  Signal stop_;
  Child child_;
  std::string endpoint_;
};

// One sending process of the senders benchmarks: `roundTrip` as often as
// it goes for kSendersRun once `go` is given, then its histogram to
// `results`.
int RunSender(const Peer& peer, const std::string& endpoint,
              const Signal& ready, const Signal& go, const Signal& results) {
  const RoundTrip roundTrip = peer.connect(endpoint);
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

void Registration(benchmark::State& state, const Peer& peer, Over over) {
  const Serving serving(peer, over);
  if (serving.endpoint().empty()) {
    state.SkipWithError("the serving process could not serve");
    return;
  }
  const RoundTrip roundTrip = peer.connect(serving.endpoint());
  if (!roundTrip) {
    state.SkipWithError("cannot connect");
    return;
  }
  auto histogram = std::make_unique<Histogram>();
  const auto begin = Clock::now();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!roundTrip()) {
      state.SkipWithError("a round trip failed");
      break;
    }
    histogram->Add(Clock::now() - start);
  }
  Report(state, *histogram,
         std::chrono::duration<double>(Clock::now() - begin).count());
}

// Runs `range(0)` sending processes at once against one serving process
// and reports them. Each sends its histogram through a pipe of its own: a
// write that large is not atomic, and several into one pipe would
// interleave.
void Senders(benchmark::State& state, const Peer& peer, Over over) {
  const Serving serving(peer, over);
  if (serving.endpoint().empty()) {
    state.SkipWithError("the serving process could not serve");
    return;
  }
  const auto senders = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Signal ready;
    Signal go;
    std::vector<std::unique_ptr<Signal>> results;
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < senders; ++i) {
      results.push_back(std::make_unique<Signal>());
      const Signal& result = *results.back();
      children.push_back(std::make_unique<Child>(false, [&] {
        return RunSender(peer, serving.endpoint(), ready, go, result);
      }));
    }
    for (std::size_t i = 0; i < senders; ++i) {
      if (!ready.Take()) break;
    }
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

void RegisterAll() {
  for (const Peer& peer : kPeers) {
    for (const Over over : {Over::kUnix, Over::kTcp}) {
      const std::string name = std::string(peer.name) + "." + Name(over) + ".";
      benchmark::RegisterBenchmark((name + "registration").c_str(),
                                   Registration, peer, over)
          ->UseRealTime();
      benchmark::RegisterBenchmark((name + "senders").c_str(), Senders, peer,
                                   over)
          ->Arg(1)
          ->Arg(8)
          ->Arg(64)
          ->Iterations(1)
          ->UseRealTime();
    }
  }
}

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
  char made[] = "/tmp/qorvmail-bench-XXXXXX";
  if (!::mkdtemp(made)) {
    std::perror("mkdtemp");
    return 1;
  }
  folder = made;
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
