#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "Job.h"

namespace QORV::Job {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

// Blocked in every thread, taken by sigwait in the waiting one. A shell
// starts background programs with SIGINT ignored, and an ignored signal is
// dropped before sigwait could see it: take the default back first.
StopRequest::StopRequest() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopRequest::~StopRequest() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

const char* StopRequest::Wait() {
  const sigset_t set = StopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace QORV::Job
