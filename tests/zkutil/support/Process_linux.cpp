/*
 * Runs children with fork and execv, their standard output on a pipe, and watches them through
 * poll, waitpid and /proc. Once Wait has collected a child, the kernel may give its pid to another
 * process, so reaped_ stops Kill, Interrupt, Suspend and the destructor from signalling it. Test
 * endpoints live in folders under /tmp that carry the program's pid, and the sweep for leftovers
 * depends on that name.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"

namespace QORV::Testing {

struct Process::Native {
  int output = -1;
};

namespace {

std::string OwnFolder() {
  char path[4096] = {};
  // readlink adds no terminator, so the length counts. If it fails, self is empty, rfind gives
  // npos, npos + 1 wraps to 0 and the folder comes out empty.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, length > 0 ? static_cast<std::size_t>(length) : 0);
  return self.substr(0, self.rfind('/') + 1);
}

}  // namespace

std::uint32_t Process::OwnId() {
  return static_cast<std::uint32_t>(::getpid());
}

std::unique_ptr<Process> Process::Start(const std::string& program,
                                        const std::vector<std::string>& args) {
  const std::string file = program[0] == '/' ? program : OwnFolder() + program;
  std::vector<std::string> words{file};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must not change from here on. It is built
  // before the fork because the child may not allocate.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // Close-on-exec keeps both ends out of other children; one that held the write end would delay
  // the end of output. The copy that dup2 puts on standard output does not carry the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // shows that. Statuses 126 and 127 mean the child never became the program, and the caller
    // learns of them through Wait.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::unique_ptr<Process> process(new Process);
  process->native_ = std::make_unique<Native>();
  process->native_->output = pipeFds[0];
  process->pid_ = static_cast<std::uint32_t>(pid);
  return process;
}

Process::~Process() {
  // SIGKILL also ends a child that Suspend has stopped, so the blocking waitpid returns; without
  // it the child would stay a zombie.
  if (!reaped_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
  ::close(native_->output);
}

bool Process::Fill(milliseconds timeout) {
  pollfd ready{native_->output, POLLIN, 0};
  // A timeout leaves ended_ unset, so a later call may try again. A closed pipe also makes poll
  // return, and read then gives 0, which marks the end.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t got = ::read(native_->output, buffer, sizeof buffer);
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool Process::Wait(milliseconds timeout, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int raw = 0;
    // WNOHANG makes this a look every 5 ms. It comes before the deadline check, so even a timeout
    // of 0 looks once.
    const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
    if (done == static_cast<pid_t>(pid_)) {
      reaped_ = true;
      // A child ended by a signal gets the shell's form of status: SIGKILL is 9, so 128 + 9 = 137.
      // status_ keeps it for later calls, as waitpid gives it once.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  status = status_;
  return true;
}

void Process::Kill() {
  // The child is not collected here; Wait or the destructor still has to do it.
  if (!reaped_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

void Process::Interrupt() {
  if (!reaped_) ::kill(static_cast<pid_t>(pid_), SIGINT);
}

void Process::Suspend(bool suspended) {
  if (reaped_) return;
  ::kill(static_cast<pid_t>(pid_), suspended ? SIGSTOP : SIGCONT);
  // The signal takes effect a moment later: until the system shows the
  // process stopped, for a second at most.
  for (int look = 0; suspended && look < 100; ++look) {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ")", so the search runs
    // from the back. In "42 (a) b) T 1" the state letter is two places after the last ")".
    const std::size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() &&
        line[end + 2] == 'T') {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::Measure(Usage& usage, bool) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  int found = 0;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t value = 0;
    // Lines whose second field is not a number, such as the name, are passed over.
    if (!(fields >> key >> value)) continue;
    // Sizes in kB.
    if (key == "Threads:") usage.threads = value, ++found;
    // Shifting by 10 turns kB into bytes: 2048 becomes 2097152.
    if (key == "VmSize:") usage.addressSpace = value << 10, ++found;
    if (key == "VmRSS:") usage.resident = value << 10, ++found;
    if (key == "VmHWM:") usage.peakResident = value << 10, ++found;
  }
  // All four must be there: a child that has ended but is not yet collected has no Vm lines, and
  // this gives false.
  return found == 4;
}

std::size_t ConnectionsAvailable(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // Some for everything else the process opens.
  const auto files = static_cast<std::size_t>(limit.rlim_cur);
  // With a limit of 1024 and 10000 wanted this gives 896; with 128 or fewer, 0.
  return files > 128 ? std::min(wanted, files - 128) : 0;
}

std::size_t ManyConnections() { return 10000; }

std::vector<std::string> AsAnotherUser(std::vector<std::string> args) {
  // Changing to another user takes root. {"x"} becomes {"as-uid", "65534", "x"}, so the peer
  // program must understand that prefix.
  if (::geteuid() == 0) args.insert(args.begin(), {"as-uid", "65534"});
  return args;
}

int RunLinuxProgram(const std::vector<std::string>& argv,
                    milliseconds timeout) {
  if (argv.empty()) return -1;
  return RunToEnd(argv[0], {argv.begin() + 1, argv.end()}, timeout);
}

bool SetFileAccess(const std::string& path, bool everyoneReads) {
  return ::chmod(path.c_str(), everyoneReads ? 0644 : 0600) == 0;
}

std::string NativePath(const std::string& linuxPath) { return linuxPath; }

namespace {

constexpr char kFolderPrefix[] = "qorv-test-";

// Removes `folder` and the files in it.
void RemoveFolder(const std::string& folder) {
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // unlink does not remove directories, so a subfolder would stay and make the rmdir below
      // fail.
      if (name != "." && name != "..") ::unlink((folder + "/" + name).c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(folder.c_str());
}

// The folders of test programs that died without cleaning up (a sanitizer
// ends a program at once): each names its program's pid.
void RemoveFoldersOfDeadPrograms() {
  DIR* tmp = ::opendir("/tmp");
  if (tmp == nullptr) return;
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(tmp)) {
    const std::string name = entry->d_name;
    // Searching back from position 0 can match only there, which makes this a test for the prefix.
    if (name.rfind(kFolderPrefix, 0) != 0) continue;
    const long pid =
        std::strtol(name.c_str() + sizeof kFolderPrefix - 1, nullptr, 10);
    // Signal 0 sends nothing and just checks. ESRCH means no such process; EPERM would mean it
    // lives under another user, so its folder stays.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      dead.push_back("/tmp/" + name);
    }
  }
  ::closedir(tmp);
  for (const std::string& folder : dead) RemoveFolder(folder);
}

}  // namespace

TestEndpoint::TestEndpoint(const char* tag, EndpointKind kind) {
  // The initializer of a static local runs once, so the first endpoint of the program does the
  // sweep.
  static const bool swept = (RemoveFoldersOfDeadPrograms(), true);
  static_cast<void>(swept);
  std::string folder = std::string("/tmp/") + kFolderPrefix +
                       std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder with mode 0700. If it fails,
  // directory_ stays empty and the destructor removes nothing.
  if (::mkdtemp(folder.data()) != nullptr) directory_ = folder;
  if (kind == EndpointKind::Tcp) {
    path_ = directory_ + "/" + tag + ".endpoint";
    text_ = "tcp:127.0.0.1:0@" + path_;
  } else {
    path_ = directory_ + "/" + tag + ".sock";
    text_ = "unix:" + path_;
  }
}

std::string TestEndpoint::OtherFile(const char* name) const {
  return "tcp:@" + directory_ + "/" + name;
}

TestEndpoint::~TestEndpoint() {
  if (!directory_.empty()) RemoveFolder(directory_);
}

bool ProcessHandlesAvailable() {
  // Asks for this process itself, which surely exists, so a failure speaks of the system call and
  // not of its target.
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0u);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

}  // namespace QORV::Testing
