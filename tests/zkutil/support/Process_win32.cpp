// clang-format off
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "Process.h"

namespace QORV::Testing {

// The handles of one child, closed by ~Process. `process` and `output` are set whenever Start
// returns an object; `job` may be null, and then the destructor alone ends the child.
struct Process::Native {
  HANDLE process = nullptr;
  HANDLE output = nullptr;
  HANDLE job = nullptr;
};

namespace {

std::string OwnFolder() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string self(path, length);
  return self.substr(0, self.find_last_of("\\/") + 1);
}

// `word` as one argument of a command line, by the rules that split a
// command line into argv: in quotes when it has a space, a tab or a quote,
// with each quote and the backslashes before it escaped.
std::string Quoted(const std::string& word) {
  // An empty word needs its quotes, or it would vanish from the child's argv. Backslashes alone do
  // not call for quotes: C:\a stays as it is.
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) {
    return word;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character is known, since they are special only
    // before a quote. In a\"b one is pending at the quote, so 2 * 1 + 1 = 3 are written and then
    // the quote, giving a\\\"b; before another character they go out unchanged.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  // Those at the end stand before the closing quote and are doubled, or they would escape it: "my
  // dir\" is written with two backslashes.
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

// The Linux path of `path`, from wine; empty when this is not wine.
std::string LinuxPathOf(const std::string& path) {
  using Convert = char*(CDECL*)(const WCHAR*);
  // Wine's kernel32 exports this function and that of Windows does not, so looking it up also
  // tells whether this is wine.
  const auto convert =
      reinterpret_cast<Convert>(reinterpret_cast<void*>(GetProcAddress(
          GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return "";
  std::wstring wide(MAX_PATH, L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), MAX_PATH) ==
      0) {
    return "";
  }
  char* converted = convert(wide.c_str());
  if (converted == nullptr) return "";
  std::string linuxPath(converted);
  // The converted string was allocated on the process heap and belongs to the caller; it is copied
  // first, then freed.
  HeapFree(GetProcessHeap(), 0, converted);
  return linuxPath;
}

}  // namespace

std::uint32_t Process::OwnId() { return GetCurrentProcessId(); }

std::unique_ptr<Process> Process::Start(const std::string& program,
                                        const std::vector<std::string>& args) {
  const std::string file = OwnFolder() + program + ".exe";
  std::string line = Quoted(file);
  for (const std::string& arg : args) line += " " + Quoted(arg);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return nullptr;
  // Both ends were created inheritable; the read end is taken back so that the child gets the
  // write end alone.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessA(file.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                     nullptr, nullptr, &startup, &info);
  // This program must give up its copy of the write end, or the pipe would stay open after the
  // child ends and Fill would not see the end of output.
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return nullptr;
  }
  CloseHandle(info.hThread);
  std::unique_ptr<Process> process(new Process);
  process->native_ = std::make_unique<Native>();
  process->native_->process = info.hProcess;
  process->native_->output = readEnd;
  // The child goes with the test program, even if that one crashes.
  process->native_->job = CreateJobObjectA(nullptr, nullptr);
  if (process->native_->job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(process->native_->job,
                            JobObjectExtendedLimitInformation, &limits,
                            sizeof limits);
    AssignProcessToJobObject(process->native_->job, info.hProcess);
  }
  process->pid_ = info.dwProcessId;
  return process;
}

Process::~Process() {
  if (!reaped_) {
    // 137 is the status that a killed child has on Linux (128 + 9), so tests can expect the same
    // number on both.
    TerminateProcess(native_->process, 137);
    // TerminateProcess returns before the child is gone; the wait lets it let go of its files, for
    // ten seconds at most.
    WaitForSingleObject(native_->process, 10000);
  }
  CloseHandle(native_->output);
  CloseHandle(native_->process);
  if (native_->job != nullptr) CloseHandle(native_->job);
}

bool Process::Fill(milliseconds timeout) {
  // Anonymous pipes have no overlapped reads: look, then sleep a little.
  const ULONGLONG deadline =
      GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    DWORD available = 0;
    // Fails once the child's end is closed and what was in the pipe has been read, so output
    // written just before the child ended is still delivered.
    if (!PeekNamedPipe(native_->output, nullptr, 0, nullptr, &available,
                       nullptr)) {
      ended_ = true;
      return false;
    }
    if (available != 0) {
      std::string buffer(available, '\0');
      DWORD got = 0;
      // Asks for no more than the peek reported, so the read does not block past the timeout.
      if (!ReadFile(native_->output, buffer.data(), available, &got, nullptr)) {
        ended_ = true;
        return false;
      }
      pending_.append(buffer, 0, got);
      return true;
    }
    if (GetTickCount64() >= deadline) return false;
    Sleep(5);
  }
}

bool Process::Wait(milliseconds timeout, int& status) {
  if (!reaped_) {
    if (WaitForSingleObject(native_->process,
                            static_cast<DWORD>(timeout.count())) !=
        WAIT_OBJECT_0) {
      // reaped_ stays false, so the caller may wait again or kill the child.
      return false;
    }
    DWORD code = 0;
    GetExitCodeProcess(native_->process, &code);
    status_ = static_cast<int>(code);
    // Here reaped_ means that the exit status is known. The process handle stays open until the
    // destructor, which also keeps the system from reusing the pid.
    reaped_ = true;
  }
  status = status_;
  return true;
}

void Process::Kill() {
  if (!reaped_) TerminateProcess(native_->process, 137);
}

void Process::Suspend(bool suspended) {
  if (reaped_) return;
  // A thread snapshot covers the whole system whatever pid is passed, hence the test of the owner
  // in the loop.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry;
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid_) continue;
    const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT,
                                     FALSE, entry.th32ThreadID);
    // A thread may have ended since the snapshot was taken; it is passed over.
    if (thread == nullptr) continue;
    if (suspended) {
      // Suspensions are counted per thread: each SuspendThread adds one and each ResumeThread
      // takes one off. After two calls with true, the child needs two with false before it runs
      // again.
      SuspendThread(thread);
      // Returns once the thread has stopped: SuspendThread only asks.
      CONTEXT context{};
      context.ContextFlags = CONTEXT_CONTROL;
      GetThreadContext(thread, &context);
    } else {
      ResumeThread(thread);
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
}

bool Process::Measure(Usage& usage, bool withAddressSpace) const {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  usage.threads = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid_) ++usage.threads;
  }
  CloseHandle(snapshot);
  PROCESS_MEMORY_COUNTERS memory{};
  if (!GetProcessMemoryInfo(native_->process, &memory, sizeof memory)) {
    return false;
  }
  usage.resident = memory.WorkingSetSize;
  usage.peakResident = memory.PeakWorkingSetSize;
  // Reserved or committed, whatever is not free.
  usage.addressSpace = 0;
  MEMORY_BASIC_INFORMATION region{};
  // Walks the regions from address 0, each step going to the end of the last region: one at
  // 0x10000 of size 0x1000 leads to 0x11000. Past the highest user address VirtualQueryEx fails
  // and the walk ends. Without withAddressSpace the first test already stops it, and addressSpace
  // stays 0.
  for (const char* at = nullptr;
       withAddressSpace && VirtualQueryEx(native_->process, at, &region,
                                          sizeof region) == sizeof region;
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_FREE) usage.addressSpace += region.RegionSize;
  }
  // No threads means that the child has ended, though its open handle can still be asked.
  return usage.threads != 0;
}

// Windows sets no limit on handles that a test would meet first.
std::size_t ConnectionsAvailable(std::size_t wanted) { return wanted; }

std::size_t ManyConnections() { return 1000; }

// Under wine every process is the same Windows user.
std::vector<std::string> AsAnotherUser(std::vector<std::string> args) {
  return args;
}

int RunLinuxProgram(const std::vector<std::string>& argv,
                    milliseconds timeout) {
  // Wine starts a Linux program from CreateProcess, but the handle it
  // gives does not follow that program (it is signalled at once, with
  // status 0): a shell around it writes the status to a file when it
  // ends, and `timeout` kills it if it runs too long.
  static std::atomic<int> next{0};
  char temporary[MAX_PATH] = {};
  const DWORD length = GetTempPathA(MAX_PATH, temporary);
  // The process id and the counter keep the status files of parallel programs and of repeated
  // calls apart.
  const std::string marker = std::string(temporary, length) + "qorv-run-" +
                             std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(next++) + ".status";
  const std::string linuxMarker = LinuxPathOf(marker);
  // Outside wine there is no Linux path, so the call ends here with -1.
  if (linuxMarker.empty() || argv.empty()) return -1;
  // Rounded up to whole seconds, 2500 ms giving 3, and at least 1, because `timeout` takes 0 as no
  // limit.
  const auto seconds = std::to_string(timeout.count() / 1000 + 1);
  // The first word after the script becomes $0, here the status file, and the next $1, the
  // seconds; after the shift "$@" is the program with its arguments. The status goes to a .part
  // file that mv then renames, so the loop below cannot find the marker while it is still empty.
  std::string line = "/bin/sh -c " +
                     Quoted(
                         "m=$0; s=$1; shift 1; status=0; "
                         "/usr/bin/timeout -s KILL \"$s\" \"$@\" || status=$?; "
                         "echo $status >\"$m.part\" && mv \"$m.part\" \"$m\"") +
                     " " + Quoted(linuxMarker) + " " + seconds;
  for (const std::string& word : argv) line += " " + Quoted(word);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    return -1;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // The limit given to the shell is at most one second above `timeout`, so two seconds more leave
  // it at least one to kill the program and write the status. For 1500 ms it kills at 2000 and
  // this loop gives up at 3500.
  const ULONGLONG deadline =
      GetTickCount64() + static_cast<ULONGLONG>(timeout.count()) + 2000;
  while (GetFileAttributesA(marker.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() >= deadline) return -1;
    Sleep(5);
  }
  int status = -1;
  std::ifstream(marker) >> status;
  DeleteFileA(marker.c_str());
  return status;
}

bool SetFileAccess(const std::string& path, bool everyoneReads) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) char buffer[256];
  DWORD length = 0;
  const BOOL read =
      GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length);
  CloseHandle(token);
  TOKEN_USER user;
  // The copied structure still points to the SID inside `buffer`, so `buffer` has to live as long
  // as `user` is in use.
  std::memcpy(&user, buffer, sizeof user);
  char* sid = nullptr;
  if (!read || !ConvertSidToStringSidA(user.User.Sid, &sid)) return false;
  // "D:P" is an access list that takes nothing over from the folder above. The first entry allows
  // this user's SID full access (FA), the second allows Everyone (WD) to read (FR); whoever is not
  // listed gets nothing.
  const std::string sddl = "D:P(A;;FA;;;" + std::string(sid) + ")" +
                           (everyoneReads ? "(A;;FR;;;WD)" : "");
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  const BOOL set =
      SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  return set != 0;
}

std::string NativePath(const std::string& linuxPath) {
  return "Z:" + linuxPath;
}

TestEndpoint::TestEndpoint(const char* tag, EndpointKind kind) {
  // Counts the endpoints of this program, so two tests with the same tag get different names.
  static std::atomic<int> next{0};
  const std::string name = "qorv-test-" +
                           std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(next++) + "-" + tag;
  if (kind == EndpointKind::Local) {
    text_ = "pipe:" + name;
    // directory_ and path_ stay empty for a pipe, which has no file to remove, and the destructor
    // returns at once.
    return;
  }
  char temporary[MAX_PATH] = {};
  const DWORD length = GetTempPathA(MAX_PATH, temporary);
  const std::string folder = std::string(temporary, length) + name;
  // directory_ is set only for a folder created here, so the destructor does not empty one that
  // was there before.
  if (CreateDirectoryA(folder.c_str(), nullptr)) directory_ = folder;
  path_ = directory_ + "\\" + tag + ".endpoint";
  text_ = "tcp:127.0.0.1:0@" + path_;
}

std::string TestEndpoint::OtherFile(const char* name) const {
  return "tcp:@" + directory_ + "\\" + name;
}

TestEndpoint::~TestEndpoint() {
  if (directory_.empty()) return;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((directory_ + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      // The pattern also finds "." and "..", on which DeleteFileA just fails. Subfolders are not
      // removed either, and RemoveDirectoryA needs an empty folder, so tests should put plain
      // files here.
      DeleteFileA((directory_ + "\\" + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(directory_.c_str());
}

bool ProcessHandlesAvailable() { return true; }

}  // namespace QORV::Testing
