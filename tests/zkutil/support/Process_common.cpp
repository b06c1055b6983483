/*
 * Cuts a child's output into lines and runs a program to its end, on top of the platform's Start,
 * Fill and Wait. ReadLine serves lines out of pending_ and asks Fill for more when no newline is
 * there yet. WaitForLine shares one deadline among its reads, and the lines it passes over are
 * gone.
 */
#include "Process.h"

namespace QORV::Testing {

bool Process::ReadLine(std::string& line, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (ended_ || left.count() <= 0 || !Fill(left)) return false;
  }
}

bool Process::WaitForLine(const std::string& expected, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadLine(line, left)) return false;
    if (line == expected) return true;
  }
}

int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             milliseconds timeout) {
  // On return the Process is destroyed, which kills a child that outlasted the wait.
  const auto process = Process::Start(program, args);
  int status = -1;
  if (process == nullptr || !process->Wait(timeout, status)) return -1;
  return status;
}

}  // namespace QORV::Testing
