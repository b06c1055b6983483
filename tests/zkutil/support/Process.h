// Child processes for the tests between processes: started from this test
// program's own folder, read line by line, waited for and killed, every
// wait bounded. A Process kills and reaps its child when it goes, so a
// failing test leaves nothing running; on Linux the child also dies with
// the test program (PR_SET_PDEATHSIG).
#ifndef QORVMAIL_TESTS_EXCHANGE_PROCESS_H_
#define QORVMAIL_TESTS_EXCHANGE_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QORV::Testing {

using std::chrono::milliseconds;

class Process {
 public:
  // Starts `program` (a file name in this test program's folder, without
  // ".exe"; on Linux also an absolute path) with `args`. Null when it
  // cannot be started.
  static std::unique_ptr<Process> Start(const std::string& program,
                                        const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of its standard output, without the line end. False at
  // the end of the output or after `timeout`.
  bool ReadLine(std::string& line, milliseconds timeout);
  // Reads lines until one equals `expected`; false if none does in time.
  bool WaitForLine(const std::string& expected, milliseconds timeout);
  // Waits for the child to end and gives its exit status; false if it
  // still runs after `timeout`.
  bool Wait(milliseconds timeout, int& status);
  void Kill();
  // Asks the child to stop as Ctrl-C would: SIGINT (Linux only).
  void Interrupt();
  // Stops the child where it stands, its connections left open, or lets
  // it go on: SIGSTOP and SIGCONT, on Windows each of its threads.
  void Suspend(bool suspended);
  std::uint32_t pid() const { return pid_; }
  // This test program's own process id.
  static std::uint32_t OwnId();

  // What the system tells of the child now: its threads, the address space
  // it holds (reserved or not; only `withAddressSpace`, which costs a walk
  // of it under wine), the part of that in memory, and the most that was
  // in memory at once. False when it cannot tell.
  struct Usage {
    std::uint64_t threads = 0;
    std::uint64_t addressSpace = 0;
    std::uint64_t resident = 0;
    std::uint64_t peakResident = 0;
  };
  bool Measure(Usage& usage, bool withAddressSpace = true) const;

 private:
  Process() = default;
  struct Native;
  std::unique_ptr<Native> native_;
  std::uint32_t pid_ = 0;
  std::string pending_;  // output read past the last line
  bool ended_ = false;
  bool reaped_ = false;
  int status_ = -1;
  // Reads what is there within `timeout` into pending_; false at the end.
  bool Fill(milliseconds timeout);
};

// The exit status of `program` run with `args` to its end, or -1 if it did
// not end within `timeout` (it is then killed).
int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             milliseconds timeout);

// How many connections a test may open to one host: as many as the files
// a process of this platform may have, up to `wanted` (Linux raises its
// own soft limit to the hard one for it).
std::size_t ConnectionsAvailable(std::size_t wanted);

// The many idle connections that a host of this platform must hold: ten
// thousand on Linux, a thousand for the 32-bit build.
std::size_t ManyConnections();

// `args` of the peer program, run as another user where the tests can make
// one (as root on Linux), else as they stand.
std::vector<std::string> AsAnotherUser(std::vector<std::string> args);

// Runs the Linux program `argv[0]` (an absolute path) with the rest of
// `argv` to its end and gives its exit status, or -1 if it could not be
// started or did not end within `timeout` (it is then killed). Under wine
// the program runs as a Linux process that wine starts; on Windows itself
// there is none to start.
int RunLinuxProgram(const std::vector<std::string>& argv, milliseconds timeout);

// Lets this user alone read and write the file `path` (mode 0600, or a
// security descriptor of that user alone), or everyone read it too.
bool SetFileAccess(const std::string& path, bool everyoneReads);

// `linuxPath` (absolute) as this platform names it: under wine, Z: is /.
std::string NativePath(const std::string& linuxPath);

// True when the system lets a host hold a handle on another process (a
// pidfd on Linux, which a kernel before 5.3 or valgrind does not give; a
// process handle on Windows).
bool ProcessHandlesAvailable();

// The transports a test can run over: this platform's local one (unix:
// or pipe:) or loopback TCP.
enum class EndpointKind { Local, Tcp };

// Names the instances of a test over each kind: "local" or "tcp".
struct EndpointKindName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param == EndpointKind::Tcp ? "tcp" : "local";
  }
};

// A fresh endpoint for one test, and what it needs: on Linux a socket or
// an endpoint file in a new directory of mode 0700
// (/tmp/qorv-test-PID-*), removed with everything in it when the object
// goes, and by the next test program if this one dies first; on Windows a
// pipe name of this process, or an endpoint file in a new folder under
// the user's temporary folder. A tcp: endpoint asks for port 0, so that
// host and joining side use the same text.
class TestEndpoint {
 public:
  explicit TestEndpoint(const char* tag,
                        EndpointKind kind = EndpointKind::Local);
  ~TestEndpoint();
  TestEndpoint(const TestEndpoint&) = delete;
  TestEndpoint& operator=(const TestEndpoint&) = delete;

  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  // Linux: the socket's path (tcp: the endpoint file's) and its directory;
  // Windows, tcp: the endpoint file's path and its folder.
  const std::string& path() const { return path_; }
  const std::string& directory() const { return directory_; }
  // tcp: a joining endpoint of the same host with another file, which a
  // test may fill as it likes: "tcp:@DIRECTORY/NAME".
  std::string OtherFile(const char* name) const;

 private:
  std::string text_;
  std::string path_;
  std::string directory_;
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_EXCHANGE_PROCESS_H_
